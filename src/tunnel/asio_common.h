// Shared Asio completion tokens.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <exception>

// g++ 12 misreads Asio's recycling frame allocator in coroutines as a new/delete mismatch
// (aligned_alloc paired with its own operator delete), in some builds only.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace veltrane {

// Network operations report their failures as codes, never as exceptions.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// An exception escaping a spawned task is a fault: it leaves io_context::run() so that the
// worker reports it and ends the process instead of losing the task silently.
inline constexpr auto kRethrow = [](std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
};

}  // namespace veltrane
