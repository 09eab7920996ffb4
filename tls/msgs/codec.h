#pragma once
// Wire codec primitives: a read cursor over received bytes, big-endian
// integers, protocol enums, byte strings and lists with 8-, 16- and 24-bit
// length prefixes, and length placeholders for nested parts on the way out.
//
// Decoders never read past what they were given and never stop the program:
// every shortage, overrun or refused value is an InvalidMessage. Encoders
// append to a caller-owned byte vector and cannot fail.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "tls/enums.h"
#include "tls/invalid_message.h"

namespace zelmio::tls::msgs {

using base::Bytes;
using base::ByteView;

template <class T>
using Decoded = std::expected<T, InvalidMessage>;

inline std::unexpected<InvalidMessage> refuse(InvalidMessage why) { return std::unexpected(why); }

// A read-only cursor over received bytes. Values read from it may borrow the
// bytes, which must then outlive them.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView data) : data_(data) {}

  // The next n bytes, or nothing (and no movement) when fewer remain.
  std::optional<ByteView> take(std::size_t n) {
    if (left() < n) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Everything that is left; never fails.
  ByteView rest() {
    auto out = data_.subspan(pos_);
    pos_ = data_.size();
    return out;
  }
  ByteView remaining() const { return data_.subspan(pos_); }
  bool any_left() const { return pos_ < data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }

  // A reader over the next n bytes; this one moves past them.
  [[nodiscard]] Decoded<ByteReader> sub_reader(std::size_t n) {
    auto bytes = take(n);
    if (!bytes) return refuse(InvalidMessageKind::MessageTooShort);
    return ByteReader(*bytes);
  }
  [[nodiscard]] Decoded<void> expect_empty(std::string_view name) const {
    if (any_left()) return refuse(InvalidMessage::trailing_data(name));
    return {};
  }

  [[nodiscard]] Decoded<std::uint8_t> u8();
  [[nodiscard]] Decoded<std::uint16_t> u16();
  [[nodiscard]] Decoded<std::uint32_t> u24();
  [[nodiscard]] Decoded<std::uint32_t> u32();

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

using CodecReader = ByteReader;

// An opaque byte string from or for the wire: borrowed (pointing into the
// received bytes it was decoded from, valid only while those are kept) or
// owned. Copying keeps the form: a borrowed copy still points at the same
// bytes. Equality compares the bytes.
class PayloadBytes {
 public:
  PayloadBytes() = default;
  explicit PayloadBytes(Bytes owned) : data_(std::move(owned)) {}
  static PayloadBytes borrowed(ByteView view) {
    PayloadBytes p;
    p.data_ = view;
    return p;
  }

  ByteView bytes() const {
    if (const auto* v = std::get_if<ByteView>(&data_)) return *v;
    return std::get<Bytes>(data_);
  }
  std::size_t size() const { return bytes().size(); }
  bool empty() const { return bytes().empty(); }
  bool is_borrowed() const { return std::holds_alternative<ByteView>(data_); }
  Bytes to_vec() const { return Bytes(bytes().begin(), bytes().end()); }
  // The bytes as a vector: moved out when owned, copied when borrowed.
  Bytes into_vec() && {
    if (auto* owned = std::get_if<Bytes>(&data_)) return std::move(*owned);
    return to_vec();
  }

  bool operator==(const PayloadBytes& other) const {
    auto a = bytes();
    auto b = other.bytes();
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::variant<Bytes, ByteView> data_;
};

using WireBytes = PayloadBytes;

// The owned form: a borrowed value is copied, an owned one kept as it is.
PayloadBytes payload_into_owned(PayloadBytes payload);

// Big-endian integer writers; u24 writes the low three bytes.
inline void u8_encode(std::uint8_t v, Bytes& out) { out.push_back(v); }
inline void u16_encode(std::uint16_t v, Bytes& out) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void u24_encode(std::uint32_t v, Bytes& out) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void u32_encode(std::uint32_t v, Bytes& out) {
  u16_encode(static_cast<std::uint16_t>(v >> 16), out);
  u16_encode(static_cast<std::uint16_t>(v), out);
}

// How a list's length is written and what a reader refuses.
class ListLengthKind {
 public:
  enum class Form : std::uint8_t { NonEmptyU8, U16, NonEmptyU16, U24 };

  static ListLengthKind non_empty_u8(InvalidMessage if_empty) { return {Form::NonEmptyU8, if_empty, 0}; }
  static ListLengthKind u16() { return {Form::U16, InvalidMessageKind::MessageTooShort, 0}; }
  static ListLengthKind non_empty_u16(InvalidMessage if_empty) { return {Form::NonEmptyU16, if_empty, 0}; }
  static ListLengthKind u24(std::uint32_t max, InvalidMessage if_too_long) { return {Form::U24, if_too_long, max}; }

  Form form() const { return form_; }
  const InvalidMessage& error() const { return error_; }
  std::uint32_t max() const { return max_; }
  std::size_t width() const {
    switch (form_) {
      case Form::NonEmptyU8: return 1;
      case Form::U24: return 3;
      default: return 2;
    }
  }

 private:
  ListLengthKind(Form form, InvalidMessage error, std::uint32_t max) : form_(form), error_(error), max_(max) {}
  Form form_;
  InvalidMessage error_;
  std::uint32_t max_;
};

// A length not yet known: begin() reserves its bytes (0xff filler), finish()
// writes the count of bytes appended since. Inner placeholders are finished
// first, so an outer length covers the inner part with its length bytes.
class LengthPlaceholder {
 public:
  static LengthPlaceholder begin(const ListLengthKind& kind, Bytes& out) {
    return LengthPlaceholder(kind.width(), out);
  }
  static LengthPlaceholder begin(std::size_t width, Bytes& out) { return LengthPlaceholder(width, out); }
  void finish();

 private:
  LengthPlaceholder(std::size_t width, Bytes& out) : width_(width), out_(out), offset_(out.size()) {
    out.insert(out.end(), width, 0xff);
  }
  std::size_t width_;
  Bytes& out_;
  std::size_t offset_;
};

// Reads a list's length as its kind prescribes.
[[nodiscard]] Decoded<std::size_t> list_length_read(ByteReader& r, const ListLengthKind& kind);

// Reads a whole list: its length, then elements until the list is used up.
// An element error ends the read with that error.
template <class T, class ReadOne>
[[nodiscard]] Decoded<std::vector<T>> list_read(ByteReader& r, const ListLengthKind& kind, ReadOne&& read_one) {
  auto length = list_length_read(r, kind);
  if (!length) return refuse(length.error());
  auto sub = r.sub_reader(*length);
  if (!sub) return refuse(sub.error());
  std::vector<T> items;
  while (sub->any_left()) {
    Decoded<T> item = read_one(*sub);
    if (!item) return refuse(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

template <class Range, class WriteOne>
void list_encode(const Range& items, const ListLengthKind& kind, Bytes& out, WriteOne&& write_one) {
  auto length = LengthPlaceholder::begin(kind, out);
  for (const auto& item : items) write_one(item, out);
  length.finish();
}

// Protocol enums on the wire. A reader takes exactly the enum's width; with
// fewer bytes left it fails with MissingData naming the enum and moves
// nothing. Any code is accepted: codes without a name are the enum's unknown
// values. Writers append the code (big-endian for 16 bits).
template <class E>
struct WireEnumName;
#define ZELMIO_TLS_WIRE_ENUM(E) \
  template <>                   \
  struct WireEnumName<E> {      \
    static constexpr std::string_view value = #E; \
  };
ZELMIO_TLS_WIRE_ENUM(ContentType)
ZELMIO_TLS_WIRE_ENUM(HandshakeType)
ZELMIO_TLS_WIRE_ENUM(AlertLevel)
ZELMIO_TLS_WIRE_ENUM(AlertDescription)
ZELMIO_TLS_WIRE_ENUM(ProtocolVersion)
ZELMIO_TLS_WIRE_ENUM(KeyUpdateRequest)
ZELMIO_TLS_WIRE_ENUM(EchClientHelloType)
ZELMIO_TLS_WIRE_ENUM(CertificateCompressionAlgorithm)
ZELMIO_TLS_WIRE_ENUM(CipherSuite)
ZELMIO_TLS_WIRE_ENUM(ExtensionType)
ZELMIO_TLS_WIRE_ENUM(NamedGroup)
ZELMIO_TLS_WIRE_ENUM(SignatureScheme)
ZELMIO_TLS_WIRE_ENUM(EchVersion)
ZELMIO_TLS_WIRE_ENUM(HpkeKem)
ZELMIO_TLS_WIRE_ENUM(HpkeKdf)
ZELMIO_TLS_WIRE_ENUM(HpkeAead)
ZELMIO_TLS_WIRE_ENUM(Compression)
ZELMIO_TLS_WIRE_ENUM(ECCurveType)
ZELMIO_TLS_WIRE_ENUM(ClientCertificateType)
ZELMIO_TLS_WIRE_ENUM(CertificateType)
ZELMIO_TLS_WIRE_ENUM(CertificateStatusType)
#undef ZELMIO_TLS_WIRE_ENUM

template <class E>
[[nodiscard]] Decoded<E> enum_read(ByteReader& r, std::string_view short_read_text = WireEnumName<E>::value) {
  using U = std::underlying_type_t<E>;
  auto bytes = r.take(sizeof(U));
  if (!bytes) return refuse(InvalidMessage::missing_data(short_read_text));
  if constexpr (sizeof(U) == 1) {
    return static_cast<E>((*bytes)[0]);
  } else {
    static_assert(sizeof(U) == 2);
    return static_cast<E>(static_cast<U>(((*bytes)[0] << 8) | (*bytes)[1]));
  }
}

template <class E>
void enum_encode(E value, Bytes& out) {
  using U = std::underlying_type_t<E>;
  if constexpr (sizeof(U) == 1) {
    u8_encode(code_of(value), out);
  } else {
    u16_encode(code_of(value), out);
  }
}

[[nodiscard]] inline Decoded<ExtensionType> extension_type_read(ByteReader& r) { return enum_read<ExtensionType>(r); }
inline void extension_type_encode(ExtensionType v, Bytes& out) { enum_encode(v, out); }
[[nodiscard]] inline Decoded<NamedGroup> named_group_read(ByteReader& r) { return enum_read<NamedGroup>(r); }
[[nodiscard]] inline Decoded<ProtocolVersion> protocol_version_read(ByteReader& r) { return enum_read<ProtocolVersion>(r); }
[[nodiscard]] inline Decoded<CipherSuite> cipher_suite_read(ByteReader& r) { return enum_read<CipherSuite>(r); }
[[nodiscard]] inline Decoded<SignatureScheme> signature_scheme_read(ByteReader& r) { return enum_read<SignatureScheme>(r); }
[[nodiscard]] inline Decoded<KeyUpdateRequest> key_update_request_read(ByteReader& r) { return enum_read<KeyUpdateRequest>(r); }
inline void key_update_request_encode(KeyUpdateRequest v, Bytes& out) { enum_encode(v, out); }
[[nodiscard]] inline Decoded<EchClientHelloType> ech_client_hello_type_read(ByteReader& r) {
  return enum_read<EchClientHelloType>(r);
}
inline void cert_compression_algorithm_encode(CertificateCompressionAlgorithm v, Bytes& out) {
  enum_encode(v, out);
}
inline void hpke_kdf_encode(HpkeKdf v, Bytes& out) { enum_encode(v, out); }

// Byte strings with a length prefix. A missing prefix is MissingData("u8",
// "u16" or "u24"); for the non-empty readers a zero length is refused with
// IllegalEmptyValue before anything else; a length running past the input is
// MessageTooShort. The 8- and 16-bit readers copy, the 24-bit one borrows.
[[nodiscard]] Decoded<PayloadBytes> payload_u8_read(ByteReader& r);
[[nodiscard]] Decoded<PayloadBytes> payload_u8_read_nonempty(ByteReader& r);
[[nodiscard]] Decoded<PayloadBytes> payload_u16_read_maybe_empty(ByteReader& r);
[[nodiscard]] Decoded<PayloadBytes> payload_u16_read(ByteReader& r);
[[nodiscard]] Decoded<PayloadBytes> payload_u24_read(ByteReader& r);
[[nodiscard]] inline Decoded<PayloadBytes> u24_length_read(ByteReader& r) { return payload_u24_read(r); }

// Callers keep values within the prefix's range (255, 65535, 16777215 bytes).
void payload_encode(ByteView bytes, Bytes& out);
void payload_u8_encode(ByteView bytes, Bytes& out);
void payload_u16_encode(ByteView bytes, Bytes& out);
void payload_u24_encode(ByteView bytes, Bytes& out);

// Raw byte strings as owned vectors, for fields kept beyond the received data.
[[nodiscard]] Decoded<Bytes> bytes_u8_read(ByteReader& r, bool non_empty);
[[nodiscard]] Decoded<Bytes> bytes_u16_read(ByteReader& r, bool non_empty);

}  // namespace zelmio::tls::msgs
