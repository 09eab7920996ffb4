#pragma once
// White hosts: destinations that always go DIRECT. They come from URL texts
// of the configuration, each giving one host with the URL's port or its
// scheme's standard port.

#include <optional>
#include <string_view>

#include "core/acl/rule_set.h"

namespace zelmio::core::acl {

// The destination a white-host URL names, or nothing when the text is not
// a URL with a host. The host is normalised as a URL parser does for the
// URL's scheme: for http, https, ws, wss and ftp it is percent-decoded,
// mapped to its ASCII form (lower case) and read as an IPv4 address when
// it ends in a number. IPv6 hosts give nothing.
std::optional<common::Address> white_host_from_url(std::string_view text);

// Direct when the set holds the destination (same kind, text or address,
// and port), else NoMatch.
Policy match_white_host(const WhiteHostSet& set, const common::Address& destination);

}  // namespace zelmio::core::acl
