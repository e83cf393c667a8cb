// The broker a confined process dials and looks names up through, where its sandbox has taken
// both away from the process itself.
#pragma once

#include <asio.hpp>
#include <string>

#include "tunnel/asio_common.h"
#include "tunnel/resolver.h"

namespace veltrane {

// Set once by a sandbox that leaves the process no connect(2) to an address and no resolver
// files of its own (FreeBSD's capability mode), before the tunnels accept; never set where the
// process keeps both (Linux), so the dial's own path stays as it is there.
struct NetBroker {
  // The addresses of a host name (for the backend's port), in the order to try them, or the
  // error as the system's resolver gives it. Awaited on the connection's worker, which it must
  // not block.
  asio::awaitable<HostAnswer> (*lookup)(std::string host, unsigned short port, Deadline deadline) = nullptr;
  // Starts connecting the open, non-blocking socket to the endpoint on the process's behalf:
  // 0 once connected, else the errno connect(2) would give (EINPROGRESS while it is under way;
  // the socket then turns writable once it is done). Awaited on the connection's worker.
  asio::awaitable<int> (*connect)(int fd, asio::ip::tcp::endpoint endpoint) = nullptr;
};

// Installs the broker every later dial goes through; nullptr goes back to the dial's own path.
// The broker must outlive every dial.
void SetNetBroker(const NetBroker* broker);

// The broker in use, or nullptr when the process dials and looks up itself.
const NetBroker* GetNetBroker();

}  // namespace veltrane
