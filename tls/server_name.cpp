/*
 * Turns text into the DNS names and address values a client connects to, and turns those values
 * back into text. DnsName::parse lets is_valid_dns_name decide and keeps the accepted text
 * unchanged, while parse_ip_address leaves the syntax to Boost.Asio and keeps the octets.
 * ServerName::to_string returns whichever form the value holds.
 */
#include "tls/server_name.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace zelmio::tls {

namespace {

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_dns_name(std::string_view text) {
  // One dot goes at most: "a.." still fails on an empty label, and "." fails as empty text.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::string_view last_label;
  while (true) {
    auto dot = text.find('.');
    auto label = text.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    last_label = label;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return !std::all_of(last_label.begin(), last_label.end(), is_digit);
}

std::optional<DnsName> DnsName::parse(std::string_view text) {
  if (!is_valid_dns_name(text)) return std::nullopt;
  return DnsName(std::string(text));
}

std::string IpAddress::to_string() const {
  if (!is_v6) {
    boost::asio::ip::address_v4::bytes_type b{octets[0], octets[1], octets[2], octets[3]};
    return boost::asio::ip::address_v4(b).to_string();
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(octets.begin(), octets.end(), b.begin());
  return boost::asio::ip::address_v6(b).to_string();
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // Strings handed to the parser must not carry embedded NULs or zone ids.
  if (text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  boost::system::error_code ec;
  if (text.size() < 16) {
    auto v4 = boost::asio::ip::make_address_v4(s, ec);
    if (!ec) {
      IpAddress out;
      auto b = v4.to_bytes();
      // The other twelve octets stay zero, so the defaulted equality, which compares all sixteen,
      // works for IPv4.
      std::copy(b.begin(), b.end(), out.octets.begin());
      return out;
    }
  }
  auto v6 = boost::asio::ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  IpAddress out;
  out.is_v6 = true;
  auto b = v6.to_bytes();
  std::copy(b.begin(), b.end(), out.octets.begin());
  return out;
}

std::string ServerName::to_string() const {
  if (const auto* dns = std::get_if<DnsName>(&value)) return dns->text();
  return std::get<IpAddress>(value).to_string();
}

}  // namespace zelmio::tls
