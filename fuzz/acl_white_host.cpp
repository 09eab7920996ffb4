// Fuzzes the white-host reading of URL texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/acl/white_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto host = zelmio::core::acl::white_host_from_url(text);
  if (host) {
    if (const auto* d = host->domain()) {
      // A host never keeps a character that would end or split the authority.
      if (d->name.empty() || d->name.find_first_of("/?#@[]\\ ") != std::string::npos) std::abort();
    }
  }
  return 0;
}
