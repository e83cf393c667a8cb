// Dialling backends over TCP, and the options of relayed sockets.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/asio_common.h"
#include "tunnel/deadline.h"

namespace veltrane {

// Dials host:port over TCP under the deadline into the caller's socket, which then has
// no-delay and keep-alive set.
asio::awaitable<Error> dialTcp(asio::ip::tcp::socket& socket, std::string host, std::int32_t port, Deadline deadline);

// Waits until the point in time, or until it is cancelled: the other side of a race with
// a deadline (`work || sleepUntil(*deadline.at)`).
asio::awaitable<void> sleepUntil(std::chrono::steady_clock::time_point at);

// No-delay and keep-alive with a 15 s idle time and interval.
Error SetConnectionOptions(int fd);

// Whether a socket accepted from a listener has the listener's no-delay and keep-alive settings
// (Linux copies the listening socket into each accepted one; FreeBSD's accept copies these
// options by its documented rules): where it does, the listener carries them and accepted
// sockets need no system calls of their own.
#if defined(__linux__) || defined(__FreeBSD__)
inline constexpr bool kAcceptedInherit = true;
#else
inline constexpr bool kAcceptedInherit = false;
#endif

// What a look at the bytes waiting in a socket found: got bytes copied (0 and not empty: the
// end of stream), none there yet (empty), or the socket's failure.
struct Peek {
  std::size_t got = 0;
  bool empty = false;
  Error err;
};

// Copies up to n bytes that wait in the socket without taking them, never blocking.
Peek PeekedBytes(int fd, unsigned char* buf, std::size_t n);

// How many bytes wait in the socket's receive queue (0 when the system cannot say).
std::size_t ReadableBytes(int fd);

// The socket counts as readable only once this many bytes wait (or it has ended or failed).
Error SetReadLowWater(int fd, int bytes);

}  // namespace veltrane
