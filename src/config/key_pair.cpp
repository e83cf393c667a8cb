// Certificate-and-key pairs from PEM texts.
#include "config/key_pair.h"

namespace veltrane {

Result<KeyPair> X509KeyPair(std::string_view, std::string_view, std::string_view) {
  return {{}, MakeError("not implemented")};
}

}  // namespace veltrane
