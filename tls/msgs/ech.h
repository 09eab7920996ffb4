#pragma once
// Encrypted-ClientHello configurations: the HPKE suites and keys a server
// publishes, as found in its retry configurations and used to seal an inner
// ClientHello.

#include <cstdint>
#include <variant>
#include <vector>

#include "tls/msgs/codec.h"
#include "tls/server_name.h"

namespace zelmio::tls::msgs {

struct HpkeSymmetricCipherSuite {
  HpkeKdf kdf_id{};
  HpkeAead aead_id{};
  bool operator==(const HpkeSymmetricCipherSuite&) const = default;
};

struct HpkeKeyConfig {
  std::uint8_t config_id = 0;
  HpkeKem kem_id{};
  Bytes public_key;
  std::vector<HpkeSymmetricCipherSuite> symmetric_cipher_suites;
  bool operator==(const HpkeKeyConfig&) const = default;
};

struct EchConfigExtension {
  ExtensionType type{};
  Bytes body;
  bool operator==(const EchConfigExtension&) const = default;
};

struct EchConfigContents {
  HpkeKeyConfig key_config;
  std::uint8_t maximum_name_length = 0;
  DnsName public_name;
  std::vector<EchConfigExtension> extensions;
  bool operator==(const EchConfigContents&) const = default;
};

// A configuration of a version we know has parsed contents; any other
// version keeps its contents as they came.
struct EchConfig {
  EchVersion version{};
  std::variant<EchConfigContents, Bytes> contents;
  bool operator==(const EchConfig&) const = default;
};

// 16-bit list, non-empty ("HpkeSymmetricCipherSuites").
[[nodiscard]] Decoded<std::vector<HpkeSymmetricCipherSuite>> hpke_symmetric_cipher_suites_read(ByteReader& r);
void hpke_symmetric_cipher_suites_encode(const std::vector<HpkeSymmetricCipherSuite>& suites, Bytes& out);

[[nodiscard]] Decoded<EchConfig> ech_config_read(ByteReader& r);
void ech_config_encode(const EchConfig& config, Bytes& out);

// A 16-bit list, may be empty: the body of a server's encrypted_client_hello.
[[nodiscard]] Decoded<std::vector<EchConfig>> ech_config_list_read(ByteReader& r);
void ech_config_list_encode(const std::vector<EchConfig>& configs, Bytes& out);

}  // namespace zelmio::tls::msgs
