/*
 * Turns an AppMsg into bytes and back. Encoding writes the kind as a variable-length integer, then
 * a length and the text, one mode byte or nothing, depending on the kind; encode_frame puts the
 * body's length in front. Decoding moves a cursor over the body in the same order and stops at the
 * first fault with an error text. Both directions ask has_text which kinds carry text, so they
 * stay in step. The decoder expects the body without its four-byte header.
 */
#include "service/app_msg.h"

#include "base/byte_order.h"
#include "base/utf8.h"

namespace zelmio::service {

namespace {

// Picks the shortest form: a value below 251 is its own byte, while 251, 252 and 253 announce 2, 4
// or 8 little-endian bytes. 300 becomes FB 2C 01.
void put_varint(base::Bytes& out, std::uint64_t v) {
  auto le = [&](std::uint64_t x, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  if (v < 251) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 65536) {
    out.push_back(251);
    le(v, 2);
  } else if (v < (1ull << 32)) {
    out.push_back(252);
    le(v, 4);
  } else {
    out.push_back(253);
    le(v, 8);
  }
}

class Reader {
 public:
  explicit Reader(base::ByteView b) : b_(b) {}
  std::expected<std::uint8_t, std::string> byte() {
    if (pos_ >= b_.size()) return std::unexpected(std::string("unexpected end of data"));
    return b_[pos_++];
  }
  std::expected<std::uint64_t, std::string> le(int n) {
    // Compares with what is left rather than adding n to pos_; the subtraction cannot wrap while
    // pos_ stays within the body.
    if (b_.size() - pos_ < static_cast<std::size_t>(n)) return std::unexpected(std::string("unexpected end of data"));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  // max_form: the widest form accepted here (252 for 32-bit, 253 for 64-bit).
  std::expected<std::uint64_t, std::string> varint(std::uint8_t max_form) {
    auto first = byte();
    if (!first) return first;
    std::uint8_t f = *first;
    if (f < 251) return f;
    // 254 and 255 lie above either limit and end here, so the 8-byte read below is reached for 253
    // alone.
    if (f > max_form) return std::unexpected("invalid variable-length integer form " + std::to_string(f));
    return le(f == 251 ? 2 : f == 252 ? 4 : 8);
  }
  std::size_t left() const { return b_.size() - pos_; }
  // Does no bounds check: the caller must compare n with left() first. The view points into the
  // body and is valid only as long as those bytes are.
  std::string_view take(std::size_t n) {
    auto s = std::string_view(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  base::ByteView b_;
  std::size_t pos_ = 0;
};

bool has_text(AppMsg::Kind k) {
  return k == AppMsg::Kind::StartTun || k == AppMsg::Kind::StartProxy || k == AppMsg::Kind::PingLines ||
         k == AppMsg::Kind::Event;
}

}  // namespace

base::Bytes encode_app_msg(const AppMsg& msg) {
  base::Bytes out;
  put_varint(out, static_cast<std::uint8_t>(msg.kind));
  if (has_text(msg.kind)) {
    put_varint(out, msg.text.size());
    out.insert(out.end(), msg.text.begin(), msg.text.end());
  } else if (msg.kind == AppMsg::Kind::SetProxyMode) {
    out.push_back(msg.mode);
  }
  return out;
}

std::expected<AppMsg, std::string> decode_app_msg(base::ByteView body) {
  Reader r(body);
  auto index = r.varint(252);
  if (!index) return std::unexpected(index.error());
  // Checked before the cast, so kind can only become a named enumerator.
  if (*index > 6) {
    return std::unexpected("invalid value: integer `" + std::to_string(*index) +
                           "`, expected variant index 0 <= i < 7 of enum AppMsg");
  }
  AppMsg msg;
  msg.kind = static_cast<AppMsg::Kind>(*index);
  if (has_text(msg.kind)) {
    auto len = r.varint(253);
    if (!len) return std::unexpected(len.error());
    // Compared before anything is reserved, so a forged length costs nothing.
    if (*len > r.left()) return std::unexpected("text length " + std::to_string(*len) + " exceeds the body");
    auto text = r.take(static_cast<std::size_t>(*len));
    if (!base::is_valid_utf8(text)) return std::unexpected(std::string("text is not valid UTF-8"));
    msg.text.assign(text);
  } else if (msg.kind == AppMsg::Kind::SetProxyMode) {
    auto b = r.byte();
    if (!b) return std::unexpected(b.error());
    msg.mode = *b;
  }
  return msg;
}

// The header counts the body alone: stop_engine has the body 04 and the frame 00 00 00 01 04.
base::Bytes encode_frame(const AppMsg& msg) {
  auto body = encode_app_msg(msg);
  base::Bytes out;
  out.reserve(4 + body.size());
  auto n = static_cast<std::uint32_t>(body.size());
  base::append_be32(out, n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace zelmio::service
