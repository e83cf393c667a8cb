// User and group lookups by exact name, and the current user.
#include "startup/user_ids.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace veltrane {
namespace {

// The databases' reentrant calls want a scratch buffer; ERANGE asks for a larger one.
// The bound keeps a broken entry from growing it without end.
constexpr std::size_t kFirstBuffer = 1024;
constexpr std::size_t kLargestBuffer = std::size_t{1} << 20;

// Longer than any user or group name a system allows (Linux 256 bytes with the NUL,
// FreeBSD 33). Longer names are not looked up: a database module may abort on them (a 5 MB
// name ends glibc's userdb module with an assertion).
constexpr std::size_t kLongestName = 255;

Error tooLong(std::string_view what, std::size_t size) {
  return MakeError("unknown " + std::string(what) + ": a name of " + std::to_string(size) +
                   " bytes is longer than any " + std::string(what) + " name");
}

struct PasswdEntry {
  bool found = false;
  std::string name;
  std::string uidText;
  std::string gidText;
};

// Runs one reentrant database call, call(buffer, size), again with a larger buf while
// it answers ERANGE and again after EINTR; returns its last result code. The entry found
// points into buf, so the caller keeps buf while it reads the entry.
template <class Call>
int withScratch(std::vector<char>& buf, Call call) {
  buf.resize(kFirstBuffer);
  for (;;) {
    int rc = call(buf.data(), buf.size());
    if (rc == ERANGE && buf.size() < kLargestBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != EINTR) return rc;
  }
}

// Whether a call that found nothing only means that there is no such entry: several
// codes besides 0 say so on the systems we run on.
bool noSuchEntry(int rc) { return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM; }

// Looks up one user-database entry by name or, when byUid is set, by uid. A missing entry
// is found == false without an error; a failing database is an error.
Result<PasswdEntry> lookupPasswd(const std::string& name, bool byUid, uid_t uid) {
  std::vector<char> buf;
  passwd pw{};
  passwd* res = nullptr;
  int rc = withScratch(buf, [&](char* scratch, std::size_t size) {
    return byUid ? ::getpwuid_r(uid, &pw, scratch, size, &res)
                 : ::getpwnam_r(name.c_str(), &pw, scratch, size, &res);
  });
  if (res == nullptr && noSuchEntry(rc)) return {{}, {}};
  if (res == nullptr) return {{}, ErrnoError(rc, byUid ? "getpwuid_r" : "getpwnam_r")};
  // Ids travel as decimal text so that the 32-bit rule is checked on what the database says.
  return {{true, pw.pw_name, std::to_string(pw.pw_uid), std::to_string(pw.pw_gid)}, {}};
}

Result<std::string> lookupGroupIdText(const std::string& name) {
  std::vector<char> buf;
  group gr{};
  group* res = nullptr;
  int rc = withScratch(buf, [&](char* scratch, std::size_t size) {
    return ::getgrnam_r(name.c_str(), &gr, scratch, size, &res);
  });
  if (res == nullptr && noSuchEntry(rc)) return {{}, MakeError("unknown group " + name)};
  if (res == nullptr) return {{}, ErrnoError(rc, "getgrnam_r")};
  return {std::to_string(gr.gr_gid), {}};
}

}  // namespace

Result<std::uint32_t> ParseId(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Result<std::uint32_t>{0, MakeError("parsing id \"" + std::string(text) + "\": " + std::string(why))};
  };
  Decimal d = ParseDecimal(text, std::numeric_limits<std::uint32_t>::max());
  if (d.status == Decimal::Status::Range) return invalid("value out of range");
  if (!d) return invalid("invalid syntax");
  return {static_cast<std::uint32_t>(d.value), {}};
}

Result<UserIds> GetUserIds(const std::string& user, const std::string& group) {
  if (user.size() > kLongestName) return {{}, tooLong("user", user.size())};
  auto [entry, err] = lookupPasswd(user, false, 0);
  if (err) return {{}, err};
  if (!entry.found) return {{}, MakeError("unknown user " + user)};
  auto [uid, uidErr] = ParseId(entry.uidText);
  if (uidErr) return {{}, uidErr};
  std::string gidText = entry.gidText;
  if (!group.empty()) {
    if (group.size() > kLongestName) return {{uid, 0}, tooLong("group", group.size())};
    auto [text, grErr] = lookupGroupIdText(group);
    if (grErr) return {{uid, 0}, grErr};
    gidText = text;
  }
  auto [gid, gidErr] = ParseId(gidText);
  if (gidErr) return {{uid, 0}, gidErr};
  return {{uid, gid}, {}};
}

Result<std::string> CurrentUserName() {
  uid_t uid = ::getuid();
  auto [entry, err] = lookupPasswd({}, true, uid);
  if (entry.found) return {entry.name, {}};
  const char* user = std::getenv("USER");
  const char* home = std::getenv("HOME");
  // An empty USER names nobody, so both must hold text.
  if (user != nullptr && *user != '\0' && home != nullptr && *home != '\0') return {user, {}};
  if (err) return {{}, err};
  return {{}, MakeError("unknown user id " + std::to_string(uid))};
}

}  // namespace veltrane
