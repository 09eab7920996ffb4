// Fuzzes line links and the Shadowsocks plugin texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/outbound/links.h"

namespace ob = zelmio::core::outbound;

// The same bytes go to all three parsers in turn; a rejected text is a normal outcome, while an
// accepted one that fails a check aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = ob::outbound_from_link(text);
  if (settings) {
    if (const auto* ss = std::get_if<ob::shadowsocks::ShadowsocksServerConfig>(&*settings)) {
      if (ss->key.size() != ob::shadowsocks::method_key_len(ss->method)) std::abort();
    }
  } else {
    (void)settings.error().display();
    (void)settings.error().debug(true);
  }
  (void)ob::parse_plugin_opts(text);
  if (auto obfs = ob::parse_obfs_http_opts(text)) {
    for (char c : obfs->host + obfs->path) {
      // Without the cast, a byte such as 0x80 would be -128 where char is signed and wrongly count
      // as a control character.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
