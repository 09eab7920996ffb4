#pragma once
// The Shadowsocks method table: one byte per method, numbered by the position
// of its standard name, with the key, salt and IV lengths every codec uses.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelmio::core::outbound::shadowsocks {

enum class ShadowsocksMethod : std::uint8_t {
  None = 0,
  Table = 1,
  Rc4Md5 = 2,
  Aes128Ctr = 3,
  Aes192Ctr = 4,
  Aes256Ctr = 5,
  Aes128Cfb1 = 6,
  Aes128Cfb8 = 7,
  Aes128Cfb = 8,
  Aes192Cfb1 = 9,
  Aes192Cfb8 = 10,
  Aes192Cfb = 11,
  Aes256Cfb1 = 12,
  Aes256Cfb8 = 13,
  Aes256Cfb = 14,
  Aes128Ofb = 15,
  Aes192Ofb = 16,
  Aes256Ofb = 17,
  Camellia128Ctr = 18,
  Camellia192Ctr = 19,
  Camellia256Ctr = 20,
  Camellia128Cfb1 = 21,
  Camellia128Cfb8 = 22,
  Camellia128Cfb = 23,
  Camellia192Cfb1 = 24,
  Camellia192Cfb8 = 25,
  Camellia192Cfb = 26,
  Camellia256Cfb1 = 27,
  Camellia256Cfb8 = 28,
  Camellia256Cfb = 29,
  Camellia128Ofb = 30,
  Camellia192Ofb = 31,
  Camellia256Ofb = 32,
  Rc4 = 33,
  Chacha20Ietf = 34,
  Aes128Gcm = 35,
  Aes256Gcm = 36,
  Chacha20IetfPoly1305 = 37,
  Blake3Aes128Gcm2022 = 38,
  Blake3Aes256Gcm2022 = 39,
  Blake3Chacha20Poly13052022 = 40,
  Blake3Chacha8Poly13052022 = 41,
};

inline constexpr int kMethodCount = 42;

enum class MethodFamily : std::uint8_t { None, Stream, Aead, Aead2022 };

struct MethodFacts {
  std::string_view name;  // the standard name
  MethodFamily family;
  std::uint8_t key_len;
  std::uint8_t iv_or_salt_len;  // IV for stream methods, salt for AEAD ones
};

const MethodFacts& method_facts(ShadowsocksMethod m);
inline MethodFamily method_family(ShadowsocksMethod m) { return method_facts(m).family; }
inline std::size_t method_key_len(ShadowsocksMethod m) { return method_facts(m).key_len; }
inline std::size_t method_salt_len(ShadowsocksMethod m) { return method_facts(m).iv_or_salt_len; }
inline std::size_t method_iv_len(ShadowsocksMethod m) { return method_facts(m).iv_or_salt_len; }
inline constexpr std::size_t kAeadTagLen = 16;
inline bool is_aead(ShadowsocksMethod m) {
  auto f = method_family(m);
  return f == MethodFamily::Aead || f == MethodFamily::Aead2022;
}
inline bool is_aead2022(ShadowsocksMethod m) { return method_family(m) == MethodFamily::Aead2022; }
// Only the two AES AEAD-2022 methods carry identity headers.
inline bool supports_identity_keys(ShadowsocksMethod m) {
  return m == ShadowsocksMethod::Blake3Aes128Gcm2022 || m == ShadowsocksMethod::Blake3Aes256Gcm2022;
}

// Looks a name up after lower-casing it, alternative names included.
std::optional<ShadowsocksMethod> ss_method_from_name(std::string_view name);

}  // namespace zelmio::core::outbound::shadowsocks
