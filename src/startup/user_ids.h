// The current user and the numeric ids of the run-as user and group.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace veltrane {

struct UserIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Looks up user (and group, or the user's primary group when group is empty) by exact name.
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

// The name of the real user id's entry, else USER when USER and HOME are both set.
Result<std::string> CurrentUserName();

}  // namespace veltrane
