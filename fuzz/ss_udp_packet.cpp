// Fuzzes the Shadowsocks UDP decoder with packets from a server: raw bytes
// (which rarely pass a tag), or a packet the harness seals itself around a
// body taken from the input, so that type bytes, timestamps, padding lengths
// and addresses of any shape reach the parser behind the tag.
//
// Input: byte 0 picks the method, byte 1 the mode (even: raw, odd: sealed;
// for AEAD-2022 the second byte's high bits also give the timestamp offset);
// the rest is the packet or, sealed, its plain body.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/outbound/shadowsocks/udprelay.h"

namespace ss = zelmio::core::outbound::shadowsocks;
using zelmio::base::Bytes;
using zelmio::base::ByteView;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr ss::ShadowsocksMethod kMethods[] = {
    ss::ShadowsocksMethod::None,         ss::ShadowsocksMethod::Table,
    ss::ShadowsocksMethod::Aes128Cfb,    ss::ShadowsocksMethod::Chacha20Ietf,
    ss::ShadowsocksMethod::Aes128Gcm,    ss::ShadowsocksMethod::Chacha20IetfPoly1305,
    ss::ShadowsocksMethod::Blake3Aes128Gcm2022, ss::ShadowsocksMethod::Blake3Chacha8Poly13052022,
};

ss::SsUdpSession session(ss::ShadowsocksMethod m) {
  auto c = ss::ss_server_config_new(zelmio::core::common::SocketAddrV4{{127, 0, 0, 1}, 1},
                                    ss::is_aead2022(m) ? (m == ss::ShadowsocksMethod::Blake3Aes128Gcm2022
                                                              ? "AAECAwQFBgcICQoLDA0ODw=="
                                                              : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")
                                                       : "fuzz",
                                    m);
  if (!c) std::abort();
  return ss::ss_udp_client_session_new(*c);
}

void append_be64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes seal(ss::SsUdpSession& s, std::int8_t skew, ByteView body) {
  Bytes out;
  switch (ss::method_family(s.method)) {
    case ss::MethodFamily::Aead: {
      out.assign(ss::method_salt_len(s.method), 0x5A);
      auto c = ss::AeadCipher::for_salt(s.method, zelmio::base::view(*s.key), out);
      if (!c) std::abort();
      std::size_t at = out.size();
      out.insert(out.end(), body.begin(), body.end());
      out.resize(out.size() + 16);
      (void)c->seal_next(std::span(out).subspan(at));
      return out;
    }
    case ss::MethodFamily::Aead2022: {
      const bool xchacha = s.method == ss::ShadowsocksMethod::Blake3Chacha8Poly13052022;
      if (xchacha) out.assign(24, 0x33);
      std::size_t header = out.size();
      append_be64(out, 0x0102030405060708ull);
      append_be64(out, 9);
      std::size_t at = out.size();
      // The body's timestamp field, when it has one, is near our clock.
      Bytes plain(body.begin(), body.end());
      if (plain.size() >= 9) {
        auto ts = kNow + static_cast<std::uint64_t>(static_cast<std::int64_t>(skew));
        for (int i = 0; i < 8; ++i) plain[1 + i] = static_cast<std::uint8_t>(ts >> (56 - 8 * i));
      }
      out.insert(out.end(), plain.begin(), plain.end());
      out.resize(out.size() + 16);
      auto c = ss::AeadCipher::for_udp_session(s.method, zelmio::base::view(*s.key), xchacha ? 0 : 0x0102030405060708ull);
      if (!c) std::abort();
      if (xchacha) {
        Bytes nonce(out.begin(), out.begin() + 24);
        (void)c->seal(nonce, std::span(out).subspan(header));
      } else {
        Bytes nonce(out.begin() + 4, out.begin() + 16);
        (void)c->seal(nonce, std::span(out).subspan(at));
        (void)ss::ss2022_encrypt_separate_header(zelmio::base::view(*s.key), std::span(out).first<16>());
      }
      return out;
    }
    default: return Bytes(body.begin(), body.end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto method = kMethods[data[0] % std::size(kMethods)];
  auto s = session(method);
  ByteView body(data + 2, size - 2);
  Bytes packet = (data[1] & 1) ? seal(s, static_cast<std::int8_t>(data[1]) >> 1, body) : Bytes(body.begin(), body.end());
  std::size_t len = packet.size();
  auto r = ss::ss_decrypt_udp_packet(s, packet, len, kNow);
  if (r) {
    if (r->payload_len > len) std::abort();
    if (r->control.has_value() != ss::is_aead2022(method)) std::abort();
  } else if (r.error().display().empty()) {
    std::abort();
  }
  return 0;
}
