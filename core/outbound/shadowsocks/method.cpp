/*
 * Keeps one table of facts per method and translates both ways between enumerators and names. The
 * enumerator's numeric value is the row index in both directions, so table and enumeration must
 * stay in step. Name lookup folds case first, then tries the aliases, and scans the table last.
 */
#include "core/outbound/shadowsocks/method.h"

#include <array>
#include <string>

namespace zelmio::core::outbound::shadowsocks {

namespace {

using F = MethodFamily;

// Row order must match the order of the enumerators; a row added or moved here needs the same
// change there. Names are stored in lower case because lookup folds only its input.
constexpr std::array<MethodFacts, kMethodCount> kMethods{{
    {"none", F::None, 0, 0},
    {"table", F::Stream, 0, 0},
    {"rc4-md5", F::Stream, 16, 16},
    {"aes-128-ctr", F::Stream, 16, 16},
    {"aes-192-ctr", F::Stream, 24, 16},
    {"aes-256-ctr", F::Stream, 32, 16},
    {"aes-128-cfb1", F::Stream, 16, 16},
    {"aes-128-cfb8", F::Stream, 16, 16},
    {"aes-128-cfb", F::Stream, 16, 16},
    {"aes-192-cfb1", F::Stream, 24, 16},
    {"aes-192-cfb8", F::Stream, 24, 16},
    {"aes-192-cfb", F::Stream, 24, 16},
    {"aes-256-cfb1", F::Stream, 32, 16},
    {"aes-256-cfb8", F::Stream, 32, 16},
    {"aes-256-cfb", F::Stream, 32, 16},
    {"aes-128-ofb", F::Stream, 16, 16},
    {"aes-192-ofb", F::Stream, 24, 16},
    {"aes-256-ofb", F::Stream, 32, 16},
    {"camellia-128-ctr", F::Stream, 16, 16},
    {"camellia-192-ctr", F::Stream, 24, 16},
    {"camellia-256-ctr", F::Stream, 32, 16},
    {"camellia-128-cfb1", F::Stream, 16, 16},
    {"camellia-128-cfb8", F::Stream, 16, 16},
    {"camellia-128-cfb", F::Stream, 16, 16},
    {"camellia-192-cfb1", F::Stream, 24, 16},
    {"camellia-192-cfb8", F::Stream, 24, 16},
    {"camellia-192-cfb", F::Stream, 24, 16},
    {"camellia-256-cfb1", F::Stream, 32, 16},
    {"camellia-256-cfb8", F::Stream, 32, 16},
    {"camellia-256-cfb", F::Stream, 32, 16},
    {"camellia-128-ofb", F::Stream, 16, 16},
    {"camellia-192-ofb", F::Stream, 24, 16},
    {"camellia-256-ofb", F::Stream, 32, 16},
    {"rc4", F::Stream, 16, 0},
    {"chacha20-ietf", F::Stream, 32, 12},
    {"aes-128-gcm", F::Aead, 16, 16},
    {"aes-256-gcm", F::Aead, 32, 32},
    {"chacha20-ietf-poly1305", F::Aead, 32, 32},
    {"2022-blake3-aes-128-gcm", F::Aead2022, 16, 16},
    {"2022-blake3-aes-256-gcm", F::Aead2022, 32, 32},
    {"2022-blake3-chacha20-poly1305", F::Aead2022, 32, 32},
    {"2022-blake3-chacha8-poly1305", F::Aead2022, 32, 32},
}};

}  // namespace

// The index is not checked, so m must be a real enumerator. The reference stays valid for the
// whole run.
const MethodFacts& method_facts(ShadowsocksMethod m) { return kMethods[static_cast<std::size_t>(m)]; }

std::optional<ShadowsocksMethod> ss_method_from_name(std::string_view name) {
  std::string lower(name);
  // Only ASCII letters are folded, independent of the locale, so "AES-128-GCM" matches and other
  // bytes stay as they are.
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "plain") return ShadowsocksMethod::None;
  // Reachable from links: base64 of ":pw" has an empty method part and selects Table.
  if (lower.empty()) return ShadowsocksMethod::Table;
  // The full-feedback cfb names are also accepted with "128" appended.
  for (auto m : {ShadowsocksMethod::Aes128Cfb, ShadowsocksMethod::Aes192Cfb, ShadowsocksMethod::Aes256Cfb,
                 ShadowsocksMethod::Camellia128Cfb, ShadowsocksMethod::Camellia192Cfb,
                 ShadowsocksMethod::Camellia256Cfb}) {
    // "aes-128-cfb128" gives Aes128Cfb, while "aes-128-cfb1" and "aes-128-cfb8" are rows of their
    // own.
    if (lower == std::string(method_facts(m).name) + "128") return m;
  }
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i].name == lower) return static_cast<ShadowsocksMethod>(i);
  }
  return std::nullopt;
}

}  // namespace zelmio::core::outbound::shadowsocks
