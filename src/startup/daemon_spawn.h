// Starting the daemon copy with its process attributes: run-as ids, a session of its own,
// standard input from the null device, standard output and error kept, descriptors 0 to 2
// and the start report's channel only, default signals, environment and working directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "startup/user_ids.h"

namespace veltrane {

// The started copy and the starter's end of its start report channel.
struct DaemonChild {
  pid_t pid = -1;
  int reportFd = -1;
};

// Starts path with argv (argv[0] included) under the run-as ids and returns once the new
// program runs: a failure of the new session, of the change of groups, group, user or of the
// exec itself is returned as the error. When the caller runs as root the supplementary groups
// become the run-as user's own (user names it); otherwise they stay as they are. A copy that
// root starts under another user keeps no capability, except (bindPrivilege) the right to bind
// privileged ports until its listeners are open. The copy leaves the starter's session and
// terminal at once, so that a terminal's hang-up cannot end it before it has read its hand-off
// file and it can never type into that terminal; its end of the report channel is named in
// its environment. controlFd, when not -1, is the control socket made for the copy: it is kept
// open across the exec and named in the environment as well.
Result<DaemonChild> SpawnDaemon(const std::string& path, const std::vector<std::string>& argv,
                                const std::string& user, UserIds ids, bool bindPrivilege = false,
                                int controlFd = -1);

}  // namespace veltrane
