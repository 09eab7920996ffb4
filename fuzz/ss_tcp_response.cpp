// Fuzzes the Shadowsocks TCP client's reader with a server's response: raw
// bytes (which rarely pass a tag), or a response the harness seals itself
// from the input's chunk lengths and payloads, so that lengths out of range,
// empty chunks, wrong header fields and cuts anywhere are reached.
//
// Input: byte 0 picks the method, byte 1 the transport's read size, byte 2
// the mode (even: raw, odd: sealed); then the body. Sealed body: for
// AEAD-2022 first a type byte and a signed timestamp offset byte; then
// records of a 2-byte length and up to that many payload bytes (fewer when
// the input ends, which cuts the response there).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/byte_order.h"
#include "core/outbound/shadowsocks/tcprelay/crypto_io.h"

namespace ss = zelmio::core::outbound::shadowsocks;
namespace tr = zelmio::core::outbound::shadowsocks::tcprelay;
using zelmio::base::Bytes;
using zelmio::base::ByteView;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr ss::ShadowsocksMethod kMethods[] = {
    ss::ShadowsocksMethod::None,      ss::ShadowsocksMethod::Aes128Ctr,
    ss::ShadowsocksMethod::Table,     ss::ShadowsocksMethod::Aes128Gcm,
    ss::ShadowsocksMethod::Chacha20IetfPoly1305, ss::ShadowsocksMethod::Blake3Aes128Gcm2022,
    ss::ShadowsocksMethod::Blake3Chacha8Poly13052022,
};

Bytes seal_response(ss::ShadowsocksMethod method, ByteView key, ByteView request_salt, ByteView body) {
  std::size_t salt_len = ss::method_salt_len(method);
  Bytes salt(salt_len, 0x5A);
  auto cipher = ss::AeadCipher::for_salt(method, key, salt);
  if (!cipher) std::abort();
  Bytes out = salt;
  std::size_t pos = 0;
  auto take_len = [&]() -> std::size_t {
    if (body.size() - pos < 2) return SIZE_MAX;
    std::size_t len = static_cast<std::size_t>(body[pos]) << 8 | body[pos + 1];
    pos += 2;
    return len;
  };
  auto append_payload = [&](std::size_t len) {
    std::size_t n = std::min(len, body.size() - pos);
    std::size_t at = out.size();
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(pos),
               body.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    out.resize(out.size() + 16);
    (void)cipher->seal_next(std::span(out).subspan(at));
    if (n < len) out.resize(at + n);  // the input ended: cut the response here
    return n == len;
  };
  if (ss::is_aead2022(method)) {
    if (body.size() < 2) return out;
    std::uint8_t type = body[0];
    auto ts = kNow + static_cast<std::uint64_t>(static_cast<std::int8_t>(body[1]));
    pos = 2;
    std::size_t first = take_len();
    if (first == SIZE_MAX) return out;
    std::size_t at = out.size();
    out.push_back(type);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
    out.insert(out.end(), request_salt.begin(), request_salt.end());
    zelmio::base::append_be16(out, first);
    out.resize(out.size() + 16);
    (void)cipher->seal_next(std::span(out).subspan(at));
    if (!append_payload(first)) return out;
  }
  for (;;) {
    std::size_t len = take_len();
    if (len == SIZE_MAX) return out;
    std::size_t at = out.size();
    zelmio::base::append_be16(out, len);
    out.resize(out.size() + 16);
    (void)cipher->seal_next(std::span(out).subspan(at));
    if (!append_payload(len)) return out;
  }
}

// The server configuration of each method, with its derived key, made once:
// key derivation is not what is fuzzed here, and per input it cost more than
// the whole response.
const ss::ShadowsocksServerConfig& config_for(std::size_t index) {
  static const auto configs = [] {
    std::vector<ss::ShadowsocksServerConfig> all;
    for (auto method : kMethods) {
      std::string password = ss::is_aead2022(method)
                                 ? zelmio::base::base64_encode(Bytes(ss::method_key_len(method), 0x11))
                                 : "fuzz";
      auto config = ss::ss_server_config_new(zelmio::core::common::DomainName{"s", 1}, password, method);
      if (!config) std::abort();
      all.push_back(std::move(*config));
    }
    return all;
  }();
  return configs[index];
}

const tr::ShadowsocksTimings& fixed_clock() {
  static const auto timings = [] {
    tr::ShadowsocksTimings t;
    t.clock = []() -> std::optional<std::uint64_t> { return kNow; };
    return t;
  }();
  return timings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::size_t index = data[0] % std::size(kMethods);
  auto method = kMethods[index];
  std::size_t piece = 1 + data[1] * 37u;
  bool sealed = (data[2] & 1) != 0;
  ByteView body(data + 3, size - 3);

  const auto& config = config_for(index);
  auto codec = tr::ShadowsocksClientCodec::create(config, zelmio::core::common::DomainName{"t", 2}, fixed_clock());
  if (!codec) std::abort();

  Bytes wire = sealed && ss::is_aead(method)
                   ? seal_response(method, zelmio::base::view(config.key), codec->sent_salt(), body)
                   : Bytes(body.begin(), body.end());

  ByteView rest = wire;
  std::size_t delivered = 0;
  Bytes out(1 + data[1] % 64);
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto taken = codec->take(out);
    if (!taken) return 0;
    if (std::size_t n = *taken; n > 0) {
      if (n > out.size()) std::abort();
      delivered += n;
      if (!codec->verify_salt_echo()) return 0;
      continue;
    }
    if (codec->reads_direct()) {
      Bytes plain(rest.begin(), rest.end());
      (void)codec->decrypt_in_place(plain);
      delivered += plain.size();
      break;
    }
    auto space = codec->read_space();
    if (space.empty()) std::abort();  // nothing to take and nothing to read
    std::size_t n = std::min({space.size(), piece, rest.size()});
    if (n == 0) {
      (void)codec->finish();
      break;
    }
    std::copy_n(rest.begin(), n, space.begin());
    rest = rest.subspan(n);
    if (!codec->commit(n)) return 0;
  }
  // Plaintext never outgrows what came in.
  if (delivered > wire.size()) std::abort();
  return 0;
}
