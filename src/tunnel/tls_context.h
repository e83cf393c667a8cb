// Turning TlsSettings into OpenSSL context settings.
#pragma once

#include <openssl/ssl.h>

#include "base/error.h"
#include "tunnel/custom_settings.h"

namespace veltrane {

// Applies the settings to ctx; server selects the listening side's defaults.
Error ApplyToContext(const TlsSettings& s, SSL_CTX* ctx, bool server);

}  // namespace veltrane
