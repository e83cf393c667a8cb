// The pass phrase prompt: one line from standard input, with the terminal's echo switched
// off by /bin/stty while it is typed.
#include "terminal/password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/child.h"
#include "base/fd.h"
#include "base/status.h"
#include "base/text.h"

namespace veltrane {
namespace {

constexpr std::size_t kReaderSize = 4096;

// Writes the closing newline when the call returns, whichever way it leaves.
class NewlineOnExit {
 public:
  explicit NewlineOnExit(int fd) : fd_(fd) {}
  ~NewlineOnExit() { WriteFd(fd_, "\n"); }
  NewlineOnExit(const NewlineOnExit&) = delete;
  NewlineOnExit& operator=(const NewlineOnExit&) = delete;

 private:
  int fd_;
};

// Reads through the first line feed with a fresh 4096-byte buffer; what the buffer took in
// beyond the line feed is dropped with it. Input that ends first gives the bytes so far
// and "EOF".
Result<std::string> readLine() {
  std::string line;
  line.reserve(kReaderSize);  // fewer moved copies of the secret left behind
  char buf[kReaderSize];
  struct Wipe {
    char* p;
    ~Wipe() { WipeSecret(p, kReaderSize); }  // it held the pass phrase
  } wipe{buf};
  while (true) {
    ssize_t n = ReadSome(0, buf, sizeof buf);
    if (n < 0) {
      return {std::move(line), ErrnoError(errno, "read", "/dev/stdin")};
    }
    if (n == 0) return {std::move(line), MakeError("EOF")};
    std::string_view got(buf, static_cast<std::size_t>(n));
    std::size_t nl = got.find('\n');
    if (nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      return {std::move(line), {}};
    }
    line.append(got);
  }
}

// A started /bin/stty child, or the error of starting it.
struct Started {
  pid_t pid = -1;
  Error err;
};

// Starts /bin/stty directly with one argument: no shell, no search along PATH, an empty
// environment, and our own descriptors 0, 1 and 2, so that it acts on our terminal; signals
// and other descriptors as every child of ours gets them.
Started startStty(const char* arg) {
  char argv0[] = "stty";
  std::string argv1(arg);
  char* argv[] = {argv0, argv1.data(), nullptr};
  char* envp[] = {nullptr};
  Started s;
  ChildSpawn child;
  int rc = child.start(s.pid, "/bin/stty", argv, envp);
  if (rc != 0) s.err = ErrnoError(rc, "fork/exec", "/bin/stty");
  return s;
}

// Waits for the child; its exit status does not matter.
Error waitChild(pid_t pid) {
  if (WaitChild(pid, nullptr) < 0) return ErrnoError(errno, "wait");
  return {};
}

// stty needs blocking descriptors; the switch stays after the call.
void makeBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The answer without white space at its ends; the raw line is cleared.
std::string trimmedAndWiped(std::string& line) {
  std::string answer(TrimSpace(line));
  WipeSecret(line);
  return answer;
}

}  // namespace

Result<std::string> GetPassword(std::string_view prompt, int writerFd) {
  if (!prompt.empty()) WriteFd(writerFd, prompt);
  NewlineOnExit newline(writerFd);

  struct stat st {};
  bool terminal = ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
  if (!terminal) {
    auto [line, err] = readLine();
    return {trimmedAndWiped(line), err};
  }

  for (int fd : {0, 1, 2}) makeBlocking(fd);
  Started off = startStty("-echo");
  if (off.err) return {{}, off.err};
  if (Error err = waitChild(off.pid)) return {{}, err};

  auto [line, readErr] = readLine();

  // Echo comes back on whether or not the read worked.
  Started on = startStty("echo");
  Error waitErr;
  if (!on.err) waitErr = waitChild(on.pid);
  Error err = readErr ? readErr : on.err ? on.err : waitErr;
  return {trimmedAndWiped(line), err};
}

}  // namespace veltrane
