// Building error values from texts and from the system's errno.
#include "base/error.h"

#include <cstring>

#include "base/text.h"

namespace veltrane {

Error MakeError(std::string text) { return Error{true, std::move(text), 0}; }

std::string SysErrorText(int errnum) {
  char buf[256];
  std::string text;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  text = ::strerror_r(errnum, buf, sizeof buf);
#else
  if (::strerror_r(errnum, buf, sizeof buf) == 0) {
    text = buf;
  } else {
    text = "errno " + std::to_string(errnum);
  }
#endif
  return LowerFirstLetter(std::move(text));
}

namespace {

// "op path: " with either part left out when empty, the prefix of every system error text.
std::string operationPrefix(std::string_view op, std::string_view path) {
  std::string text;
  if (!op.empty()) {
    text.append(op);
    text.push_back(' ');
  }
  if (!path.empty()) {
    text.append(path);
    text.append(": ");
  } else if (!op.empty()) {
    text.back() = ':';
    text.push_back(' ');
  }
  return text;
}

}  // namespace

Error ErrnoError(int errnum, std::string_view op, std::string_view path) {
  std::string text = operationPrefix(op, path);
  text += SysErrorText(errnum);
  return Error{true, std::move(text), errnum};
}

Error OperationError(std::string_view op, std::string_view path, std::string_view reason) {
  std::string text = operationPrefix(op, path);
  text += reason;
  return MakeError(std::move(text));
}

}  // namespace veltrane
