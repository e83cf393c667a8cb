// The relay's view of a connection, and the plain TCP stream.
//
// A stream used by the relay lives on one worker thread and offers:
//   // what to wait for before the next readSome (reading) or writeSome may make progress:
//   // the socket and the kind of wait; a failed stream returns its failure instead
//   std::error_code waitTarget(bool reading, asio::ip::tcp::socket*& socket, asio::socket_base::wait_type& type);
//   std::size_t readSome(char* buf, std::size_t n, std::error_code& ec);         // never blocks;
//   std::size_t writeSome(const char* buf, std::size_t n, std::error_code& ec);  // would_block: wait
//   bool drained();          // the last readSome left the socket empty: wait before reading
//   bool full();             // the last writeSome found no room for all it was given
//   bool unsent();           // bytes writeSome took still wait for room on the socket:
//   void flush(std::error_code& ec);  // sends them, would_block: wait as for a write
//   void shutdownWrite(std::error_code& ec);  // ends writing, reading goes on; would_block: wait
//                                             // as for a write and call again
//   bool pending();          // bytes already taken from the socket wait in the stream (a TLS
//                            // stream reads ahead during its handshake): no wait would show them
//   void close() noexcept;   // best effort; wakes a task waiting on the stream
//   void closeAfterEnd() noexcept;  // close at the relay's end by a side's end of stream: a
//                                   // peer that may still send gets a lingering close
//   int fd();                // the socket's descriptor
// readSome reports the end of stream as asio::error::eof. A TLS stream runs its handshake
// inside the first readSome or writeSome and waits for whatever its last call asked for.
#pragma once

#include <asio.hpp>
#include <system_error>

namespace veltrane {

// Closes a connection's socket: what the peer sent and no one read is dropped first (bounded),
// unless readEnded says the socket's end of stream has been read (nothing can follow it), so
// that the close ends the connection with a FIN: closed with unread bytes, the kernel resets
// it instead and throws away what was written but not yet sent. With
// mayLinger (the relay ended with a side's end of stream), where the peer may still send (it
// was sending, or it has not acknowledged all we wrote), the peer gets the FIN after
// everything written, and the socket lingers on its worker, dropping what still comes, until
// the peer ends too or for two seconds at most; then it closes. Waits pending on the socket end
// at once either way.
void CloseConnectionSocket(asio::ip::tcp::socket& socket, bool readEnded, bool mayLinger) noexcept;

class PlainStream {
 public:
  explicit PlainStream(asio::ip::tcp::socket socket);
  PlainStream(PlainStream&&) noexcept = default;
  PlainStream& operator=(PlainStream&&) noexcept = default;

  std::error_code waitTarget(bool reading, asio::ip::tcp::socket*& socket, asio::socket_base::wait_type& type) {
    socket = &socket_;
    type = reading ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    return {};
  }
  std::size_t readSome(char* buf, std::size_t n, std::error_code& ec);
  std::size_t writeSome(const char* buf, std::size_t n, std::error_code& ec);
  // A read that returned less than was asked for found the socket empty.
  bool drained() const noexcept { return drained_; }
  // A send that took less than it was given, or none, found the socket's buffer full.
  bool full() const noexcept { return full_; }
  bool unsent() const noexcept { return false; }  // the kernel takes a send whole or says how much
  void flush(std::error_code& ec) noexcept { ec = {}; }
  // The peer reads the end of stream; what it sends still arrives.
  void shutdownWrite(std::error_code& ec);
  bool pending() const noexcept { return false; }  // the kernel holds whatever there is
  // The relay's splice read the end of stream, which readSome notes itself.
  void endRead() noexcept { ended_ = true; }
  void close() noexcept;
  void closeAfterEnd() noexcept;
  int fd() { return socket_.native_handle(); }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  bool drained_ = false;
  bool full_ = false;
  bool ended_ = false;  // the end of stream has been read
};

}  // namespace veltrane
