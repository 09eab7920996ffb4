#pragma once
// A MaxMind DB file read through the library's memory mapping: the country
// code and the autonomous-system number of one IP address. Look-ups are
// read-only and safe from any number of threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace zelmio::core::acl {

using IpAddress = boost::asio::ip::address;

class GeoIpReader {
 public:
  // Nothing when the file is missing, cannot be mapped, or is not a MaxMind DB.
  static std::unique_ptr<GeoIpReader> open(const std::filesystem::path& path);
  ~GeoIpReader();
  GeoIpReader(const GeoIpReader&) = delete;
  GeoIpReader& operator=(const GeoIpReader&) = delete;

  // The record's country.iso_code as stored. Nothing when the address is
  // not in the database, the tree or the record is damaged, or the key is
  // missing or not a text. An IPv6 address in an IPv4-only database is
  // not found.
  std::optional<std::string> country_code(const IpAddress& ip) const;

  // The record's autonomous_system_number, when it is an unsigned number
  // that fits 32 bits.
  std::optional<std::uint32_t> asn(const IpAddress& ip) const;

 private:
  struct Impl;
  explicit GeoIpReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelmio::core::acl
