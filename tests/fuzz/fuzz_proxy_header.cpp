// The PROXY header reader on any bytes: it never reads past them, a header it takes is no longer
// than the bound, and more bytes never turn a finished header into another one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tunnel/proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using veltrane::ProxyParse;
  std::span<const std::uint8_t> all(data, size);
  for (auto accept : {veltrane::ProxyVersion::V1, veltrane::ProxyVersion::V2, veltrane::ProxyVersion::Any}) {
    ProxyParse p = veltrane::ParseProxyHeader(all, accept);
    if (p.state == ProxyParse::State::NeedMore && size >= veltrane::kProxyHeaderMax) std::abort();
    if (p.state != ProxyParse::State::Done) continue;
    if (p.length == 0 || p.length > size || p.length > veltrane::kProxyHeaderMax) std::abort();
    // The header alone reads the same: nothing after it was looked at.
    ProxyParse alone = veltrane::ParseProxyHeader(all.first(p.length), accept);
    if (alone.state != ProxyParse::State::Done || alone.length != p.length || !(alone.address == p.address)) std::abort();
    // Written again, the address reads back unchanged in both versions.
    std::string v1 = veltrane::WriteProxyV1(p.address);
    std::string v2 = veltrane::WriteProxyV2(p.address, nullptr);
    for (const std::string& h : {v1, v2}) {
      std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(h.data()), h.size());
      ProxyParse again = veltrane::ParseProxyHeader(b, veltrane::ProxyVersion::Any);
      if (again.state != ProxyParse::State::Done || again.length != h.size() || !(again.address == p.address)) std::abort();
    }
  }
  return 0;
}
