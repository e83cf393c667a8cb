// Starting the daemon copy with its process attributes: run-as ids, descriptors 0 to 2 only,
// default signals, the environment, working directory, process group and terminal inherited.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "startup/user_ids.h"

namespace veltrane {

// Starts path with argv (argv[0] included) under the run-as ids and returns once the new
// program runs: a failure of the change of groups, group, user or of the exec itself is
// returned as the error. When the caller runs as root the supplementary groups become the
// run-as user's own (user names it); otherwise they stay as they are. A copy that root starts
// under another user keeps no capability, except (bindPrivilege) the right to bind privileged
// ports until its listeners are open. Nothing waits for the started process.
Error SpawnDaemon(const std::string& path, const std::vector<std::string>& argv, const std::string& user,
                  UserIds ids, bool bindPrivilege = false);

}  // namespace veltrane
