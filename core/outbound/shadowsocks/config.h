#pragma once
// A Shadowsocks line: its server, method and key material as read from an
// "ss://" link, the derivation of keys from passwords, and the padding-length
// rule of AEAD-2022 requests. Key material is held in containers that wipe it
// when released, and no error text ever carries a password or key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "core/common/address.h"
#include "core/outbound/shadowsocks/method.h"

namespace zelmio::core::outbound::shadowsocks {

enum class ShadowsocksMode : std::uint8_t { TcpOnly = 1, UdpOnly = 2, TcpUdp = 3 };

inline constexpr std::uint16_t kDefaultServerPort = 8388;

struct ShadowsocksServerConfig {
  common::Address address;
  ShadowsocksMethod method;
  // For the AES AEAD-2022 methods with identity keys: the user key text (the
  // last ":"-separated piece); otherwise the whole password.
  base::SecretString password;
  base::SecretBytes key;  // exactly method_key_len(method) bytes
  // Identity keys (iPSKs) in the order the password lists them; shared, never
  // copied, and never null.
  std::shared_ptr<const std::vector<base::SecretBytes>> identity_keys;
  std::optional<std::string> plugin;  // the link's "plugin" value, unparsed
  ShadowsocksMode mode = ShadowsocksMode::TcpUdp;
  // A connect time limit of this line's own; links never set one.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// Reads an "ss://" link in any of its three forms: method and password in the
// user information ("ss://aes-256-gcm:pw@host:port"), the same as URL-safe
// base64 (SIP002), or the whole "method:password@host:port" as base64 in the
// host (legacy). Query keys "plugin" and "model" are read. Errors are short
// texts ("invlid shceme", "miss host", ...) that never repeat the link.
[[nodiscard]] std::expected<ShadowsocksServerConfig, std::string> ss_server_from_url(std::string_view link);

// A configuration with mode tcp_udp and no plugin; splits identity keys off
// the password of the AES AEAD-2022 methods and derives the key.
[[nodiscard]] std::expected<ShadowsocksServerConfig, std::string> ss_server_config_new(common::Address address,
                                                                         std::string_view password,
                                                                         ShadowsocksMethod method);

// AEAD-2022 methods: the password is the standard base64 of exactly key_len
// bytes. Other methods: EVP_BytesToKey with MD5, no salt, one round
// (D1 = MD5(pw), Dn = MD5(Dn-1 || pw)), cut to key_len (0 gives no key).
[[nodiscard]] std::expected<base::SecretBytes, std::string> ss_password_to_key(ShadowsocksMethod method, std::string_view password,
                                                                 std::size_t key_len);

inline constexpr std::size_t kMaxAead2022Padding = 900;

// 0 when a payload goes with the request header; otherwise a uniform value in
// 0..900 from the thread's fast generator.
std::size_t ss2022_padding_length(std::size_t payload_len);

}  // namespace zelmio::core::outbound::shadowsocks
