// The runtime of one tunnel: everything its connections use, built once from its record.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/records.h"
#include "config/ticket_keys.h"
#include "tunnel/tls_context.h"

namespace veltrane {

struct TlsServer;
struct TlsClient;
class TunnelMetrics;

// Never changed once built. Each connection holds the runtime it was accepted with until it
// ends, so a reload that builds new runtimes never touches a running connection, and an old
// runtime (its contexts, certificates and sessions) goes with the last connection that uses it.
struct TunnelRuntime {
  std::shared_ptr<const Tunnel> record;  // its private-key texts and pass phrases wiped
  std::shared_ptr<TlsServer> server;     // null for a plain listener
  std::shared_ptr<TlsClient> client;     // null for a plain backend, or when clientError is set
  // Why a start could not build the client side: as before, every dial reports it and the
  // tunnel still listens. A reload fails instead.
  Error clientError;
  // The tunnel's counters, kept by its label for the life of the process; null when nothing
  // reads them (no metrics endpoint).
  TunnelMetrics* metrics = nullptr;
  // What every ended connection's facts name, made once here rather than per connection: the
  // tunnel's label (its "name", else its display name) and its backend ("address:port").
  std::string label;
  std::string backend;
};

// Wipes the private-key texts and pass phrases of the pairs (their certificates stay): what a
// side no longer needs once its context holds the keys.
void ForgetKeyTexts(std::optional<std::vector<CertKeyPair>>& pairs);

// Builds the runtime of record: the connect side first (an invalid custom text ends a start
// before anything of the listen side is said), then the listen side with its warnings. An
// error when the listen side did not build (or, for a reload, either side). ticketKeys, when
// set, seal the listen side's session tickets.
Result<std::shared_ptr<const TunnelRuntime>> BuildRuntime(Tunnel record, std::shared_ptr<const TicketKeys> ticketKeys,
                                                          BuildFor mode);

}  // namespace veltrane
