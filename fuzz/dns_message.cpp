// Fuzzes the DNS message codec as the local DNS server and the resolvers
// meet it: any bytes decode or fail without reading outside the input, and
// a message that decodes encodes again into bytes that decode to the same
// message (names and EDNS included).
#include <cstdint>
#include <cstdlib>

#include "core/dns/message.h"

namespace dns = zelmio::core::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = dns::decode_message(zelmio::base::ByteView(data, size));
  auto* m = std::get_if<dns::Message>(&decoded);
  if (!m) return 0;
  auto wire = dns::encode_message(*m);
  if (!wire) return 0;  // e.g. more records than a section can count after lifting EDNS
  auto again = dns::decode_message(*wire);
  auto* m2 = std::get_if<dns::Message>(&again);
  if (!m2 || !(*m2 == *m)) std::abort();
  return 0;
}
