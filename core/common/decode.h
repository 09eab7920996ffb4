#pragma once
// Building blocks of the engine's sans-I/O decoders: a cursor over an
// in-memory buffer, and the three-way outcome of a decoder that reads one
// message from the front of the bytes a stream has delivered so far.
//
// A stream decoder is called with everything buffered since the message
// began. It answers NeedMore with the total number of bytes it must see
// before it can go on; that total never runs past the end of the message, so
// a caller that reads exactly the missing bytes never takes a byte of what
// follows (the payload behind a SOCKS5 request, for example). A stream that
// ends first is the caller's "early eof".

#include <cstdint>
#include <utility>
#include <variant>

#include "base/byte_order.h"
#include "base/bytes.h"

namespace zelmio::core::common {

class ByteCursor {
 public:
  explicit ByteCursor(base::ByteView data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  base::ByteView rest() const { return data_.subspan(pos_); }

  // The take functions require remaining() to be large enough.
  std::uint8_t take_u8() { return data_[pos_++]; }
  std::uint16_t take_u16_be() {
    auto v = base::load_be16(&data_[pos_]);
    pos_ += 2;
    return v;
  }
  base::ByteView take(std::size_t n) {
    auto v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  base::ByteView data_;
  std::size_t pos_ = 0;
};

struct NeedMore {
  std::size_t total;  // bytes that must be buffered before the next attempt
};

template <class T>
struct Decoded {
  T value;
  std::size_t consumed;  // bytes of the buffer that the message took
};

template <class T, class E>
class DecodeResult {
 public:
  DecodeResult(NeedMore n) : v_(n) {}
  DecodeResult(Decoded<T> d) : v_(std::move(d)) {}
  DecodeResult(E e) : v_(std::in_place_index<2>, std::move(e)) {}

  bool need_more() const { return v_.index() == 0; }
  bool done() const { return v_.index() == 1; }
  bool failed() const { return v_.index() == 2; }

  std::size_t needed() const { return std::get<0>(v_).total; }
  T& value() { return std::get<1>(v_).value; }
  const T& value() const { return std::get<1>(v_).value; }
  std::size_t consumed() const { return std::get<1>(v_).consumed; }
  E& error() { return std::get<2>(v_); }
  const E& error() const { return std::get<2>(v_); }

  // Carries a need-more or an error over into a result of another type.
  template <class U, class F>
  DecodeResult<U, F> forward() const
    requires std::is_constructible_v<F, E>
  {
    if (need_more()) return NeedMore{needed()};
    return F(error());
  }

 private:
  std::variant<NeedMore, Decoded<T>, E> v_;
};

}  // namespace zelmio::core::common
