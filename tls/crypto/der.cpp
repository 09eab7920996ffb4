/*
 * Writes and reads single DER elements: der_tlv_wrap picks the shortest length form, and
 * DerReader::read accepts just that form, with up to four length bytes, and moves its position
 * only on success.
 */
#include "tls/crypto/der.h"

namespace zelmio::tls {

base::Bytes der_tlv_wrap(std::uint8_t tag, base::ByteView a, base::ByteView b) {
  std::size_t n = a.size() + b.size();
  base::Bytes out;
  out.reserve(n + 10);
  out.push_back(tag);
  if (n <= 127) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t be[8];
    // For n = 300 the last two bytes are 01 2C, so skip ends at 6 and the length is written as 82
    // 01 2C.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    int skip = 0;
    while (skip < 8 && be[skip] == 0) ++skip;
    out.push_back(static_cast<std::uint8_t>(0x80 + (8 - skip)));
    out.insert(out.end(), be + skip, be + 8);
  }
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::optional<DerElement> DerReader::read() {
  if (data_.size() - pos_ < 2) return std::nullopt;
  std::size_t start = pos_;
  std::uint8_t tag = data_[pos_];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t p = pos_ + 1;
  std::size_t len = data_[p++];
  // 81 7F is refused because 127 fits the short form, and 80, the indefinite length, because count
  // is 0.
  if (len & 0x80) {
    std::size_t count = len & 0x7f;
    if (count == 0 || count > 4 || data_.size() - p < count) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | data_[p++];
    // DER: the shortest form, no leading zero byte.
    if (len < 128 || data_[p - count] == 0) return std::nullopt;
  }
  if (data_.size() - p < len) return std::nullopt;
  pos_ = p + len;
  return DerElement{tag, data_.subspan(p, len), data_.subspan(start, pos_ - start)};
}

}  // namespace zelmio::tls
