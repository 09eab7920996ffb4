// Fuzzes the address decoders (buffer and stream forms) and the text parser.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/common/address.h"

namespace cc = zelmio::core::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelmio::base::ByteView buf(data, size);

  cc::ByteCursor cur(buf);
  if (auto a = cc::read_address(cur)) {
    // What decodes encodes back to exactly the bytes it came from.
    zelmio::base::Bytes out;
    if (!cc::write_address(*a, out)) std::abort();
    if (out.size() != cur.position() || !std::equal(out.begin(), out.end(), data)) std::abort();
    if (cc::address_encoded_len(*a) != out.size()) std::abort();
  }
  if (cur.position() > size) std::abort();

  auto s = cc::decode_stream_address(buf);
  if (s.need_more() && s.needed() <= size) std::abort();
  if (s.done() && s.consumed() > size) std::abort();

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = cc::parse_address(text); a && a->is_socket_addr()) {
    auto again = cc::parse_address(a->to_string());
    if (!again || !(*again == *a)) std::abort();
  }
  return 0;
}
