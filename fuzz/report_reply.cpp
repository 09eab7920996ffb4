// A backend's reply to a traffic or trace report: the body text as the
// payload form under a fixed key, and the decrypted envelope read for both
// kinds of data.
#include <array>
#include <cstddef>
#include <cstdint>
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
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_api_envelope(text, EnvelopeData::Flow);
  (void)read_api_envelope(text, EnvelopeData::Text);
  if (auto plain = decrypt_payload(key, text)) {
    (void)read_api_envelope(*plain, EnvelopeData::Flow);
    (void)read_api_envelope(*plain, EnvelopeData::Text);
  }
  return 0;
}
