// User and group lookups.
#include "startup/user_ids.h"

namespace veltrane {

Result<UserIds> GetUserIds(const std::string&, const std::string&) { return {{}, MakeError("not implemented")}; }
Result<std::string> CurrentUserName() { return {{}, MakeError("not implemented")}; }

}  // namespace veltrane
