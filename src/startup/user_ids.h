// The current user and the numeric ids of the run-as user and group.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane {

struct UserIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Looks up user (and group, or the user's primary group when group is empty) by exact name.
// A numeric text is a name like any other, never an id. On failure the ids found so far
// come with the error (the user id when only the group failed).
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

// The name of the real user id's entry, else USER when USER and HOME are both set.
Result<std::string> CurrentUserName();

// Reads an id as unsigned decimal text of at most 32 bits: digits only, nothing else.
Result<std::uint32_t> ParseId(std::string_view text);

}  // namespace veltrane
