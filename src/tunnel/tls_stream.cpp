// TLS streams driven directly on the socket's descriptor: OpenSSL's wants become waits
// on the socket, writes size their records (small at first and after idleness), and the
// records of one write leave in one send.
#include "tunnel/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "tunnel/asio_common.h"
#include "tunnel/error_code.h"
#include "tunnel/ready_wait.h"
#include "tunnel/stream.h"
#include "tunnel/tls_context.h"

namespace veltrane {
namespace {

using Clock = std::chrono::steady_clock;

// A record that fits one TCP segment with its TLS overhead, so the first bytes of a
// response arrive in one round trip; after kBoostAfter bytes the stream writes full records.
constexpr std::size_t kSmallRecord = 1400;
constexpr std::uint64_t kBoostAfter = 256 * 1024;
constexpr auto kIdleReset = std::chrono::seconds(1);

enum class Want { Read, Write };

// Notes, on the socket's BIO, whether its last read returned less than OpenSSL asked for:
// the socket was empty then, and only what came since (or an end that came with the last
// bytes, see tunnel/ready_wait.h) may end the wait that follows.
long noteShortRead(BIO* bio, int oper, const char*, std::size_t len, int, long, int ret, std::size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
    bool* shortRead = reinterpret_cast<bool*>(BIO_get_callback_arg(bio));
    *shortRead = ret > 0 && processed != nullptr && *processed < len;
  }
  return ret;
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a vanished peer is a write error, not a signal
#else
constexpr int kSendFlags = 0;
#endif

// Room for the records of the relay's largest block (64 KiB of plaintext in four full records
// and their overhead), so that one block leaves in one send.
constexpr std::size_t kGatherRoom = 80 * 1024;

// One gathering buffer per worker thread: it holds records only during one call into
// OpenSSL, which ends with them sent or moved to the stream's own buffer.
char* workerGather() {
  thread_local std::unique_ptr<char[]> block;
  if (!block) block.reset(new char[kGatherRoom]);
  return block.get();
}

// The socket's write side as OpenSSL sees it: each record written is kept, and a flush (the
// stream's, after every call into OpenSSL, or OpenSSL's own at the end of a handshake flight)
// sends what was kept in one system call. What the socket does not take moves to a buffer of
// the stream's own until it has gone out; a stream that sent everything holds none.
struct Gather {
  int fd = -1;
  char* data = nullptr;  // the worker's block or own; null while empty
  std::unique_ptr<char[]> own;
  std::size_t len = 0, off = 0;

  bool empty() const { return off == len; }

  // Sends what is kept; false with errno set when the socket took less than all of it. After
  // an error other than a full socket the connection is lost and nothing is kept for it.
  bool send() {
    while (off < len) {
      ssize_t n = ::send(fd, data + off, len - off, kSendFlags);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0) errno = EAGAIN;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          int err = errno;  // the caller reports it
          clear();
          errno = err;
        }
        return false;
      }
    }
    clear();
    return true;
  }

  void clear() {
    off = len = 0;
    data = nullptr;
    own.reset();
  }

  // At the end of a call into OpenSSL: what is still kept leaves the worker's block.
  void settle() {
    if (empty() || data != workerGather()) return;
    own.reset(new char[kGatherRoom]);
    std::memcpy(own.get(), data + off, len - off);
    len -= off;
    off = 0;
    data = own.get();
  }
};

int gatherWrite(BIO* bio, const char* buf, std::size_t n, std::size_t* written) {
  auto* g = static_cast<Gather*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (g->len + n > kGatherRoom && !g->send()) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
  if (n > kGatherRoom) {  // more than a record at once, which OpenSSL does not do: sent as it is
    ssize_t put = ::send(g->fd, buf, n, kSendFlags);
    if (put <= 0) {
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
      return 0;
    }
    *written = static_cast<std::size_t>(put);
    return 1;
  }
  if (g->data == nullptr) g->data = workerGather();
  std::memcpy(g->data + g->len, buf, n);
  g->len += n;
  *written = n;
  return 1;
}

long gatherCtrl(BIO* bio, int cmd, long, void*) {
  auto* g = static_cast<Gather*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      BIO_clear_retry_flags(bio);
      if (g->send()) return 1;
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
      return 0;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(g->len - g->off);
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

const BIO_METHOD* gatherMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veltrane gathered send");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, &gatherWrite);
      BIO_meth_set_ctrl(m, &gatherCtrl);
    }
    return m;
  }();
  return method;
}

}  // namespace

struct TlsStream::State {
  explicit State(asio::ip::tcp::socket s) : socket(std::move(s)) {}

  asio::ip::tcp::socket socket;
  // Declared before ssl, so that they outlive it: the context's callbacks point into owner,
  // and the SSL and its socket BIO carry pointers to note and lastReadShort.
  std::shared_ptr<const void> owner;
  std::string note;            // set by our callbacks during the handshake
  bool lastReadShort = false;  // the socket's last read returned less than was asked for
  Gather gather;               // what OpenSSL wrote and the socket has not taken yet
  SslPtr ssl;
  bool handshakeDone = false;
  bool broken = false;  // a fatal error: no close_notify may follow
  std::error_code failure;
  Error error;  // the TLS layer's text for failure
  unsigned long failureCode = 0;  // the TLS layer's first error code behind failure, 0 when none
  Want readWant = Want::Read;
  Want writeWant = Want::Write;
  bool fullRecords = false;
  std::uint64_t sentSinceIdle = 0;
  Clock::time_point lastWrite{};
  std::size_t pendingWrite = 0;  // length of a write OpenSSL asked to retry
  bool drained = false;          // see TlsStream::drained
  bool full = false;             // see TlsStream::full
  bool alertWritten = false;     // our close_notify went to the gathering BIO

  // Records a failure of the last SSL call; returns its code.
  std::error_code fail(int ret, int sslErr) {
    int sysErr = errno;  // before anything else may touch it
    broken = true;
    failureCode = ERR_peek_error();
    std::string verify;
    long v = SSL_get_verify_result(ssl.get());
    if (v != X509_V_OK && v != X509_V_ERR_APPLICATION_VERIFICATION) verify = X509_verify_cert_error_string(v);
    if (!note.empty()) {
      error = MakeError(note);
      ERR_clear_error();
    } else if (sslErr == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      error = (ret == 0 || sysErr == 0) ? MakeError("connection closed by peer") : ErrnoError(sysErr);
    } else {
      error = TakeOpensslError("TLS handshake failed");
      if (!verify.empty()) error.text += " (" + verify + ")";
    }
    // A peer that ended its TCP stream without close_notify closed rather than failed: its
    // own code tells the two apart for those who report how a connection ended.
    bool closedBare = ERR_GET_REASON(failureCode) == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
                      (sslErr == SSL_ERROR_SYSCALL && failureCode == 0 && (ret == 0 || sysErr == 0));
    failure = closedBare ? make_error_code(asio::error::connection_aborted)
                         : std::make_error_code(std::errc::protocol_error);
    return failure;
  }

  // One step of the handshake; false with ec set while it is not done.
  bool stepHandshake(Want& want, std::error_code& ec) {
    if (handshakeDone) return true;
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    gather.settle();
    if (r == 1) {
      handshakeDone = true;
      // The client is authenticated: the relay's reads may take several records at once
      // (the next buffer OpenSSL makes has this size).
      if (SSL_is_server(ssl.get()) == 1) SSL_set_default_read_buffer_len(ssl.get(), kReadBuffer);
      return true;
    }
    int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      want = e == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
      ec = asio::error::would_block;
      return false;
    }
    ec = fail(r, e);
    return false;
  }

  // Sends what OpenSSL wrote and the socket did not take yet; false with ec set (would_block:
  // wait for room) while some of it is still kept.
  bool sendKept(std::error_code& ec) {
    if (gather.empty()) return true;
    if (gather.send()) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      gather.settle();
      writeWant = Want::Write;
      ec = asio::error::would_block;
    } else {
      ec = fail(-1, SSL_ERROR_SYSCALL);
    }
    return false;
  }

  // Before a read or a write: false with ec set when the stream has failed or its handshake
  // is not done yet. One step of the handshake runs here; want starts as fresh and notes
  // what that step waits for.
  bool ready(Want& want, Want fresh, std::error_code& ec) {
    if (failure) {
      ec = failure;
      return false;
    }
    want = fresh;
    return stepHandshake(want, ec);
  }

  // The handshake waits only after OpenSSL's read or write said it would block, so the wait
  // is queued without re-arming the socket.
  asio::awaitable<std::error_code> wait(Want want) {
    return WaitAfterWouldBlock(socket, want == Want::Read ? asio::ip::tcp::socket::wait_read
                                                          : asio::ip::tcp::socket::wait_write);
  }
};

TlsStream::TlsStream() = default;
TlsStream::TlsStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() {
  if (s_) close();
}

TlsStream TlsStream::Server(asio::ip::tcp::socket socket, SSL_CTX* ctx, std::shared_ptr<const void> owner) {
  ERR_clear_error();
  SslPtr ssl(ctx != nullptr ? SSL_new(ctx) : nullptr);
  if (ssl) {
    SSL_set_accept_state(ssl.get());
    // Until the handshake is done, a buffer of one record (OpenSSL's least) is all a client
    // can make this side hold.
    SSL_set_default_read_buffer_len(ssl.get(), 0);
  }
  return FromPreparedSsl(std::move(socket), std::move(ssl), std::move(owner));
}

TlsStream TlsStream::FromPreparedSsl(asio::ip::tcp::socket socket, SslPtr ssl, std::shared_ptr<const void> owner) {
  auto s = std::make_unique<State>(std::move(socket));
  s->owner = std::move(owner);
  s->ssl = std::move(ssl);
  std::error_code ec;
  // A socket Asio has waited on is non-blocking already: no second call for it.
  if (!s->socket.native_non_blocking()) s->socket.native_non_blocking(true, ec);
  // Reads go straight to the socket; writes through the gathering BIO.
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
  if (s->ssl && !ec) {
    ERR_clear_error();
    rbio = BIO_new_socket(s->socket.native_handle(), BIO_NOCLOSE);
    wbio = gatherMethod() != nullptr ? BIO_new(gatherMethod()) : nullptr;
    if (rbio != nullptr && wbio != nullptr) {
      s->gather.fd = s->socket.native_handle();
      BIO_set_data(wbio, &s->gather);
      BIO_set_init(wbio, 1);
      SSL_set_bio(s->ssl.get(), rbio, wbio);  // the SSL owns both from here
    } else {
      BIO_free(rbio);
      BIO_free(wbio);
      rbio = nullptr;
    }
  }
  if (!s->ssl || ec || rbio == nullptr) {
    s->broken = true;
    s->failure = ec ? ec : std::make_error_code(std::errc::protocol_error);
    s->error = ec ? CodeError(ec, {}, {}) : TakeOpensslError();
    return TlsStream(std::move(s));
  }
  BIO_set_callback_arg(rbio, reinterpret_cast<char*>(&s->lastReadShort));
  BIO_set_callback_ex(rbio, &noteShortRead);
  if (SSL_is_server(s->ssl.get()) == 0) SSL_set_connect_state(s->ssl.get());
  SetFailureNote(s->ssl.get(), &s->note);
  s->fullRecords = FullRecords(SSL_get_SSL_CTX(s->ssl.get()));
  return TlsStream(std::move(s));
}

asio::awaitable<Error> TlsStream::handshake() {
  if (!s_) co_return MakeError("no connection");
  // Bounded by the peer: every round either progresses, fails, or waits for the socket.
  for (;;) {
    if (s_->failure) co_return s_->error;
    std::error_code ec;
    Want want = Want::Read;
    if (s_->stepHandshake(want, ec)) co_return Error{};
    if (ec != asio::error::would_block) co_return s_->error;
    if (auto wec = co_await s_->wait(want)) co_return CodeError(wec, {}, {});
  }
}

std::error_code TlsStream::waitTarget(bool reading, asio::ip::tcp::socket*& socket,
                                      asio::socket_base::wait_type& type) {
  if (!s_) return asio::error::bad_descriptor;
  if (s_->failure) return s_->failure;
  socket = &s_->socket;
  type = (reading ? s_->readWant : s_->writeWant) == Want::Read ? asio::socket_base::wait_read
                                                                 : asio::socket_base::wait_write;
  return {};
}

std::size_t TlsStream::readSome(char* buf, std::size_t n, std::error_code& ec) {
  ec.clear();
  if (!s_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  s_->drained = false;
  if (!s_->ready(s_->readWant, Want::Read, ec)) return 0;
  // Takes every whole record already read ahead, so that the other side gets one large
  // write instead of one per record.
  std::size_t total = 0;
  while (total < n) {
    ERR_clear_error();
    std::size_t got = 0;
    int r = SSL_read_ex(s_->ssl.get(), buf + total, n - total, &got);
    if (r == 1) {
      total += got;
      if (SSL_has_pending(s_->ssl.get()) != 1) {
        s_->drained = s_->lastReadShort;
        break;
      }
      continue;
    }
    int e = SSL_get_error(s_->ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      s_->readWant = e == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
      if (total == 0) ec = asio::error::would_block;
      s_->drained = e == SSL_ERROR_WANT_READ;
      break;
    }
    if (total > 0) break;  // the bytes first; the next call meets the same end again
    if (e == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;  // the peer's close_notify
    } else {
      ec = s_->fail(r, e);
    }
    break;
  }
  // A read may have answered the peer (a key update): that goes out now if it can.
  if (!s_->gather.empty() && !s_->gather.send()) s_->gather.settle();
  return total;
}

std::size_t TlsStream::writeSome(const char* buf, std::size_t n, std::error_code& ec) {
  ec.clear();
  if (!s_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  s_->full = false;
  if (!s_->ready(s_->writeWant, Want::Write, ec) || !s_->sendKept(ec)) {
    s_->full = ec == asio::error::would_block;
    return 0;
  }
  // One record per SSL_write (partial writes), each kept by the gathering BIO: go on until
  // all is taken or the BIO has no more room, then send the records together.
  std::size_t total = 0;
  while (total < n) {
    std::size_t left = n - total;
    std::size_t len = left;
    Clock::time_point now{};
    if (!s_->fullRecords) {
      now = Clock::now();
      if (now - s_->lastWrite > kIdleReset) s_->sentSinceIdle = 0;
      if (s_->sentSinceIdle < kBoostAfter) len = std::min(left, kSmallRecord);
    }
    // A retried write must offer at least what the refused one offered.
    len = std::min(left, std::max(len, s_->pendingWrite));
    ERR_clear_error();
    std::size_t written = 0;
    int r = SSL_write_ex(s_->ssl.get(), buf + total, len, &written);
    if (r == 1) {
      s_->pendingWrite = 0;
      s_->sentSinceIdle += written;
      s_->lastWrite = now;
      total += written;
      continue;
    }
    int e = SSL_get_error(s_->ssl.get(), r);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      s_->pendingWrite = len;
      s_->writeWant = e == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
      s_->full = true;
      if (total == 0) ec = asio::error::would_block;
      break;
    }
    if (total == 0) ec = s_->fail(r, e);
    break;
  }
  std::error_code sent;
  if (!s_->full && !s_->sendKept(sent)) {
    s_->full = true;  // the records taken wait for room: see unsent()
    if (total == 0 && !ec) ec = sent;
  }
  return total;
}

void TlsStream::shutdownWrite(std::error_code& ec) {
  ec.clear();
  if (!s_) {
    ec = asio::error::bad_descriptor;
    return;
  }
  if (!s_->ready(s_->writeWant, Want::Write, ec)) return;
  // A first call queues the alert and may find no room for it; a later one only sends what
  // is queued. Once OpenSSL has written it no further call is made: that one would read, and
  // throw away, what the peer still sends.
  if (!s_->alertWritten) {
    ERR_clear_error();
    int r = SSL_shutdown(s_->ssl.get());
    if (r < 0) {
      int e = SSL_get_error(s_->ssl.get(), r);
      s_->gather.settle();
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        s_->writeWant = e == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
        ec = asio::error::would_block;
        return;
      }
      ec = s_->fail(r, e);
      return;
    }
    s_->alertWritten = true;
  }
  if (!s_->sendKept(ec)) return;
  std::error_code ignored;  // the alert is out; the socket's own end follows it
  s_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TlsStream::close() noexcept { closeWith(false); }
void TlsStream::closeAfterEnd() noexcept { closeWith(true); }

void TlsStream::closeWith(bool mayLinger) noexcept {
  if (!s_) return;
  if (s_->ssl && s_->handshakeDone && !s_->broken && s_->socket.is_open() &&
      (SSL_get_shutdown(s_->ssl.get()) & SSL_SENT_SHUTDOWN) == 0) {
    // Sends our close_notify and returns without waiting for the peer's.
    ERR_clear_error();
    SSL_shutdown(s_->ssl.get());
    ERR_clear_error();
  }
  // Whatever is still kept gets one try: the socket closes next.
  if (s_->socket.is_open() && !s_->gather.empty()) s_->gather.send();
  s_->gather.clear();
  s_->broken = true;
  if (!s_->failure) s_->failure = asio::error::operation_aborted;
  // The peer's close_notify ends what it may send, and the socket's own end of stream is the
  // end of everything: after either, nothing is left to drop before the close.
  BIO* rbio = s_->ssl ? SSL_get_rbio(s_->ssl.get()) : nullptr;
  bool readEnded = rbio != nullptr &&
                   ((SSL_get_shutdown(s_->ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0 || BIO_eof(rbio) == 1);
  CloseConnectionSocket(s_->socket, readEnded, mayLinger);
}

bool TlsStream::drained() const noexcept { return s_ && s_->drained; }

bool TlsStream::full() const noexcept { return s_ && s_->full; }

bool TlsStream::unsent() const noexcept { return s_ && !s_->gather.empty(); }

void TlsStream::flush(std::error_code& ec) {
  ec.clear();
  if (!s_) {
    ec = asio::error::bad_descriptor;
  } else if (s_->failure) {
    ec = s_->failure;
  } else {
    s_->sendKept(ec);
  }
}

bool TlsStream::pending() const noexcept { return s_ && s_->ssl && !s_->failure && SSL_has_pending(s_->ssl.get()) == 1; }

int TlsStream::fd() const { return s_ ? s_->socket.native_handle() : -1; }

unsigned long TlsStream::failureCode() const noexcept { return s_ ? s_->failureCode : 0; }

SSL* TlsStream::ssl() const { return s_ ? s_->ssl.get() : nullptr; }

}  // namespace veltrane
