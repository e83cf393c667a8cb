// The two-way relay between a client stream and a backend stream.
#pragma once

#include <asio.hpp>

namespace veltrane {

// Copies both ways until the first direction ends (end of stream or any error), then
// closes the backend and then the client. Streams follow the interface described in
// tunnel/stream.h; the relay is built for PlainStream and TlsStream on either side.
template <class Client, class Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend);

}  // namespace veltrane
