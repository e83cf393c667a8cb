// Starting children under one rule: every signal at its default, an empty signal mask, and no
// descriptor beyond 0, 1 and 2 but those a launcher hands on by name.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>

namespace veltrane {

// A child started directly (posix_spawn, no shell) under the rule, whatever the caller blocked,
// ignored or left open without close-on-exec. Standard descriptors may be redirected first.
class ChildSpawn {
 public:
  ChildSpawn();
  ~ChildSpawn();
  ChildSpawn(const ChildSpawn&) = delete;
  ChildSpawn& operator=(const ChildSpawn&) = delete;

  // In the child, target is path opened with flags.
  void openOnto(int target, const char* path, int flags);
  // In the child, target is a copy of our fd.
  void dupOnto(int fd, int target);
  // Starts path with argv and envp (both ending in nullptr). Returns 0 with pid set, or the
  // errno of the first step that failed, the preparation's included.
  int start(pid_t& pid, const std::string& path, char* const argv[], char* const envp[]);

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actionsReady_ = false;
  bool attrReady_ = false;
  int err_ = 0;
};

// The same rule for a child made by fork, to be called in it before the exec: every handler
// and ignored signal back to its default, then the mask emptied, so that no handler of the
// parent runs in the child. Only calls that are safe between fork and exec.
void ResetSignalsInChild();

// The descriptor part of the rule for a child made by fork: every descriptor from 3 on is
// closed at the exec but keep and alsoKeep, which stay open across it (-1: none); closeAtExec
// is already close-on-exec and must stay usable until the exec (-1: none). Safe between fork
// and exec.
void KeepOnlyStandardDescriptors(int keep, int closeAtExec, int alsoKeep = -1);

}  // namespace veltrane
