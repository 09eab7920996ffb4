#pragma once
// The byte-level pieces of ShadowTLS, without I/O: record headers, the v3
// ClientHello session-id tag, the v3 handshake filter that checks and
// unmasks the camouflage server's tagged records, and the v3 data-record
// codec with its running tags. The streams of handshake.h and stream.h
// drive them.
//
// HMAC here is HMAC-SHA1 keyed with the line's password; a v3 tag is the
// first 4 bytes of a running HMAC's current value, a v2 tag the first 8.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/crypto/hmac_sha1.h"

namespace zelmio::core::outbound::shadowtls {

using crypto::HmacSha1;

inline constexpr std::size_t kHeaderLen = 5;
inline constexpr std::uint8_t kHandshakeType = 22;
inline constexpr std::uint8_t kApplicationDataType = 23;
inline constexpr std::size_t kV3TagLen = 4;
inline constexpr std::size_t kV2TagLen = 8;
inline constexpr std::size_t kMaxBodyLen = 65535;
inline constexpr std::size_t kSessionIdLen = 32;
inline constexpr std::size_t kSessionRandomLen = 28;
inline constexpr std::size_t kServerRandomLen = 32;

inline constexpr std::string_view kUnexpectedEofText = "unexpected eof";
inline constexpr std::string_view kWriteWholeText = "failed to write whole data";
inline constexpr std::string_view kAppdataVerifyText = "appdata verify failed";

using ServerRandom = std::array<std::uint8_t, kServerRandomLen>;
using SessionId = std::array<std::uint8_t, kSessionIdLen>;

struct RecordHeader {
  std::uint8_t type = 0;
  std::array<std::uint8_t, 2> version{};
  std::uint16_t length = 0;
};

RecordHeader parse_header(std::span<const std::uint8_t, kHeaderLen> bytes);
// 17 03 03 and the body length.
void append_data_header(base::Bytes& out, std::size_t body_len);

// The v3 session id for the encoded ClientHello `hello`, whose session id
// (bytes 39..70) is all zeros: 32 zero bytes for a hello shorter than 71
// bytes, else `random` and the tag over the hello with its session id set
// to `random` and four zero bytes. `keyed` is an HMAC into which nothing
// has been fed; it is copied, not changed.
SessionId session_id_with_random(const HmacSha1& keyed, base::ByteView hello,
                                 std::span<const std::uint8_t, kSessionRandomLen> random);
// The same with 28 bytes from the operating system's random source.
SessionId shadowtls_session_id(const HmacSha1& keyed, base::ByteView hello);

// The v3 tag check of one record body: false for a version other than
// 03 03 or a body shorter than the tag, the state then left as it is;
// otherwise body[4..] is fed into the state, and with `append_tag` the
// state's tag after it as well, whether or not it matched body[0..4].
bool shadowtls_v3_verify_hmac(std::array<std::uint8_t, 2> version, base::ByteView body, HmacSha1& state,
                              bool append_tag);

// What the v3 handshake stream learns from the camouflage server's records
// and how it rewrites them before the TLS client sees them.
class V3HandshakeFilter {
 public:
  explicit V3HandshakeFilter(base::SecretBytes password);

  // `record` is one whole record, header and body; it is rewritten in
  // place: a tagged ApplicationData record loses its tag (the length in
  // its header goes down by 4) and its data is unmasked. A ServerHello
  // (handshake record whose body is longer than 38 bytes and begins with 2)
  // sets the server random, the handshake HMAC and the mask key.
  [[nodiscard]] base::VoidResult on_record(base::Bytes& record);

  const std::optional<ServerRandom>& server_random() const { return server_random_; }
  // Whether the last ApplicationData record carried a valid tag.
  bool verified() const { return verified_; }
  const std::optional<HmacSha1>& handshake_hmac() const { return hmac_; }

 private:
  base::SecretBytes password_;
  std::optional<ServerRandom> server_random_;
  std::optional<HmacSha1> hmac_;
  std::array<std::uint8_t, 32> mask_{};
  bool verified_ = false;
};

// The tags of v3 data records: C for what the client writes, S for what
// the server sends, and the handshake HMAC that still recognises the
// camouflage server's late records (session tickets) until the first
// record it does not recognise.
class V3DataCodec {
 public:
  V3DataCodec(HmacSha1 c, HmacSha1 s, std::optional<HmacSha1> handshake)
      : c_(std::move(c)), s_(std::move(s)), handshake_(std::move(handshake)) {}

  // C and S from the password and the server random.
  [[nodiscard]] static base::Result<V3DataCodec> derive(base::ByteView password, const ServerRandom& random,
                                          std::optional<HmacSha1> handshake);

  // Appends one record for `data` (at most kMaxBodyLen - 4 bytes) to out.
  [[nodiscard]] base::VoidResult encode(base::ByteView data, base::Bytes& out);

  // The data offset within body for a record that carries data (possibly
  // none), nothing for a record to drop, or "appdata verify failed".
  [[nodiscard]] base::Result<std::optional<std::size_t>> on_record(const RecordHeader& header, base::ByteView body);

  bool skipping() const { return handshake_.has_value(); }

 private:
  HmacSha1 c_;
  HmacSha1 s_;
  std::optional<HmacSha1> handshake_;
};

}  // namespace zelmio::core::outbound::shadowtls
