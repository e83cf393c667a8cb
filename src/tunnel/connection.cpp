// The connection task.
#include "tunnel/connection.h"

namespace veltrane {

asio::awaitable<void> handleConn(asio::ip::tcp::socket, Tunnel, std::shared_ptr<TlsServer>) { co_return; }

}  // namespace veltrane
