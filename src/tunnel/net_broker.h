// The broker a confined process dials and looks names up through, where its sandbox has taken
// both away from the process itself.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tunnel/asio_common.h"
#include "tunnel/deadline.h"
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

// Where a blocking call's result waits for the coroutine that asked for it: set and woken on
// that coroutine's own executor only, so neither needs a lock.
template <class T>
struct OffThreadResult {
  explicit OffThreadResult(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  std::optional<T> value;
};

// Runs the blocking call fn (returning T) on the pool and awaits its result on the caller's
// executor, which goes on serving meanwhile. nullopt when the deadline passed or the wait was
// cancelled first: the call still runs to its end on the pool and its result is dropped, so fn
// must own everything it uses (no descriptor the caller may close and reuse).
template <class T, class Fn>
asio::awaitable<std::optional<T>> AwaitOffThread(asio::thread_pool& pool, Fn fn, Deadline deadline) {
  asio::any_io_executor home = co_await asio::this_coro::executor;
  auto result = std::make_shared<OffThreadResult<T>>(home);
  result->wake.expires_at(deadline.at ? *deadline.at : std::chrono::steady_clock::time_point::max());
  asio::post(pool, [result, home, fn = std::move(fn)]() mutable {
    T value = fn();
    asio::post(home, [result, value = std::move(value)]() mutable {
      result->value = std::move(value);
      result->wake.cancel();
    });
  });
  co_await result->wake.async_wait(kNoThrow);
  co_return std::move(result->value);
}

}  // namespace veltrane
