#pragma once
// The peer's bytes handed to a connection in reads of a fixed size, as the
// TLS fuzz targets feed them.

#include <algorithm>
#include <cstddef>

#include "base/bytes.h"
#include "tls/msgs/io.h"

namespace zelmio::fuzz {

class SliceReader final : public tls::TlsReader {
 public:
  SliceReader(base::ByteView data, std::size_t step) : data_(data), step_(step) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min({out.size(), step_, data_.size()});
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
    return n;
  }
  bool done() const { return data_.empty(); }

 private:
  base::ByteView data_;
  std::size_t step_;
};

}  // namespace zelmio::fuzz
