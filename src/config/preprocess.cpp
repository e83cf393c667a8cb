// The configuration preprocessor.
#include "config/preprocess.h"

namespace veltrane {

Result<std::string> PreprocessJson(std::string_view text, const std::string&) { return {std::string(text), {}}; }
Error checkJsonError(std::string_view, std::string_view, const std::string&, std::int32_t) { return {}; }

}  // namespace veltrane
