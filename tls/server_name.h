#pragma once
// The name a TLS client connects to: a DNS name or an IP address.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelmio::tls {

// A syntactically valid DNS name, kept as given (case and one trailing dot
// included): 1 to 253 characters (254 with the trailing dot), labels of 1 to 63
// letters, digits, '-' and '_' that neither start nor end with '-', and a last
// label that is not all digits, so that address literals never pass as names.
class DnsName {
 public:
  static std::optional<DnsName> parse(std::string_view text);
  const std::string& text() const { return text_; }
  bool operator==(const DnsName&) const = default;

 private:
  explicit DnsName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

bool is_valid_dns_name(std::string_view text);

struct IpAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> octets{};  // IPv4 uses the first four

  // Dotted decimal for IPv4, the standard compressed form for IPv6.
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// An address literal: IPv4 dotted decimal (tried for texts shorter than 16
// characters), then IPv6; zone suffixes are not addresses.
std::optional<IpAddress> parse_ip_address(std::string_view text);

struct ServerName {
  std::variant<DnsName, IpAddress> value;

  bool is_dns() const { return std::holds_alternative<DnsName>(value); }
  // The DNS name's text or the address's text form.
  std::string to_string() const;
  bool operator==(const ServerName&) const = default;
};

}  // namespace zelmio::tls
