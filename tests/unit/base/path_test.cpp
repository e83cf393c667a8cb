// Unit tests of the path helpers: cleaning, joining, directory part and absolute paths.
#include "base/path.h"
#include "param_names.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace veltrane {
namespace {

// One input and the expected result; CleanPathTest and DirNameTest share this type, so each suite
// gives "out" its own meaning.
struct PathCase {
  const char* in;
  const char* out;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// PathCase. The null check matters because streaming a null const char* is undefined.
void PrintTo(const PathCase& c, std::ostream* os) { *os << (c.in != nullptr ? c.in : "null"); }

class CleanPathTest : public ::testing::TestWithParam<PathCase> {};

// The names in the table need not exist on disk: the result has to follow from the text alone.
TEST_P(CleanPathTest, Lexically) { EXPECT_EQ(CleanPath(GetParam().in), GetParam().out) << GetParam().in; }

// A ".." cancels the element before it; with nothing left to cancel it stays in a relative path
// and vanishes at the root. So "abc/def/../../.." gives ".." but "/abc/def/../../.." gives "/". In
// the "mno" case the third ".." survives, "ghi" and "jkl" are cancelled, and one more ".."
// survives, hence "../../mno". Names that merely contain dots, such as "..b" or "...", are
// ordinary elements.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanPathTest,
    ::testing::Values(PathCase{"", "."}, PathCase{"abc", "abc"}, PathCase{"a/b/c", "a/b/c"}, PathCase{".", "."},
                      PathCase{"..", ".."}, PathCase{"../..", "../.."}, PathCase{"../../abc", "../../abc"},
                      PathCase{"/abc", "/abc"}, PathCase{"/", "/"}, PathCase{"abc/", "abc"}, PathCase{"./", "."},
                      PathCase{"../", ".."}, PathCase{"/abc/", "/abc"}, PathCase{"abc//def//ghi", "abc/def/ghi"},
                      PathCase{"//abc", "/abc"}, PathCase{"///abc//", "/abc"}, PathCase{"abc/./def", "abc/def"},
                      PathCase{"/./abc/def", "/abc/def"}, PathCase{"abc/.", "abc"},
                      PathCase{"abc/def/ghi/../jkl", "abc/def/jkl"}, PathCase{"abc/def/../ghi/../jkl", "abc/jkl"},
                      PathCase{"abc/def/..", "abc"}, PathCase{"abc/def/../..", "."}, PathCase{"/abc/def/../..", "/"},
                      PathCase{"abc/def/../../..", ".."}, PathCase{"/abc/def/../../..", "/"},
                      PathCase{"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, PathCase{"/../abc", "/abc"},
                      PathCase{"abc/./../def", "def"}, PathCase{"abc//./../def", "def"},
                      PathCase{"abc/../../././../def", "../../def"}, PathCase{"a/..b/c..", "a/..b/c.."},
                      PathCase{"/.../x", "/.../x"}), PrintedName{});

struct JoinCase {
  const char* dir;
  const char* name;
  const char* out;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.dir << " " << c.name; }

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, OneSlashThenCleaned) {
  EXPECT_EQ(JoinPath(GetParam().dir, GetParam().name), GetParam().out) << GetParam().dir << " + " << GetParam().name;
}

// An empty directory must not turn the name into an absolute path, and two empty parts stay empty,
// although CleanPath alone turns "" into ".". The cleaning runs over the joined text, so in "home"
// + "../../x" the first ".." removes "home" and the second stays.
INSTANTIATE_TEST_SUITE_P(Cases, JoinPathTest,
                         ::testing::Values(JoinCase{"a", "b", "a/b"}, JoinCase{"a/", "/b", "a/b"},
                                           JoinCase{"/home/u//", "veltrane.json", "/home/u/veltrane.json"},
                                           JoinCase{"", "veltrane.json", "veltrane.json"},
                                           JoinCase{"", "./x//y", "x/y"}, JoinCase{"a/b", "", "a/b"},
                                           JoinCase{"", "", ""}, JoinCase{"/", "etc", "/etc"},
                                           JoinCase{"/srv", "conf/../t.json", "/srv/t.json"},
                                           JoinCase{"home", "../../x", "../x"}, JoinCase{"/", "..", "/"},
                                           JoinCase{".", "veltrane.json", "veltrane.json"}), PrintedName{});

class DirNameTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DirNameTest, BeforeTheLastSlash) { EXPECT_EQ(DirName(GetParam().in), GetParam().out) << GetParam().in; }

// What stands before the last slash is cleaned as well: "/a/../b" leaves "/a/..", which becomes
// "/". A trailing slash means an empty last element, so "a/b/" gives "a/b".
INSTANTIATE_TEST_SUITE_P(Cases, DirNameTest,
                         ::testing::Values(PathCase{"", "."}, PathCase{"veltrane", "."}, PathCase{"/veltrane", "/"},
                                           PathCase{"/", "/"}, PathCase{"//veltrane", "/"},
                                           PathCase{"/usr/sbin/veltrane", "/usr/sbin"},
                                           PathCase{"a//b", "a"}, PathCase{"a/b/", "a/b"},
                                           PathCase{"/a/../b", "/"}, PathCase{"./bin/veltrane", "bin"}), PrintedName{});

TEST(AbsPathTest, AbsoluteIsCleanedAndRelativeJoinsTheWorkingDirectory) {
  char buf[4096];
  // Fatal, because the expectations below are built from this buffer.
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  std::string cwd = buf;
  struct Case {
    std::string in;
    std::string out;
  };
  // The expected values also hold when the tests run in "/": no second slash is added there, and
  // DirName("/") is "/" again.
  for (const Case& c : {Case{"/a/../b//c/", "/b/c"}, Case{"/", "/"}, Case{"x", JoinPath(cwd, "x")},
                        Case{"./conf//t.json", cwd + (cwd == "/" ? "" : "/") + "conf/t.json"}, Case{"", cwd},
                        Case{"..", DirName(cwd)}}) {
    auto [abs, err] = AbsPath(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.text;
    EXPECT_EQ(abs, c.out) << c.in;
    EXPECT_TRUE(IsAbsPath(abs)) << c.in;
  }
  EXPECT_FALSE(IsAbsPath(""));
  EXPECT_FALSE(IsAbsPath("a/b"));
  // Only the leading slash counts; the path need not be clean.
  EXPECT_TRUE(IsAbsPath("//a"));
}

}  // namespace
}  // namespace veltrane
