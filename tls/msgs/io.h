#pragma once
// The byte transports a connection is driven over: a reader that fills a
// buffer and a writer that takes several slices in one call. A transport that
// cannot proceed returns its would-block error, which passes through unchanged.

#include <cstddef>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace zelmio::tls {

class TlsReader {
 public:
  virtual ~TlsReader() = default;
  // 0 means the end of the stream.
  [[nodiscard]] virtual base::Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class TlsWriter {
 public:
  virtual ~TlsWriter() = default;
  // Takes a prefix of the slices' concatenation and says how long it was.
  [[nodiscard]] virtual base::Result<std::size_t> write_vectored(std::span<const base::ByteView> slices) = 0;
};

}  // namespace zelmio::tls
