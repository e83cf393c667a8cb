// The pass phrase prompt.
#include "terminal/password.h"

namespace veltrane {

Result<std::string> GetPassword(std::string_view, int) { return {{}, MakeError("not implemented")}; }

}  // namespace veltrane
