// The PROXY header on sockets: exact reads of an accepted connection's header, the backend's header.
#include "tunnel/proxy_io.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include "tunnel/deadline.h"
#include "tunnel/error_code.h"
#include "tunnel/dial.h"

namespace veltrane {
namespace {

// Bytes OpenSSL allocated for us (OPENSSL_free is a macro, so no function to point at).
struct OpensslBytesFree {
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};

// How many of the peeked bytes belong to the header: a v1 line up to its LF, a v2 header up to
// its fixed part and then its length; never a byte of the connection's own data.
std::size_t headerBytes(const std::string& got, const std::uint8_t* peeked, std::size_t n) {
  // The header's first byte decides its kind. After the first round that byte is no longer in the
  // socket but at the start of got.
  std::uint8_t first = got.empty() ? peeked[0] : static_cast<std::uint8_t>(got[0]);
  if (first == 'P') {
    const void* lf = std::memchr(peeked, '\n', n);
    return lf == nullptr ? n : static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - peeked) + 1;
  }
  if (first == '\r') {
    // Takes two steps at least, as the length is known only once 16 bytes are in got. If 60 bytes
    // are waiting, the first call returns 16; with 0x00 0x0C in bytes 14 and 15, want becomes 28
    // and the next call returns 12.
    std::size_t want = kProxyV2Fixed;
    if (got.size() >= kProxyV2Fixed) {
      want += (static_cast<std::size_t>(static_cast<std::uint8_t>(got[14])) << 8) | static_cast<std::uint8_t>(got[15]);
    }
    // The caller treats 0 as an error, so its loop cannot spin without taking bytes.
    return want > got.size() ? std::min(n, want - got.size()) : 0;
  }
  return 1;  // no header starts so; one byte is enough to tell
}

// Each round peeks at what has arrived, lets headerBytes count the header's share, consumes just
// that and parses everything gathered so far. The peek is what leaves the connection's own data in
// the socket.
asio::awaitable<Result<ProxyAddress>> readExactHeader(asio::ip::tcp::socket& socket, ProxyVersion accept) {
  std::string got;
  std::array<std::uint8_t, kProxyHeaderMax> buf;
  int fd = socket.native_handle();
  while (got.size() < kProxyHeaderMax) {
    auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
    if (ec) co_return Result<ProxyAddress>{{}, ErrnoError(ec.value())};
    // The loop condition keeps the size above zero, so a result of 0 can only mean that the peer
    // closed. MSG_DONTWAIT keeps a false wake-up from blocking the worker thread.
    ssize_t n = ::recv(fd, buf.data(), kProxyHeaderMax - got.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return Result<ProxyAddress>{{}, ErrnoError(errno)};
    }
    if (n == 0) co_return Result<ProxyAddress>{{}, MakeError("connection closed before its PROXY header ended")};
    std::size_t take = headerBytes(got, buf.data(), static_cast<std::size_t>(n));
    if (take == 0) co_return Result<ProxyAddress>{{}, MakeError("PROXY header longer than its length")};
    // May return less than take; only the r bytes received are appended, and the next round counts
    // on from there.
    ssize_t r = ::recv(fd, buf.data(), take, MSG_DONTWAIT);
    if (r <= 0) co_return Result<ProxyAddress>{{}, r < 0 ? ErrnoError(errno) : MakeError("connection closed")};
    got.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(r));
    ProxyParse p = ParseProxyHeader({reinterpret_cast<const std::uint8_t*>(got.data()), got.size()}, accept);
    if (p.state == ProxyParse::State::Invalid) co_return Result<ProxyAddress>{{}, MakeError(p.error)};
    if (p.state == ProxyParse::State::Done) {
      // A longer got would mean that bytes of the connection's own data had left the socket and
      // would be lost to whoever reads next.
      if (p.length != got.size()) co_return Result<ProxyAddress>{{}, MakeError("PROXY header misread")};
      co_return Result<ProxyAddress>{p.address, {}};
    }
  }
  co_return Result<ProxyAddress>{{}, MakeError("PROXY header too long")};
}

// The byte count, 4 or 16, doubles as the family flag for ProxyAddressOf. The spans point into
// local arrays, which is fine because storeEnd copies from them.
ProxyAddress endsOf(const asio::ip::tcp::endpoint& src, const asio::ip::tcp::endpoint& dst) {
  auto bytesOf = [](const asio::ip::address& a, std::array<std::uint8_t, 16>& out) -> std::size_t {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
      return 4;
    }
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    return 16;
  };
  std::array<std::uint8_t, 16> s{}, d{};
  std::size_t sn = bytesOf(src.address(), s), dn = bytesOf(dst.address(), d);
  return ProxyAddressOf(sn == 16, {s.data(), sn}, src.port(), dn == 16, {d.data(), dn}, dst.port());
}

}  // namespace

asio::awaitable<Result<ProxyAddress>> readProxyHeader(asio::ip::tcp::socket& socket, ProxyVersion accept,
                                                      std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first cancels the other, and index 1 is the timer. After a time-out part of
  // the header may already be consumed, so the socket cannot be read again from the header's
  // start.
  auto first = co_await (readExactHeader(socket, accept) || sleepUntil(until));
  if (first.index() == 1) co_return Result<ProxyAddress>{{}, MakeError("no PROXY header in time")};
  co_return std::get<0>(std::move(first));
}

ProxyAddress SocketEnds(const asio::ip::tcp::socket& socket) {
  std::error_code e1, e2;
  auto peer = socket.remote_endpoint(e1);
  auto local = socket.local_endpoint(e2);
  // remote_endpoint fails, for example, when the peer has already gone. The empty address then
  // makes WriteProxyV1 send "PROXY UNKNOWN".
  if (e1 || e2) return {};
  return endsOf(peer, local);
}

ProxyTlsFacts TlsFactsOf(SSL* ssl) {
  ProxyTlsFacts f;
  // tls stays false here, so WriteProxyV2 adds no TLVs for such facts.
  if (ssl == nullptr) return f;
  f.tls = true;
  f.version = SSL_get_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) f.cipher = SSL_CIPHER_get_name(c);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) f.serverName = name;
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  // The ALPN name has no terminating NUL, so its length must be used.
  if (alpn != nullptr) f.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  X509* peer = SSL_get0_peer_certificate(ssl);  // owned by the connection
  if (peer == nullptr) return f;
  f.clientCert = true;
  // Read only after the check for a certificate, because OpenSSL reports X509_V_OK as well when
  // the peer presented none.
  f.verified = SSL_get_verify_result(ssl) == X509_V_OK;
  X509_NAME* subject = X509_get_subject_name(peer);
  // -1 starts the search at the first entry, so the first CN counts when the subject has several.
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return f;
  unsigned char* utf8 = nullptr;
  // A negative result means the conversion failed, and commonName then stays empty. Otherwise the
  // buffer is ours, and owned frees it even if the assignment throws.
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  std::unique_ptr<unsigned char, OpensslBytesFree> owned(utf8);
  if (n > 0) f.commonName.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  // A failed conversion leaves entries in the thread's OpenSSL error queue, where SSL_get_error
  // could later mistake them for a failure of another TLS call.
  ERR_clear_error();
  return f;
}

std::chrono::steady_clock::time_point ProxyHeaderDeadline(const TCPListen& listen,
                                                          std::chrono::steady_clock::time_point acceptedAt) {
  std::int32_t seconds = listen.HandshakeTimeout.value;
  if (seconds <= 0) return acceptedAt + kProxyHeaderFallback;
  // Widened to 64 bits before multiplying: 5 seconds is already 5,000,000,000 ns, too much for 32
  // bits.
  return acceptedAt + std::chrono::nanoseconds{std::int64_t{seconds} * 1'000'000'000};
}

ProxyVersion ListenProxyVersion(const TCPListen& listen) {
  if (listen.ProxyProtocol == "v1") return ProxyVersion::V1;
  if (listen.ProxyProtocol == "v2") return ProxyVersion::V2;
  return ProxyVersion::Any;
}

std::string BackendPreface(const TCPConnect& connect, const ProxyAddress& ends) {
  if (connect.ProxyProtocol == "v1") return WriteProxyV1(ends);
  // Without TLS facts the v2 header carries only the addresses.
  if (connect.ProxyProtocol == "v2") return WriteProxyV2(ends, nullptr);
  return {};
}

asio::awaitable<Error> writePreface(asio::ip::tcp::socket& socket, const std::string& bytes, Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (bytes.empty()) co_return Error{};
  // No deadline means no timer to race, so the write waits as long as the socket does.
  if (!deadline.at) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
    co_return ec ? CodeError(ec, "send PROXY header", {}) : Error{};
  }
  // bytes is held by reference and must outlive the write. On a time-out the backend may have
  // received part of the header, so the connection cannot be reused for a fresh one.
  auto first = co_await (asio::async_write(socket, asio::buffer(bytes), kNoThrow) || sleepUntil(*deadline.at));
  if (first.index() == 1) co_return CodeError(std::make_error_code(std::errc::timed_out), "send PROXY header", {});
  auto [ec, n] = std::get<0>(first);
  co_return ec ? CodeError(ec, "send PROXY header", {}) : Error{};
}

}  // namespace veltrane
