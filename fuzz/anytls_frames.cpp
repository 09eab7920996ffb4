// Fuzzes the AnyTLS reader with what a server sends inside TLS: frames of
// any command, length and stream id, cut into reads anywhere; the commands
// run (a scheme update parses the frame's data and may replace the
// process-wide scheme), and a write after each read builds the next packet
// from whatever scheme and heartbeat state the frames left.
//
// Input: byte 0 is the inner stream's read size (1..256), byte 1 the
// caller's buffer size (1..256); the rest is the byte stream. An input that
// starts with 0xFF 0xFF is a padding scheme text instead, parsed and then
// asked for the sizes of its first packets.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/testing/scripted_stream.h"
#include "core/outbound/anytls/padding.h"
#include "core/outbound/anytls/stream.h"

namespace at = zelmio::core::outbound::anytls;
namespace ct = zelmio::core::common::testing;
using zelmio::base::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if (data[0] == 0xFF && data[1] == 0xFF) {
    auto scheme = at::parse_padding_scheme(ByteView(data + 2, size - 2));
    if (scheme) {
      for (std::uint32_t p = 0; p < 12; ++p) {
        for (auto s : at::padding_sizes(*scheme, p)) {
          if (s < at::kCheckMark || s > at::kMaxPaddingSize) std::abort();
        }
      }
    }
    return 0;
  }
  std::size_t read_size = data[0] + 1u, buf_size = data[1] + 1u;
  auto script = std::make_shared<ct::Script>();
  for (std::size_t pos = 2; pos < size; pos += read_size) {
    script->add_read(ByteView(data + pos, std::min(read_size, size - pos)));
  }
  auto scheme = at::current_padding_scheme();
  if (!scheme) std::abort();
  at::AnyTlsStream<ct::ScriptedStream> stream(ct::ScriptedStream(script), *scheme);
  std::vector<std::uint8_t> buf(buf_size);
  for (int i = 0; i < 4096; ++i) {
    auto n = ct::run(stream.read_some(buf));
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();  // a read ends with an error, never with 0
    if (!ct::run(stream.write_some(ByteView(buf.data(), *n)))) std::abort();
  }
  at::testing::reset_padding_scheme();
  return 0;
}
