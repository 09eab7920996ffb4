#pragma once
// The little DER we write and read ourselves: wrapping parts into one
// element (for SubjectPublicKeyInfo and PKCS#8 structures) and a strict
// reader of definite-length elements.

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace zelmio::tls {

// A DER element with that tag whose content is a followed by b.
base::Bytes der_tlv_wrap(std::uint8_t tag, base::ByteView a, base::ByteView b = {});

struct DerElement {
  std::uint8_t tag = 0;
  base::ByteView content;
  base::ByteView whole;  // tag, length and content
};

// Reads elements in order; any malformed length, a length past the input or
// a multi-byte tag makes the read fail.
class DerReader {
 public:
  explicit DerReader(base::ByteView data) : data_(data) {}
  std::optional<DerElement> read();
  std::optional<DerElement> read_tag(std::uint8_t tag) {
    auto e = peek_tag() == tag ? read() : std::nullopt;
    return e;
  }
  // The next element, which must have this tag.
  std::optional<DerElement> expect(std::uint8_t tag) {
    auto e = read();
    if (!e || e->tag != tag) return std::nullopt;
    return e;
  }
  std::optional<std::uint8_t> peek_tag() const {
    if (pos_ >= data_.size()) return std::nullopt;
    return data_[pos_];
  }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  base::ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace zelmio::tls
