// A test build of the program: the serving process tries one act that its sandbox must
// refuse, named by VELTRANE_TRIAL, right after it has confined itself. Built with the tests
// only; the program itself has no such trigger.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "startup/dispatch.h"
#include "startup/sandbox.h"

extern char** environ;

namespace {

void say(const std::string& text) {
  std::string line = "trial: " + text + "\n";
  if (::write(2, line.data(), line.size()) < 0) return;
}

// "exec": run /bin/true; "open:PATH": open a file for reading; "ptrace": attach to the parent;
// "fork": start a process; "dumpable": report the dumpable flag. Each outcome the process lives to see is written as one line.
void tryForbidden() {
  const char* what = std::getenv("VELTRANE_TRIAL");
  if (what == nullptr) return;
  std::string_view act = what;
  if (act == "exec") {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    ::execve(arg0, argv, environ);
    say(std::string("exec failed: ") + std::strerror(errno));
  } else if (act.starts_with("open:")) {
    std::string path(act.substr(5));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    say("open " + path + ": " + (fd >= 0 ? std::string("opened") : std::string(std::strerror(errno))));
    if (fd >= 0) ::close(fd);
  } else if (act == "ptrace") {
    long rc = ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr);
    say("ptrace: " + std::string(rc == 0 ? "attached" : std::strerror(errno)));
  } else if (act == "dumpable") {
    say("dumpable " + std::to_string(::prctl(PR_GET_DUMPABLE, 0L, 0L, 0L, 0L)));
  } else if (act == "fork") {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    say("fork: " + std::string(pid > 0 ? "started" : std::strerror(errno)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  veltrane::SetConfinedHook(&tryForbidden);
  veltrane::Main(argc, argv);
}
