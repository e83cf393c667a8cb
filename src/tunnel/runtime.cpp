// Building a tunnel's runtime from its record: both TLS sides, then the record without keys.
#include "tunnel/runtime.h"

#include <utility>

#include "base/text.h"
#include "tunnel/metrics.h"
#include "tunnel/tls_connect.h"
#include "tunnel/tls_listen.h"

namespace veltrane {

void ForgetKeyTexts(std::optional<std::vector<CertKeyPair>>& pairs) {
  if (!pairs) return;
  for (CertKeyPair& pair : *pairs) {
    WipeSecret(pair.KeyPem);
    WipeSecret(pair.Passphrase);
  }
}

Result<std::shared_ptr<const TunnelRuntime>> BuildRuntime(Tunnel record, std::shared_ptr<const TicketKeys> ticketKeys,
                                                          BuildFor mode) {
  auto runtime = std::make_shared<TunnelRuntime>();
  Error err;
  if (record.Connect.ConnectTLS) {
    auto built = buildTlsClient(record, mode);
    runtime->client = std::move(built.value);
    runtime->clientError = std::move(built.err);
    if (runtime->clientError && mode == BuildFor::Reload) err = runtime->clientError;
  }
  if (!err && record.Listen.Certs && !record.Listen.Certs->empty()) {
    auto built = buildTlsServer(record, std::move(ticketKeys), mode);
    runtime->server = std::move(built.value);
    err = std::move(built.err);
  }
  // The contexts hold the keys now: no copy of a key text stays with the record.
  ForgetKeyTexts(record.Listen.Certs);
  ForgetKeyTexts(record.Connect.Certs);
  if (err) return {nullptr, err};
  runtime->label = MetricsLabel(record);
  runtime->backend = BackendText(record.Connect);
  if (MetricsEnabled()) runtime->metrics = &MetricsFor(runtime->label);
  runtime->record = std::make_shared<const Tunnel>(std::move(record));
  return {std::move(runtime), {}};
}

}  // namespace veltrane
