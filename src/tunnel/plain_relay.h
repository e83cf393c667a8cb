// The relay between two plain TCP connections, driven by the reactor's completions.
//
// A plain connection needs no handshake and no TLS state, so its relay is one small object
// holding both sockets and the state of both directions; each direction waits with one
// reactor operation at a time. An idle connection costs that object and its two pending
// waits, not the frames of a coroutine per direction and the group that joins them.
#pragma once

#include <asio.hpp>
#include <functional>

namespace veltrane {

// Copies both ways until the first direction ends (end of stream or any error), then closes
// the backend and then the client. Returns at once; the relay lives on the sockets' worker
// until both directions have finished, and then calls ended (when given). splice: move the
// bytes through a pipe where the platform can (Linux), else copy them.
void RelayPlain(asio::ip::tcp::socket client, asio::ip::tcp::socket backend, std::function<void()> ended = {},
                bool splice = true);

}  // namespace veltrane
