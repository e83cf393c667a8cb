// What the process gives up once it serves: core dumps and tracing, capabilities, and (Linux)
// file access and system calls beyond what serving needs. The one platform layer for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/records.h"

namespace veltrane {

// Makes the process not dumpable and not traceable by its own user (it holds keys and pass
// phrases) and sets its core size limit to 0, which every child inherits. Called first thing
// in every process; an exec makes the process dumpable again, so each program calls it.
void ProtectSecrets();

// Whether a listen port of the configuration needs the right to bind privileged ports (below
// the system's first unprivileged port, 1024 unless the system says otherwise).
bool NeedsBindPrivilege(const Config& cfg);
// Whether binding this one port needs that right.
bool NeedsBindPrivilege(std::int32_t port);

// Whether a confined serving process can still open a listener of its own. Capsicum's
// capability mode refuses bind(2), so on FreeBSD every listener a reload adds comes from the
// reloading process.
#if defined(__FreeBSD__)
inline constexpr bool kConfinedProcessBinds = false;
#else
inline constexpr bool kConfinedProcessBinds = true;
#endif

// Everything the serving process gives up once every tunnel has tried its listener, prepared
// while files can still be opened (main thread, before the workers start) and applied in two
// steps: ConfineThread on every thread of the process, then Finish once on the main thread.
class Confinement {
 public:
  // dropCapabilities: the daemon copy gives up every capability (its right to bind privileged
  // ports included) and its bounding set. sandbox: the configuration's "sandbox" key.
  // removableIn: a directory whose files the serving process may still remove (the pid
  // file's), or empty. logFile: the log file the process writes and reopens after a rotation
  // ("" for none); its directory stays open for writing and making files. readable: the
  // directories whose files the serving process may still read (a foreground reload's).
  Confinement(bool dropCapabilities, bool sandbox, const std::string& removableIn = {},
              const std::string& logFile = {}, const std::vector<std::string>& readable = {});
  ~Confinement();
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  // Per thread (capabilities, no-new-privileges and the file rules belong to a thread on
  // Linux): must run on every thread that exists, before Finish.
  void ConfineThread() const;
  // Once, on the main thread after every other thread: the system-call filter for the whole
  // process, and the one note when the kernel has no file rules to offer.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether this build confines a serving process (Linux with libseccomp, not a sanitizer build).
bool SandboxBuilt();

// A function run once on the main thread right after the serving process has confined itself.
// Only test programs set one, to try what the sandbox must refuse.
using ConfinedHook = void (*)();
void SetConfinedHook(ConfinedHook hook);
ConfinedHook GetConfinedHook();

}  // namespace veltrane
