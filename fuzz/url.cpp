// Fuzzes the URL subset, the form-pair reader and link redaction.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = zelmio::base::parse_url(text)) {
    // A host never keeps a character that would end the authority.
    if (url->host && url->host->find_first_of("/?#@") != std::string::npos) std::abort();
    if (url->query) {
      for (const auto& [k, v] : zelmio::base::parse_form_urlencoded(*url->query)) {
        if (!zelmio::base::is_valid_utf8(k) || !zelmio::base::is_valid_utf8(v)) std::abort();
      }
    }
  }
  auto redacted = zelmio::base::redact_link(text);
  if (redacted.size() > text.size() + 8) std::abort();
  (void)zelmio::base::percent_decode(text);
  return 0;
}
