// Unit tests of the user and group ids: lookups by name, id texts and the current user's name.
#include "startup/user_ids.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "emulation.h"
#include "param_names.h"
#include "test_support.h"

namespace veltrane {
namespace {

// Compares the looked-up ids with what getpwnam and getgrnam report on the running system, so the
// rows need no numbers for accounts. GetUserIds, ParseId and CurrentUserName each return a value
// together with an error, and the tests also pin what the value holds when there is an error. The
// cases that take another uid and change the environment do so in a child, which leaves the test
// process as it was.
struct IdsCase {
  const char* user;
  // Empty asks for the user's own primary group.
  const char* group;
  bool ok;
  const char* errorPart;  // a part of the error text when !ok
};

void PrintTo(const IdsCase& c, std::ostream* os) { *os << c.user << " " << (c.group != nullptr ? c.group : ""); }

class GetUserIdsTest : public ::testing::TestWithParam<IdsCase> {};

TEST_P(GetUserIdsTest, LooksUpByExactName) {
  const IdsCase& c = GetParam();
  auto [ids, err] = GetUserIds(c.user, c.group);
  // An error converts to true, so its negation is true on success and can be compared with the
  // row's flag.
  ASSERT_EQ(!err, c.ok) << err.text;
  if (!c.ok) {
    EXPECT_NE(err.text.find(c.errorPart), std::string::npos) << err.text;
    return;
  }
  passwd* pw = ::getpwnam(c.user);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(ids.uid, pw->pw_uid);
  if (*c.group == '\0') {
    EXPECT_EQ(ids.gid, pw->pw_gid);
  } else {
    group* gr = ::getgrnam(c.group);
    ASSERT_NE(gr, nullptr);
    EXPECT_EQ(ids.gid, gr->gr_gid);
  }
}

// The names are matched exactly: ROOT is unknown, and digits such as 0 or 65534 are treated as
// names, not as ids. The passing rows need the users root and nobody and the groups root and
// nogroup on the system.
INSTANTIATE_TEST_SUITE_P(Names, GetUserIdsTest,
                         ::testing::Values(IdsCase{"root", "", true, ""}, IdsCase{"nobody", "", true, ""},
                                           IdsCase{"nobody", "root", true, ""}, IdsCase{"root", "nogroup", true, ""},
                                           IdsCase{"no-such-user-x", "", false, "unknown user no-such-user-x"},
                                           IdsCase{"", "", false, "unknown user"},
                                           IdsCase{"ROOT", "", false, "unknown user ROOT"},
                                           IdsCase{"0", "", false, "unknown user 0"},
                                           IdsCase{"65534", "", false, "unknown user 65534"},
                                           IdsCase{"root", "no-such-group-x", false, "unknown group no-such-group-x"},
                                           IdsCase{"root", "0", false, "unknown group 0"}), PrintedName{});

// Names longer than any system allows are not looked up: a database module may abort on them.
TEST(GetUserIdsTest, OverlongNamesAreUnknownWithoutALookup) {
  std::string huge(5'000'000, 'a');
  // The text gives the length instead of the name, so the message stays short.
  EXPECT_EQ(GetUserIds(huge, "").err.text, "unknown user: a name of 5000000 bytes is longer than any user name");
  auto [ids, err] = GetUserIds("nobody", huge);
  EXPECT_EQ(err.text, "unknown group: a name of 5000000 bytes is longer than any group name");
  // The user is resolved before the group is refused, so its uid is already in the result.
  EXPECT_EQ(ids.uid, ::getpwnam("nobody")->pw_uid);
  // A name of 255 bytes gets the ordinary message with the name in full, so the length limit lies
  // above it.
  EXPECT_EQ(GetUserIds(std::string(255, 'a'), "").err.text, "unknown user " + std::string(255, 'a'));
}

// A caller must look at the error and not just at the ids: the uid is filled in while the gid
// stays 0, which is also root's group.
TEST(GetUserIdsTest, GroupFailureKeepsTheUserId) {
  auto [ids, err] = GetUserIds("nobody", "no-such-group-x");
  ASSERT_TRUE(err);
  EXPECT_EQ(ids.uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(ids.gid, 0U);
}

struct IdTextCase {
  const char* text;
  bool ok;
  std::uint32_t value;
};

void PrintTo(const IdTextCase& c, std::ostream* os) { *os << c.text; }

class ParseIdTest : public ::testing::TestWithParam<IdTextCase> {};

// The value is compared on failure too, so a refused text must give 0 and not a partly read
// number.
TEST_P(ParseIdTest, ReadsUnsigned32BitDecimal) {
  auto [value, err] = ParseId(GetParam().text);
  EXPECT_EQ(!err, GetParam().ok) << err.text;
  EXPECT_EQ(value, GetParam().value);
}

// The largest id is 4294967295, which is 2^32 - 1; one more is refused. 18446744073709551617 is
// 2^64 + 1 and would wrap to 1 in 64-bit arithmetic, so it catches a missing overflow check.
// Leading zeros do not mean octal: 00042 is 42, not 34. Signs, spaces and trailing letters are
// refused.
INSTANTIATE_TEST_SUITE_P(Texts, ParseIdTest,
                         ::testing::Values(IdTextCase{"0", true, 0}, IdTextCase{"65534", true, 65534},
                                           IdTextCase{"4294967295", true, 4294967295U},
                                           IdTextCase{"00042", true, 42}, IdTextCase{"4294967296", false, 0},
                                           IdTextCase{"18446744073709551617", false, 0}, IdTextCase{"", false, 0},
                                           IdTextCase{"-1", false, 0}, IdTextCase{"+1", false, 0},
                                           IdTextCase{" 1", false, 0}, IdTextCase{"1x", false, 0}), PrintedName{});

TEST(CurrentUserNameTest, NamesTheRealUser) {
  auto [name, err] = CurrentUserName();
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(name, ::getpwuid(::getuid())->pw_name);
}

TEST(CurrentUserNameTest, FallsBackToUserWithHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take an unknown uid";
  UseThreadsafeDeathTests();
  // This uid is expected to have no passwd entry, so the name can come only from the environment.
  // USER is accepted here because HOME is set as well.
  UNDER_UID(54321, {
    ::setenv("USER", "someone", 1);
    ::setenv("HOME", "/nonexistent", 1);
    ::_exit(CurrentUserName().value == "someone" ? 0 : 1);
  });
  // USER without HOME is not enough: an error comes back, with an empty name.
  UNDER_UID(54321, {
    ::setenv("USER", "someone", 1);
    ::unsetenv("HOME");
    auto r = CurrentUserName();
    ::_exit(r.err && r.value.empty() ? 0 : 1);
  });
  // HOME alone gives no name either.
  UNDER_UID(54321, {
    ::unsetenv("USER");
    ::setenv("HOME", "/nonexistent", 1);
    ::_exit(CurrentUserName().err ? 0 : 1);
  });
}

}  // namespace
}  // namespace veltrane
