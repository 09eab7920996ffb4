#include "core/outbound/links.h"

namespace zelmio::core::outbound {

std::expected<OutboundSettings, OutboundError> outbound_from_link(std::string_view link) {
  return std::unexpected(OutboundError{"not support protocol:" + std::string(link)});
}

}  // namespace zelmio::core::outbound
