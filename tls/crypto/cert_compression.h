#pragma once
// Certificate compression (RFC 8879): the zlib, brotli and zstd algorithms a
// configuration may list, as decompressors (for the server's
// CompressedCertificate) and compressors (for our own Certificate). Each
// object is immutable and may be shared between connections and threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "tls/enums.h"

namespace zelmio::tls {

class CertDecompressor {
 public:
  virtual ~CertDecompressor() = default;
  // Fills `out` from `input`. Fails unless the input is one well-formed
  // stream that decompresses to exactly out.size() bytes: a length the peer
  // announced wrongly is a failure, never a short or cut-off certificate.
  virtual bool decompress(base::ByteView input, std::span<std::uint8_t> out) const = 0;
  virtual CertificateCompressionAlgorithm algorithm() const = 0;
};

class CertCompressor {
 public:
  // Interactive: the result is used once. Amortized: it is cached and
  // reused, so more effort pays.
  enum class Level : std::uint8_t { Interactive = 0, Amortized = 1 };
  virtual ~CertCompressor() = default;
  // Absent when the library fails.
  virtual std::optional<base::Bytes> compress(base::ByteView input, Level level) const = 0;
  virtual CertificateCompressionAlgorithm algorithm() const = 0;
};

std::shared_ptr<const CertDecompressor> zlib_decompressor();
std::shared_ptr<const CertDecompressor> brotli_decompressor();
std::shared_ptr<const CertDecompressor> zstd_decompressor();
std::shared_ptr<const CertCompressor> zlib_compressor();
std::shared_ptr<const CertCompressor> brotli_compressor();
std::shared_ptr<const CertCompressor> zstd_compressor();

}  // namespace zelmio::tls
