// Certificate decompression: byte 0 picks the algorithm, bytes 1-3 the
// announced length (24 bits, as on the wire, bounded like the handshake
// bounds it), the rest is the compressed stream. A success must fill the
// whole announced length, and the same input must give the same output.
#include <cstdlib>

#include "tls/crypto/cert_compression.h"

using namespace zelmio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static const std::shared_ptr<const tls::CertDecompressor> decompressors[] = {
      tls::zlib_decompressor(), tls::brotli_decompressor(), tls::zstd_decompressor()};
  const auto& d = decompressors[data[0] % 3];
  std::size_t announced = (std::size_t{data[1]} << 16 | std::size_t{data[2]} << 8 | data[3]) % 65537;
  base::ByteView input(data + 4, size - 4);
  base::Bytes first(announced, 0xaa), second(announced, 0x55);
  bool ok = d->decompress(input, first);
  if (ok != d->decompress(input, second)) std::abort();
  if (ok && first != second) std::abort();
  return 0;
}
