// Fuzzes what the HTTP proxy makes of a client's request head: Beast's
// request parser with the inbound's limits, then the destination rules on
// its target and Host header, the keep-alive decision and the hop-by-hop
// clean-up. Invariants: a parsed target prints back to a target that parses
// to the same destination; after the clean-up no hop-by-hop header is left.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "core/inbound/http/http_client.h"
#include "core/inbound/http/utils.h"

namespace hp = zelmio::core::inbound::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hp::RequestParser parser;
  parser.header_limit(hp::kHeadLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  auto& req = parser.get();

  auto uri = hp::parse_request_uri(req.target());
  if (uri) {
    auto addr = hp::http_host_addr(*uri);
    auto again = hp::parse_request_uri(uri->to_string());
    if (!again || hp::http_host_addr(*again) != addr) std::abort();
    if (!addr && !uri->authority) {
      if (auto rebuilt = hp::http_rebuild_uri(req, *uri)) {
        auto parsed = hp::parse_request_uri(req.target());
        if (!parsed || hp::http_host_addr(*parsed) != rebuilt) std::abort();
      }
    }
    if (auto key = hp::http_pool_key(*uri)) (void)key->address.to_string();
  }
  bool keep = hp::http_check_keep_alive(req.version(), req, true);
  hp::http_strip_hop_headers(req);
  for (std::string_view name : {"Connection", "Proxy-Connection", "Transfer-Encoding", "Proxy-Authorization",
                                "Keep-Alive", "TE", "Trailer", "Upgrade", "Proxy-Authenticate"}) {
    if (req.count(name) != 0) std::abort();
  }
  hp::http_apply_keep_alive(req.version(), req, keep);
  return 0;
}
