// Parsing custom TLS settings texts.
#include "tunnel/custom_settings.h"

namespace veltrane {

Error applyCustom(std::string_view, TlsSettings&) { return {}; }

}  // namespace veltrane
