#pragma once
// A block that a reader must have whole before it can open it (an IV, a
// salt, a sealed length or payload): the transport fills exactly its missing
// bytes, so a reader never takes a byte that belongs to what follows.

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

class BlockBuffer {
 public:
  // Starts a block of n bytes; the storage only ever grows.
  void expect(std::size_t n) {
    if (buf_.size() < n) buf_.resize(n);
    want_ = n;
    filled_ = 0;
  }
  std::span<std::uint8_t> space() { return std::span(buf_).subspan(filled_, want_ - filled_); }
  // n bytes of space() were filled; more than that is refused.
  bool commit(std::size_t n) {
    if (n > want_ - filled_) return false;
    filled_ += n;
    return true;
  }
  bool complete() const { return filled_ == want_; }
  std::size_t filled() const { return filled_; }
  std::size_t size() const { return want_; }
  std::span<std::uint8_t> bytes() { return std::span(buf_).first(want_); }

 private:
  base::Bytes buf_;
  std::size_t want_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
