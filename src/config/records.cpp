// The records' JSON decoding and encoding, and the tunnel display name.
#include "config/records.h"

namespace veltrane {

Error DecodeConfig(std::string_view, Config&) { return MakeError("not implemented"); }
Error DecodeFileConfig(std::string_view, FileConfig&) { return MakeError("not implemented"); }
Result<std::string> EncodeConfig(const Config&, int) { return {{}, MakeError("not implemented")}; }
Result<std::string> EncodeFileConfig(const FileConfig&, int) { return {{}, MakeError("not implemented")}; }
std::string String(const Config&) { return {}; }
std::string DefaultText(const FileConfig&) { return {}; }
std::string Name(const Tunnel&) { return {}; }

}  // namespace veltrane
