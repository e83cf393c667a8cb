// TlsSettings to OpenSSL.
#include "tunnel/tls_context.h"

namespace veltrane {

Error ApplyToContext(const TlsSettings&, SSL_CTX*, bool) { return {}; }

}  // namespace veltrane
