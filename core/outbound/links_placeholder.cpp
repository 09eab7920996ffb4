#include "core/outbound/links.h"

namespace zelmio::core::outbound {

namespace {
// Error texts travel to logs and events: user information is never shown.
std::string redacted(std::string_view link) {
  auto scheme = link.find("://");
  if (scheme == std::string_view::npos) return std::string(link);
  auto at = link.find('@', scheme + 3);
  if (at == std::string_view::npos) return std::string(link);
  return std::string(link.substr(0, scheme + 3)) + "***" + std::string(link.substr(at));
}
}  // namespace

std::expected<OutboundSettings, OutboundError> outbound_from_link(std::string_view link) {
  return std::unexpected(OutboundError{"not support protocol:" + redacted(link)});
}

}  // namespace zelmio::core::outbound
