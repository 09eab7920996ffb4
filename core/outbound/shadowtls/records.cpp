/*
 * Builds and checks the tags that let ShadowTLS records pass for TLS ones. The handshake filter
 * takes the random from the ServerHello, then uses it to check and unmask ApplicationData records;
 * the data codec starts two further HMACs from the same random, one per direction. These HMACs run
 * across records, so records must be fed once each and in wire order, or later tags stop matching.
 */
#include "core/outbound/shadowtls/records.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/clock.h"

namespace zelmio::core::outbound::shadowtls {

namespace {

// In an encoded ClientHello the id follows a 4-byte handshake header, 2 version bytes, 32 random
// bytes and a length byte: 4 + 2 + 32 + 1 = 39.
constexpr std::size_t kSessionIdOffset = 39;
constexpr std::size_t kSessionIdEnd = kSessionIdOffset + kSessionIdLen;
constexpr std::size_t kServerHelloMinBody = 39;
constexpr std::size_t kServerRandomOffset = 6;
constexpr std::array<std::uint8_t, 2> kTls12{0x03, 0x03};

// Tags are compared in constant time: a forger learns nothing from how
// long a wrong one took.
bool tag_matches(const HmacSha1& state, base::ByteView tag) {
  auto value = state.value();
  return value && tag.size() <= value->size() &&
         base::equal_in_constant_time(tag, base::ByteView(value->data(), tag.size()));
}

}  // namespace

RecordHeader parse_header(std::span<const std::uint8_t, kHeaderLen> b) {
  // The length is big-endian: 17 03 03 01 02 gives 1 * 256 + 2 = 258.
  return RecordHeader{b[0], {b[1], b[2]}, static_cast<std::uint16_t>((b[3] << 8) | b[4])};
}

void append_data_header(base::Bytes& out, std::size_t body_len) {
  // The length field has two bytes, so callers keep body_len within kMaxBodyLen; 300 is written as
  // 01 2c.
  out.insert(out.end(), {kApplicationDataType, 0x03, 0x03, static_cast<std::uint8_t>(body_len >> 8),
                         static_cast<std::uint8_t>(body_len & 0xff)});
}

SessionId session_id_with_random(const HmacSha1& keyed, base::ByteView hello,
                                 std::span<const std::uint8_t, kSessionRandomLen> random) {
  SessionId id{};
  if (hello.size() < kSessionIdEnd) return id;
  // Work on a copy, so the caller's keyed state stays fresh for another hello.
  HmacSha1 h = keyed;
  static constexpr std::uint8_t kZeros[4] = {};
  h.update(hello.first(kSessionIdOffset));
  h.update(random);
  // 28 random and 4 zero bytes fill the 32-byte id field, so the tag covers exactly as many bytes
  // as the hello has.
  h.update(kZeros);
  h.update(hello.subspan(kSessionIdEnd));
  std::copy(random.begin(), random.end(), id.begin());
  // A broken HMAC state leaves the tag zero: the server then sees an
  // untagged hello and answers as its camouflage server, which the strict
  // check after the handshake refuses.
  if (auto tag = h.value()) std::copy_n(tag->begin(), kV3TagLen, id.begin() + kSessionRandomLen);
  return id;
}

SessionId shadowtls_session_id(const HmacSha1& keyed, base::ByteView hello) {
  std::array<std::uint8_t, kSessionRandomLen> random{};
  (void)base::fill_random(random);
  return session_id_with_random(keyed, hello, random);
}

bool shadowtls_v3_verify_hmac(std::array<std::uint8_t, 2> version, base::ByteView body, HmacSha1& state,
                              bool append_tag) {
  if (version != kTls12 || body.size() < kV3TagLen) return false;
  // The data goes in before the comparison, so a failed check moves the state too and the same
  // record cannot be tried again on it.
  state.update(body.subspan(kV3TagLen));
  auto value = state.value();
  if (!value) return false;
  // The value was taken before this update, so the comparison below still uses the tag over the
  // data alone.
  if (append_tag) state.update(base::ByteView(value->data(), kV3TagLen));
  return base::equal_in_constant_time(body.first(kV3TagLen), base::ByteView(value->data(), kV3TagLen));
}

V3HandshakeFilter::V3HandshakeFilter(base::SecretBytes password) : password_(std::move(password)) {}

base::VoidResult V3HandshakeFilter::on_record(base::Bytes& record) {
  if (record.size() < kHeaderLen) return {};
  auto header = parse_header(std::span<const std::uint8_t, kHeaderLen>(record.data(), kHeaderLen));
  base::ByteView body(record.data() + kHeaderLen, record.size() - kHeaderLen);

  if (header.type == kHandshakeType && body.size() >= kServerHelloMinBody && body[0] == 2) {
    ServerRandom random;
    std::copy_n(body.begin() + kServerRandomOffset, random.size(), random.begin());
    auto hmac = HmacSha1::create(base::view(password_));
    if (!hmac) return std::unexpected(std::move(hmac.error()));
    hmac->update(random);
    auto mask = crypto::sha256(base::view(password_), random);
    if (!mask) return std::unexpected(std::move(mask.error()));
    // Members change only once both the HMAC and the mask exist; a failure above leaves the
    // earlier state whole.
    server_random_ = random;
    hmac_ = std::move(*hmac);
    mask_ = *mask;
    return {};
  }
  if (header.type != kApplicationDataType) return {};
  verified_ = false;
  if (!hmac_ || body.size() <= kV3TagLen) return {};
  base::ByteView data = body.subspan(kV3TagLen);
  // The HMAC runs over the data as received, still masked, so this has to come before the XOR
  // below.
  hmac_->update(data);
  if (!tag_matches(*hmac_, body.first(kV3TagLen))) return {};
  // The mask starts again with each record: data byte 0 and data byte 32 both use mask_[0].
  for (std::size_t i = 0; i < data.size(); ++i) record[kHeaderLen + kV3TagLen + i] ^= mask_[i % mask_.size()];
  // `body` and `data` point into the record, so the tag is removed only after their last use. A
  // 104-byte body becomes 100 and the header is rewritten to match.
  record.erase(record.begin() + kHeaderLen, record.begin() + kHeaderLen + kV3TagLen);
  std::size_t len = record.size() - kHeaderLen;
  record[3] = static_cast<std::uint8_t>(len >> 8);
  record[4] = static_cast<std::uint8_t>(len & 0xff);
  verified_ = true;
  return {};
}

base::Result<V3DataCodec> V3DataCodec::derive(base::ByteView password, const ServerRandom& random,
                                              std::optional<HmacSha1> handshake) {
  auto c = HmacSha1::create(password);
  if (!c) return std::unexpected(std::move(c.error()));
  // Copied while only the key is in it; from here the two directions differ by their last byte, C
  // or S.
  HmacSha1 s = *c;
  static constexpr std::uint8_t kC[] = {'C'};
  static constexpr std::uint8_t kS[] = {'S'};
  c->update(random);
  c->update(kC);
  s.update(random);
  s.update(kS);
  return V3DataCodec(std::move(*c), std::move(s), std::move(handshake));
}

base::VoidResult V3DataCodec::encode(base::ByteView data, base::Bytes& out) {
  c_.update(data);
  auto tag = c_.value();
  if (!tag) return std::unexpected(std::move(tag.error()));
  base::ByteView t(tag->data(), kV3TagLen);
  // The tag is fed back, so the next tag covers this one too and equal data gets a different tag
  // each time.
  c_.update(t);
  // The announced length includes the tag: 3 bytes of data give 7.
  append_data_header(out, data.size() + kV3TagLen);
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

base::Result<std::optional<std::size_t>> V3DataCodec::on_record(const RecordHeader& header, base::ByteView body) {
  if (header.type != kApplicationDataType) return std::nullopt;
  if (handshake_) {
    // The handshake HMAC runs over bodies without their tags, hence false here and true for s_. A
    // match returns before s_ is touched, keeping it in step with the server's data records.
    if (shadowtls_v3_verify_hmac(header.version, body, *handshake_, false)) return std::nullopt;
    // The failed check may have fed this body into the handshake HMAC, so it is given up for good
    // and the same record is tried as data.
    handshake_.reset();
  }
  if (!shadowtls_v3_verify_hmac(header.version, body, s_, true)) {
    return base::fail(base::IoErrorKind::InvalidData, std::string(kAppdataVerifyText));
  }
  // For a body that is just a tag this offset equals the body size, which means no data.
  return kV3TagLen;
}

}  // namespace zelmio::core::outbound::shadowtls
