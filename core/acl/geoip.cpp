#include "core/acl/geoip.h"

#include <cstring>

#include <maxminddb.h>

namespace zelmio::core::acl {

struct GeoIpReader::Impl {
  MMDB_s db{};
  ~Impl() { MMDB_close(&db); }
};

namespace {

// The library takes socket addresses; build them from the address bytes.
std::optional<MMDB_lookup_result_s> lookup(const MMDB_s& db, const IpAddress& ip) {
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result{};
  if (ip.is_v4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    auto bytes = ip.to_v4().to_bytes();
    std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
    result = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sa), &mmdb_error);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    auto bytes = ip.to_v6().to_bytes();
    std::memcpy(&sa.sin6_addr, bytes.data(), bytes.size());
    result = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sa), &mmdb_error);
  }
  if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  return result;
}

}  // namespace

GeoIpReader::GeoIpReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GeoIpReader::~GeoIpReader() = default;

std::unique_ptr<GeoIpReader> GeoIpReader::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  // The library takes UTF-8 everywhere (on Windows it widens the name itself);
  // a Windows path's native form is UTF-16.
  const auto name = path.u8string();
  if (MMDB_open(reinterpret_cast<const char*>(name.c_str()), MMDB_MODE_MMAP, &impl->db) != MMDB_SUCCESS) {
    // The library releases what it allocated when it fails; a zeroed record
    // makes the close in ~Impl a no-op.
    impl->db = MMDB_s{};
    return nullptr;
  }
  return std::unique_ptr<GeoIpReader>(new GeoIpReader(std::move(impl)));
}

std::optional<std::string> GeoIpReader::country_code(const IpAddress& ip) const {
  auto result = lookup(impl_->db, ip);
  if (!result) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&result->entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) return std::nullopt;
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string(data.utf8_string, data.data_size);
}

std::optional<std::uint32_t> GeoIpReader::asn(const IpAddress& ip) const {
  auto result = lookup(impl_->db, ip);
  if (!result) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&result->entry, &data, "autonomous_system_number", nullptr) != MMDB_SUCCESS) {
    return std::nullopt;
  }
  if (!data.has_data) return std::nullopt;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16: return data.uint16;
    case MMDB_DATA_TYPE_UINT32: return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      if (data.uint64 <= UINT32_MAX) return static_cast<std::uint32_t>(data.uint64);
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace zelmio::core::acl
