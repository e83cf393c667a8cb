// A TLS connection on a socket's descriptor, offering the relay's stream operations.
#pragma once

#include <asio.hpp>
#include <memory>
#include <system_error>

#include "base/error.h"
#include "base/openssl_handles.h"

namespace veltrane {

class TlsStream {
 public:
  // A server stream whose one handshake runs inside its first read or write. owner keeps
  // alive what the context's callbacks point to.
  static TlsStream Server(asio::ip::tcp::socket socket, SSL_CTX* ctx, std::shared_ptr<const void> owner = {});
  // A stream on an SSL prepared by the caller: a client (the caller runs handshake() before
  // relaying), or a server that Server has set up. owner as for Server.
  static TlsStream FromPreparedSsl(asio::ip::tcp::socket socket, SslPtr ssl, std::shared_ptr<const void> owner = {});

  TlsStream();  // an empty stream, only to be assigned to
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  // Completes the handshake; the error carries the TLS layer's text.
  asio::awaitable<Error> handshake();
  // What to wait for before the next read (reading) or write: the socket and what OpenSSL's
  // last read or write asked for; a failed stream returns its failure.
  std::error_code waitTarget(bool reading, asio::ip::tcp::socket*& socket, asio::socket_base::wait_type& type);
  std::size_t readSome(char* buf, std::size_t n, std::error_code& ec);
  std::size_t writeSome(const char* buf, std::size_t n, std::error_code& ec);
  // The last readSome took every record OpenSSL held and its last read from the socket
  // returned less than it asked for: another read now would only say it would block.
  bool drained() const noexcept;
  // The last writeSome stopped because OpenSSL's write or read would block: a wait for what
  // waitTarget(false) says follows.
  bool full() const noexcept;
  // Records that writeSome took and the socket has not: flush sends them once waitTarget(false)
  // says there is room (would_block: not yet); nothing else is written before them.
  bool unsent() const noexcept;
  void flush(std::error_code& ec);
  // Ends writing with close_notify and then the socket's write side; reading goes on until the
  // peer's close_notify. would_block: the handshake or the alert waits for what waitTarget(false)
  // says, then call again.
  void shutdownWrite(std::error_code& ec);
  // Bytes read from the socket and not yet taken by readSome, as after a handshake that
  // read the peer's first records with its last flight: no wait on the socket would show them.
  bool pending() const noexcept;
  void close() noexcept;  // close_notify without waiting for the peer's, then close
  void closeAfterEnd() noexcept;  // the same, the socket's close as CloseConnectionSocket's lingering one
  int fd() const;
  SSL* ssl() const;  // null for an empty stream
  // The TLS layer's first error code behind the stream's failure; 0 when none (the socket failed).
  unsigned long failureCode() const noexcept;

 private:
  struct State;
  explicit TlsStream(std::unique_ptr<State> s);
  void closeWith(bool mayLinger) noexcept;
  std::unique_ptr<State> s_;
};

}  // namespace veltrane
