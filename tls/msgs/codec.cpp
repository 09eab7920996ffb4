/*
 * Reads and writes the big-endian integers and length-prefixed byte strings from which messages
 * are built. Reads go through ByteReader::take, and a failed one is passed up as a refusal. The
 * prefixed readers share prefixed_read and differ in prefix width, in whether empty content is
 * allowed, and in whether the result is copied or borrowed. LengthPlaceholder covers the case
 * where a length is known only after the content is written.
 */
#include "tls/msgs/codec.h"

#include <cstdlib>

namespace zelmio::tls::msgs {

Decoded<std::uint8_t> ByteReader::u8() {
  auto b = take(1);
  if (!b) return refuse(InvalidMessage::missing_data("u8"));
  return (*b)[0];
}

Decoded<std::uint16_t> ByteReader::u16() {
  auto b = take(2);
  if (!b) return refuse(InvalidMessage::missing_data("u16"));
  // The first byte is the high one: 13 01 gives 0x1301.
  return static_cast<std::uint16_t>(((*b)[0] << 8) | (*b)[1]);
}

Decoded<std::uint32_t> ByteReader::u24() {
  auto b = take(3);
  if (!b) return refuse(InvalidMessage::missing_data("u24"));
  return (std::uint32_t{(*b)[0]} << 16) | (std::uint32_t{(*b)[1]} << 8) | (*b)[2];
}

Decoded<std::uint32_t> ByteReader::u32() {
  auto b = take(4);
  if (!b) return refuse(InvalidMessage::missing_data("u32"));
  // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) | (std::uint32_t{(*b)[2]} << 8) | (*b)[3];
}

PayloadBytes payload_into_owned(PayloadBytes payload) {
  if (!payload.is_borrowed()) return payload;
  return PayloadBytes(payload.to_vec());
}

// Call it once the content is complete: everything after the placeholder counts. With offset 10,
// width 2 and 270 bytes in all, the length is 258 (0x0102), so byte 11 gets 02 and byte 10 gets
// 01.
void LengthPlaceholder::finish() {
  std::size_t length = out_.size() - offset_ - width_;
  for (std::size_t i = 0; i < width_; ++i) {
    out_[offset_ + width_ - 1 - i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
}

// Reads the length alone and does not check that as many bytes follow. Zero is refused only by the
// two non-empty forms, with the error the kind carries.
Decoded<std::size_t> list_length_read(ByteReader& r, const ListLengthKind& kind) {
  using Form = ListLengthKind::Form;
  switch (kind.form()) {
    case Form::NonEmptyU8: {
      auto n = r.u8();
      if (!n) return refuse(n.error());
      if (*n == 0) return refuse(kind.error());
      return *n;
    }
    case Form::U16: {
      auto n = r.u16();
      if (!n) return refuse(n.error());
      return *n;
    }
    case Form::NonEmptyU16: {
      auto n = r.u16();
      if (!n) return refuse(n.error());
      if (*n == 0) return refuse(kind.error());
      return *n;
    }
    case Form::U24: {
      auto n = r.u24();
      if (!n) return refuse(n.error());
      if (*n > kind.max()) return refuse(kind.error());
      return *n;
    }
  }
  std::abort();
}

namespace {

// Shared by every prefixed reader: the length, the emptiness rule, the bytes.
Decoded<ByteView> prefixed_read(ByteReader& r, std::size_t width, bool non_empty) {
  // The starting refusal is a placeholder that each branch overwrites.
  Decoded<std::uint32_t> length = refuse(InvalidMessageKind::MessageTooShort);
  switch (width) {
    case 1: length = r.u8(); break;
    case 2: length = r.u16(); break;
    default: length = r.u24(); break;
  }
  if (!length) return refuse(length.error());
  if (non_empty && *length == 0) return refuse(InvalidMessageKind::IllegalEmptyValue);
  auto bytes = r.take(*length);
  // A cut-off prefix reports missing data, but content shorter than its prefix reports
  // MessageTooShort.
  if (!bytes) return refuse(InvalidMessageKind::MessageTooShort);
  return *bytes;
}

Decoded<PayloadBytes> owned_read(ByteReader& r, std::size_t width, bool non_empty) {
  auto bytes = prefixed_read(r, width, non_empty);
  if (!bytes) return refuse(bytes.error());
  return PayloadBytes(Bytes(bytes->begin(), bytes->end()));
}

// The size must fit the prefix width, as the casts keep only the low bits.
void prefixed_encode(ByteView bytes, std::size_t width, Bytes& out) {
  switch (width) {
    case 1: u8_encode(static_cast<std::uint8_t>(bytes.size()), out); break;
    case 2: u16_encode(static_cast<std::uint16_t>(bytes.size()), out); break;
    default: u24_encode(static_cast<std::uint32_t>(bytes.size()), out); break;
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

Decoded<PayloadBytes> payload_u8_read(ByteReader& r) { return owned_read(r, 1, false); }
Decoded<PayloadBytes> payload_u8_read_nonempty(ByteReader& r) { return owned_read(r, 1, true); }
Decoded<PayloadBytes> payload_u16_read_maybe_empty(ByteReader& r) { return owned_read(r, 2, false); }
// The plain name is the strict one: length 0 is refused here.
Decoded<PayloadBytes> payload_u16_read(ByteReader& r) { return owned_read(r, 2, true); }

Decoded<PayloadBytes> payload_u24_read(ByteReader& r) {
  auto bytes = prefixed_read(r, 3, false);
  if (!bytes) return refuse(bytes.error());
  // No copy is made, so the result depends on the reader's buffer; payload_into_owned detaches it.
  return PayloadBytes::borrowed(*bytes);
}

void payload_encode(ByteView bytes, Bytes& out) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void payload_u8_encode(ByteView bytes, Bytes& out) { prefixed_encode(bytes, 1, out); }
void payload_u16_encode(ByteView bytes, Bytes& out) { prefixed_encode(bytes, 2, out); }
void payload_u24_encode(ByteView bytes, Bytes& out) { prefixed_encode(bytes, 3, out); }

Decoded<Bytes> bytes_u8_read(ByteReader& r, bool non_empty) {
  auto bytes = prefixed_read(r, 1, non_empty);
  if (!bytes) return refuse(bytes.error());
  return Bytes(bytes->begin(), bytes->end());
}

Decoded<Bytes> bytes_u16_read(ByteReader& r, bool non_empty) {
  auto bytes = prefixed_read(r, 2, non_empty);
  if (!bytes) return refuse(bytes.error());
  return Bytes(bytes->begin(), bytes->end());
}

}  // namespace zelmio::tls::msgs
