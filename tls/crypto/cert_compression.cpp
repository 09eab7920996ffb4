/*
 * Wraps zlib, brotli and zstd as one-shot certificate compressors and decompressors. A
 * decompressor gets a buffer of the announced size and succeeds only if the library reports
 * success and the output fills it exactly. A compressor allocates the library's worst-case size,
 * compresses into it and trims the result to the bytes written. The objects hold no state, so
 * calls need no order, and the factories at the end are the way to obtain them.
 */
#include "tls/crypto/cert_compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>

namespace zelmio::tls {

namespace {

using Alg = CertificateCompressionAlgorithm;
using Level = CertCompressor::Level;

// Inputs and outputs here are bounded by 24-bit lengths; larger ones are
// refused before they reach a library that counts in int or uInt.
constexpr std::size_t kMaxSize = 1 << 24;

class ZlibDecompressor final : public CertDecompressor {
 public:
  bool decompress(base::ByteView input, std::span<std::uint8_t> out) const override {
    if (input.size() > kMaxSize || out.size() > kMaxSize) return false;
    // Zeroed fields make inflateInit use zlib's default allocator.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    // zlib's next_in is not a pointer to const by default, but inflate only reads through it.
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for the whole stream in one call, which works because all input and all output
    // space are already supplied.
    int ret = inflate(&z, Z_FINISH);
    // With 1000 bytes announced, a stream of 900 ends properly but fails on total_out, and one of
    // 1100 runs out of room and never reaches Z_STREAM_END. The avail_in test refuses bytes left
    // over after the stream.
    bool ok = ret == Z_STREAM_END && z.total_out == out.size() && z.avail_in == 0;
    // Must run on failure too, or the inflate state leaks; hence the verdict is kept in ok instead
    // of being returned at once.
    inflateEnd(&z);
    return ok;
  }
  Alg algorithm() const override { return Alg::Zlib; }
};

class BrotliDecompressor final : public CertDecompressor {
 public:
  bool decompress(base::ByteView input, std::span<std::uint8_t> out) const override {
    if (input.size() > kMaxSize || out.size() > kMaxSize) return false;
    // Goes in as the capacity of out and comes back as the number of bytes written.
    std::size_t produced = out.size();
    auto result = BrotliDecoderDecompress(input.size(), input.data(), &produced, out.data());
    return result == BROTLI_DECODER_RESULT_SUCCESS && produced == out.size();
  }
  Alg algorithm() const override { return Alg::Brotli; }
};

class ZstdDecompressor final : public CertDecompressor {
 public:
  bool decompress(base::ByteView input, std::span<std::uint8_t> out) const override {
    if (input.size() > kMaxSize || out.size() > kMaxSize) return false;
    std::size_t produced = ZSTD_decompress(out.data(), out.size(), input.data(), input.size());
    // zstd returns errors as size_t values, so the error test has to come before the result is
    // read as a length.
    return !ZSTD_isError(produced) && produced == out.size();
  }
  Alg algorithm() const override { return Alg::Zstd; }
};

class ZlibCompressor final : public CertCompressor {
 public:
  std::optional<base::Bytes> compress(base::ByteView input, Level level) const override {
    if (input.size() > kMaxSize) return std::nullopt;
    // The bound covers even input that does not shrink, so compress2 cannot fail for lack of room.
    // The call then replaces size with the real length, which the resize below relies on.
    uLongf size = compressBound(static_cast<uLong>(input.size()));
    base::Bytes out(size);
    int z_level = level == Level::Amortized ? Z_BEST_COMPRESSION : Z_DEFAULT_COMPRESSION;
    if (compress2(out.data(), &size, input.data(), static_cast<uLong>(input.size()), z_level) != Z_OK) {
      return std::nullopt;
    }
    out.resize(size);
    return out;
  }
  Alg algorithm() const override { return Alg::Zlib; }
};

class BrotliCompressor final : public CertCompressor {
 public:
  std::optional<base::Bytes> compress(base::ByteView input, Level level) const override {
    if (input.size() > kMaxSize) return std::nullopt;
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    // Zero is the library's sign that the bound does not fit in size_t.
    if (size == 0) return std::nullopt;
    base::Bytes out(size);
    int quality = level == Level::Amortized ? BROTLI_MAX_QUALITY : BROTLI_DEFAULT_QUALITY;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(), input.data(),
                               &size, out.data())) {
      return std::nullopt;
    }
    out.resize(size);
    return out;
  }
  Alg algorithm() const override { return Alg::Brotli; }
};

class ZstdCompressor final : public CertCompressor {
 public:
  std::optional<base::Bytes> compress(base::ByteView input, Level level) const override {
    if (input.size() > kMaxSize) return std::nullopt;
    base::Bytes out(ZSTD_compressBound(input.size()));
    // Here the cached case takes the highest level the linked library offers, asked at run time,
    // and the single-use case takes zstd's default.
    int z_level = level == Level::Amortized ? ZSTD_maxCLevel() : ZSTD_CLEVEL_DEFAULT;
    std::size_t size = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), z_level);
    if (ZSTD_isError(size)) return std::nullopt;
    out.resize(size);
    return out;
  }
  Alg algorithm() const override { return Alg::Zstd; }
};

}  // namespace

std::shared_ptr<const CertDecompressor> zlib_decompressor() { return std::make_shared<ZlibDecompressor>(); }
std::shared_ptr<const CertDecompressor> brotli_decompressor() { return std::make_shared<BrotliDecompressor>(); }
std::shared_ptr<const CertDecompressor> zstd_decompressor() { return std::make_shared<ZstdDecompressor>(); }
std::shared_ptr<const CertCompressor> zlib_compressor() { return std::make_shared<ZlibCompressor>(); }
std::shared_ptr<const CertCompressor> brotli_compressor() { return std::make_shared<BrotliCompressor>(); }
std::shared_ptr<const CertCompressor> zstd_compressor() { return std::make_shared<ZstdCompressor>(); }

}  // namespace zelmio::tls
