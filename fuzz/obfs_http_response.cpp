// Fuzzes the reading of an HTTP-obfuscation response head. Byte 0 picks the
// transport's read size, byte 1 the reader's buffer size; the rest is what
// the server sends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/outbound/obfs/http.h"

namespace obfs = zelmio::core::outbound::obfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t piece = 1 + data[0] * 5u;
  zelmio::base::Bytes out(1 + data[1] % 32);
  zelmio::base::ByteView rest(data + 2, size - 2);
  std::size_t received = 0;

  obfs::ObfsHttpResponseHead head;
  while (!head.head_done()) {
    auto space = head.read_space();
    if (!space) return 0;  // too large
    if (space->size() > obfs::kResponseHeadCapacity) std::abort();
    std::size_t n = std::min({space->size(), piece, rest.size()});
    std::copy_n(rest.begin(), n, space->begin());
    rest = rest.subspan(n);
    received += n;
    if (!head.commit(n)) return 0;  // too short
  }
  // What follows the blank line comes out unchanged and in order.
  std::string_view all(reinterpret_cast<const char*>(data + 2), received);
  std::size_t after = all.find("\r\n\r\n") + 4;
  std::string handed;
  while (std::size_t n = head.take(out)) handed.append(reinterpret_cast<const char*>(out.data()), n);
  if (handed != all.substr(after)) std::abort();
  return 0;
}
