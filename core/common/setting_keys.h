#pragma once
// Every key the service reads from its settings file, with its default, in
// one table: the service's own start-up keys (read once into
// service::ServiceSettings) and the keys the engine's modules read where
// they use them. README's settings table lists the same keys.

#include <cstdint>
#include <string_view>

namespace zelmio::core::common {

// Standard base64 of the 32-byte payload key; no default (the service does
// not start without it).
inline constexpr std::string_view kPayloadKeySetting = "payload_key";

// The control pipe's path.
inline constexpr std::string_view kPipePathSetting = "pipe_path";
#ifdef _WIN32
inline constexpr std::string_view kDefaultPipePath = "\\\\.\\pipe\\zelmio_service_pipe";
#else
inline constexpr std::string_view kDefaultPipePath = "/run/zelmio/zelmio_service_pipe";
#endif

// Tests only: a factor in (0, 1] applied to every engine period and limit,
// and single limits (milliseconds, > 0) that override their scaled value.
inline constexpr std::string_view kTestTimeScaleSetting = "test_time_scale";
inline constexpr std::string_view kConnectLimitSetting = "connect_limit_ms";
inline constexpr std::string_view kHandshakeLimitSetting = "handshake_limit_ms";
inline constexpr std::string_view kHalfClosedLimitSetting = "half_closed_limit_ms";

// The plain resolvers when the configuration names none.
inline constexpr std::string_view kLocalDnsDirectSetting = "local_dns_direct";
inline constexpr std::string_view kDefaultLocalDnsDirect = "223.5.5.5:53";
inline constexpr std::string_view kLocalDnsProxySetting = "local_dns_proxy";
inline constexpr std::string_view kDefaultLocalDnsProxy = "8.8.8.8:53";

// The two words an upstream text may use for a public resolver service: the
// plain one stands for `local_dns_direct`, the TLS one for the DNS-over-TLS
// endpoint of the last key.
inline constexpr std::string_view kDnsAliasPlainSetting = "dns_alias_plain";
inline constexpr std::string_view kDefaultDnsAliasPlain = "alidns";
inline constexpr std::string_view kDnsAliasTlsSetting = "dns_alias_tls";
inline constexpr std::string_view kDefaultDnsAliasTls = "alidns_tls";
inline constexpr std::string_view kDnsAliasTlsEndpointSetting = "dns_alias_tls_endpoint";
inline constexpr std::string_view kDefaultDnsAliasTlsEndpoint = "dot://223.5.5.5:853#dns.alidns.com";

// The latency test's check host (it answers /success.txt over plain HTTP),
// and its port (tests only; 80 otherwise).
inline constexpr std::string_view kPingHostSetting = "ping_check_host";
inline constexpr std::string_view kDefaultPingHost = "www.msftconnecttest.com";
inline constexpr std::string_view kPingPortSetting = "ping_check_port";
inline constexpr std::uint16_t kDefaultPingPort = 80;

// The DNS upstreams' credentials: scrambled PEM texts (each byte XOR the
// mask, then standard base64), and the mask (0..255).
inline constexpr std::string_view kClientKeySetting = "dns_client_key";
inline constexpr std::string_view kClientChainSetting = "dns_client_chain";
inline constexpr std::string_view kExtraRootsSetting = "dns_extra_roots";
inline constexpr std::string_view kPemMaskSetting = "dns_credential_mask";
inline constexpr std::uint8_t kDefaultPemMask = 0x5a;

// A PEM file of CA certificates that the TLS-based lines trust beside the
// built-in anchors: a private CA, as tests and own deployments use.
inline constexpr std::string_view kLineExtraRootsFileSetting = "line_extra_roots_file";

}  // namespace zelmio::core::common
