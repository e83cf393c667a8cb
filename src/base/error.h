// The one error shape of the system: a text, and the errno it came from when the system gave one.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace veltrane {

struct [[nodiscard]] Error {
  bool set = false;
  std::string text;
  int errnum = 0;  // the system's errno behind the error, 0 when none
  explicit operator bool() const { return set; }
};

// A value together with an error; both may be set (a file name with its write error).
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// An error with the given text and no errno.
Error MakeError(std::string text);

// An error for a failed system call: "op path: reason" (op or path may be empty), keeping errnum.
Error ErrnoError(int errnum, std::string_view op = {}, std::string_view path = {});

// An error for a failed operation with the reason given as text: "op path: reason" (op or
// path may be empty), no errno.
Error OperationError(std::string_view op, std::string_view path, std::string_view reason);

// The system's text for an errno, with its first letter lower-cased ("no such file or directory").
std::string SysErrorText(int errnum);

// Whether the error means that a file does not exist.
inline bool IsNotExist(const Error& e) { return e.set && e.errnum == ENOENT; }

}  // namespace veltrane
