// A backend's reply to a traffic or trace report: the body decoded by the
// charset of a content type (the input's first line), then as the payload
// form under a fixed key, and the decrypted envelope read for both kinds of
// data.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend_link/payload.h"
#include "backend_link/report.h"

using namespace zelmio::backend_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PayloadKey key([] {
    std::array<std::uint8_t, PayloadKey::kSize> k{};
    k.fill(0x6b);
    return k;
  }());
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::optional<std::string_view> type;
  if (nl != std::string_view::npos) type = input.substr(0, nl);
  std::string decoded = reply_body_text(nl == std::string_view::npos ? input : input.substr(nl + 1), type);
  std::string_view text(decoded);
  (void)read_api_envelope(text, EnvelopeData::Flow);
  (void)read_api_envelope(text, EnvelopeData::Text);
  if (auto plain = decrypt_payload(key, text)) {
    (void)read_api_envelope(*plain, EnvelopeData::Flow);
    (void)read_api_envelope(*plain, EnvelopeData::Text);
  }
  return 0;
}
