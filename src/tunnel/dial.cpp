// Listeners and dials over TCP.
#include "tunnel/dial.h"

namespace veltrane {

Error openListener(asio::ip::tcp::acceptor&, const std::string&) { return MakeError("not implemented"); }
asio::awaitable<Error> dialTcp(asio::ip::tcp::socket&, std::string, std::int32_t, Deadline) { co_return MakeError("not implemented"); }
Error SetConnectionOptions(int) { return {}; }

}  // namespace veltrane
