// The Shadowsocks TCP client codec, bytes in and bytes out: the wire form of
// each method family's request, the readers' handling of the server's
// response, and the AEAD-2022 header checks. The server side here is built
// from the method ciphers directly; the integration tests speak to an
// independent server.

#include "core/outbound/shadowsocks/tcprelay/crypto_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/crypto/aes_block.h"
#include "core/crypto/blake3.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {
namespace {

using M = ShadowsocksMethod;

// The fixed time for codecs and built responses, so timestamp checks do not depend on when the
// tests run.
constexpr std::uint64_t kNow = 1'700'000'000;

// The lambda captures the time by value, so the timings stay valid after this function returns.
// The optional leaves room for a clock that has no time to give, which a later test uses.
ShadowsocksTimings fixed_clock(std::uint64_t now = kNow) {
  ShadowsocksTimings t;
  t.clock = [now]() -> std::optional<std::uint64_t> { return now; };
  return t;
}

common::Address domain_target() { return common::DomainName{"example.com", 443}; }
common::Address v4_target() { return common::SocketAddrV4{{10, 1, 2, 3}, 8080}; }

// Gives the encoded address for comparison with a decrypted request, so that the expectations need
// no hand-counted sizes.
base::Bytes address_bytes(const common::Address& a) {
  base::Bytes out;
  EXPECT_TRUE(common::write_address(a, out).has_value());
  return out;
}

// Because 31 is odd, the pattern repeats only after 256 bytes, and neighbouring bytes differ. Lost
// or shifted data therefore shows up where a constant fill would hide it. The seed keeps keys,
// salts and payloads apart.
base::Bytes filler(std::size_t n, std::uint8_t seed = 1) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

base::Bytes cat(std::initializer_list<base::ByteView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string b64_key(std::size_t len, std::uint8_t seed) { return base::base64_encode(filler(len, seed)); }

// A password that fits the method: any text, or base64 of a key for AEAD-2022.
std::string password_for(M method, std::uint8_t seed = 7) {
  // The seed changes only the AEAD-2022 key; the text password is the same for any seed.
  return is_aead2022(method) ? b64_key(method_key_len(method), seed) : "secret password";
}

// An empty password selects the default that fits the method. Tests that need a special form, such
// as a chain of keys, pass their own.
ShadowsocksServerConfig config_for(M method, std::string password = {}) {
  if (password.empty()) password = password_for(method);
  auto c = ss_server_config_new(common::DomainName{"server.test", 8388}, password, method);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return std::move(*c);
}

// Defaults to the domain target and the fixed clock. The codec draws its salt on creation, so two
// codecs from one config differ, and a response has to be built for the codec that reads it.
ShadowsocksClientCodec codec_for(const ShadowsocksServerConfig& config, common::Address target = domain_target(),
                                 ShadowsocksTimings timings = fixed_clock()) {
  auto c = ShadowsocksClientCodec::create(config, std::move(target), std::move(timings));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return std::move(*c);
}

// One complete write: steps until the codec says it is done.
std::size_t write_all(ShadowsocksClientCodec& codec, base::ByteView data, base::Bytes& wire) {
  // The same data is passed at each step, because the codec keeps its own position in it. A first
  // write of 20000 bytes takes two steps with an AEAD method, and only the final one gives the
  // count.
  for (;;) {
    auto step = codec.encode(data, wire);
    EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().text());
    // A failed step also ends the loop, with a count of 0; otherwise a codec that keeps failing
    // would never let the test finish.
    if (!step || step->complete) return step ? step->taken : 0;
  }
}

// Everything the reader hands out for `wire` fed in pieces of `piece` bytes,
// then the end of the stream. Stops at the first error, which it returns.
struct ReadOutcome {
  // Holds what was handed out before an error too, so tests can check that good chunks ahead of a
  // bad one were delivered.
  base::Bytes plain;
  std::optional<base::IoError> error;
};

// Drives the codec as a stream would: first hand out what is already decrypted, then ask for
// space, fill it and commit. Asking for input only when take gives nothing keeps the data in
// order. The piece size models the transport, out_buf the caller's buffer.
ReadOutcome read_all(ShadowsocksClientCodec& codec, base::ByteView wire, std::size_t piece = SIZE_MAX,
                     std::size_t out_buf = 4096) {
  ReadOutcome r;
  base::Bytes buf(out_buf);
  auto fail = [&](const base::IoError& e) {
    r.error = e;
    return r;
  };
  for (;;) {
    auto taken = codec.take(buf);
    if (!taken) return fail(taken.error());
    if (std::size_t n = *taken; n > 0) {
      r.plain.insert(r.plain.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // The salt echo becomes known with the first decrypted data, so it is checked right there; a
      // codec that has passed the check accepts further calls.
      if (auto ok = codec.verify_salt_echo(); !ok) return fail(ok.error());
      continue;
    }
    // Once this holds, the codec does no buffering and the remaining wire is decrypted in a single
    // call. The piece size therefore affects only what comes before, such as the IV.
    if (codec.reads_direct()) {
      // The wire is a read-only view shared between runs, and decryption overwrites its input, so
      // it works on a copy.
      base::Bytes rest(wire.begin(), wire.end());
      if (auto ok = codec.decrypt_in_place(rest); !ok) return fail(ok.error());
      r.plain.insert(r.plain.end(), rest.begin(), rest.end());
      return r;
    }
    auto space = codec.read_space();
    std::size_t n = std::min({space.size(), piece, wire.size()});
    // Zero bytes to copy stands for the end of the transport. Whether that end is clean depends on
    // where the decoder stands, which finish decides.
    if (n == 0) {
      if (auto ok = codec.finish(); !ok) return fail(ok.error());
      // Covers a response that ends without any plaintext, for which the check after take was
      // never reached.
      if (auto ok = codec.verify_salt_echo(); !ok) return fail(ok.error());
      return r;
    }
    // The bytes go into the decoder's own space and count only after commit, so n must not exceed
    // the size of that space.
    std::copy_n(wire.begin(), n, space.begin());
    wire = wire.subspan(n);
    if (auto ok = codec.commit(n); !ok) return fail(ok.error());
  }
}

// ---------------------------------------------------------------------------
// A server's view of the request

struct Chunk {
  std::size_t len;
  base::Bytes payload;
};

// Opens `count` AEAD chunks from the front of `wire` (after the salt).
std::vector<base::Bytes> open_chunks(AeadCipher& cipher, base::ByteView& wire, std::size_t count) {
  // The view is passed by reference and moved past what was opened, so callers can test that
  // nothing follows. The cipher must stand at the first of these chunks, as its position advances
  // with each block.
  std::vector<base::Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Two bytes of length and a 16-byte tag. The length is readable only after the block has been
    // opened.
    base::Bytes len_block(wire.begin(), wire.begin() + 18);
    EXPECT_TRUE(cipher.open_next(len_block).has_value());
    std::size_t len = base::load_be16(len_block.data());
    base::Bytes payload(wire.begin() + 18, wire.begin() + 18 + static_cast<std::ptrdiff_t>(len + 16));
    EXPECT_TRUE(cipher.open_next(payload).has_value());
    // Cuts off the tag, which open_next leaves behind the plaintext.
    payload.resize(len);
    out.push_back(std::move(payload));
    wire = wire.subspan(18 + len + 16);
  }
  return out;
}

// An AEAD-2022 response header and first chunk, with every field settable.
struct Response2022 {
  M method;
  base::Bytes key;
  base::Bytes server_salt;
  // The default is what a server sends; requests carry 0 here.
  std::uint8_t type = kServerStreamType;
  std::uint64_t timestamp = kNow;
  // The client's salt, echoed back. It ties the response to one connection.
  base::Bytes request_salt;
  base::Bytes first;
  // Payloads after the first. They are sealed as ordinary chunks with their own length blocks.
  std::vector<base::Bytes> later;

  // Lays out the unencrypted server salt, the sealed header (type, timestamp, echoed salt, length
  // of the first payload), the sealed first payload and the later chunks. With a 16-byte salt,
  // salt and header take 16 + 27 + 16 = 59 bytes; with a 32-byte salt, 32 + 43 + 16 = 91.
  base::Bytes build() const {
    auto cipher = AeadCipher::for_salt(method, key, server_salt);
    EXPECT_TRUE(cipher.has_value());
    base::Bytes out = server_salt;
    std::size_t sealed_at = out.size();
    out.push_back(type);
    // Big-endian: the shift starts at 56 bits for the highest byte.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
    out.insert(out.end(), request_salt.begin(), request_salt.end());
    base::append_be16(out, first.size());
    // The 16 added bytes receive the tag. The span for sealing is taken only after this resize,
    // since growing the vector may move its storage.
    out.resize(out.size() + 16);
    EXPECT_TRUE(cipher->seal_next(std::span(out).subspan(sealed_at)).has_value());
    std::size_t first_at = out.size();
    out.insert(out.end(), first.begin(), first.end());
    out.resize(out.size() + 16);
    EXPECT_TRUE(cipher->seal_next(std::span(out).subspan(first_at)).has_value());
    // The same cipher goes on, so the later chunks follow the header and first payload in its
    // sequence.
    for (const auto& c : later) EXPECT_TRUE(seal_chunk(*cipher, c, out).has_value());
    return out;
  }
};

// Builds a valid response for exactly this codec by echoing its salt. Tests then change single
// fields, so a refusal can be traced to the field that was changed.
Response2022 response_for(const ShadowsocksServerConfig& config, const ShadowsocksClientCodec& codec) {
  Response2022 r;
  r.method = config.method;
  r.key = config.key.get();
  r.server_salt = filler(method_salt_len(config.method), 99);
  r.request_salt.assign(codec.sent_salt().begin(), codec.sent_salt().end());
  r.first = base::to_bytes("hello from the server");
  return r;
}

// An AEAD server response: the same form as the request, our encoder's.
base::Bytes aead_response(const ShadowsocksServerConfig& config, std::initializer_list<base::ByteView> chunks) {
  // A fixed salt makes the response the same on each run with the same config. The AEAD form has
  // no echo, so one response serves any number of codecs.
  auto enc = AeadEncoder::create(config.method, base::view(config.key), filler(method_salt_len(config.method), 55));
  EXPECT_TRUE(enc.has_value());
  base::Bytes out;
  for (auto c : chunks) EXPECT_TRUE(enc->encode(c, out).has_value());
  return out;
}

// ---------------------------------------------------------------------------
// Request wire forms

class AeadRequest : public ::testing::TestWithParam<M> {};

// Address and data share the first payload block, so a request begins with one chunk and not a
// separate header chunk. The codec's salt is sent unencrypted in front because the server needs it
// to derive the session cipher.
TEST_P(AeadRequest, FirstWriteIsSaltOneLengthAndOnePayloadBlock) {
  auto config = config_for(GetParam());
  auto codec = codec_for(config);
  auto data = filler(100);
  base::Bytes wire;
  EXPECT_EQ(write_all(codec, data, wire), 100u);

  std::size_t salt_len = method_salt_len(GetParam());
  auto addr = address_bytes(domain_target());
  ASSERT_EQ(wire.size(), salt_len + 18 + addr.size() + 100 + 16);
  EXPECT_TRUE(std::equal(codec.sent_salt().begin(), codec.sent_salt().end(), wire.begin()));
  auto cipher = AeadCipher::for_salt(GetParam(), base::view(config.key), codec.sent_salt());
  base::ByteView rest = base::ByteView(wire).subspan(salt_len);
  auto chunks = open_chunks(*cipher, rest, 1);
  EXPECT_EQ(chunks[0], cat({addr, data}));
}

// The meaning of an empty write depends on its position: the first one must still send the address
// so that the server can connect, while a later one has nothing but its own framing to send.
TEST_P(AeadRequest, EmptyFirstWriteSendsTheAddressAloneAndLaterEmptyWriteAZeroChunk) {
  auto config = config_for(GetParam());
  auto codec = codec_for(config, v4_target());
  base::Bytes wire;
  EXPECT_EQ(write_all(codec, {}, wire), 0u);
  auto cipher = AeadCipher::for_salt(GetParam(), base::view(config.key), codec.sent_salt());
  base::ByteView rest = base::ByteView(wire).subspan(method_salt_len(GetParam()));
  EXPECT_EQ(open_chunks(*cipher, rest, 1)[0], address_bytes(v4_target()));
  // The address chunk was the only one; no empty data chunk follows it.
  EXPECT_TRUE(rest.empty());

  base::Bytes later;
  EXPECT_EQ(write_all(codec, {}, later), 0u);
  EXPECT_EQ(later.size(), 34u) << "a sealed length block and a bare tag";
  // Opened with the cipher that has already read the address chunk, which shows that the second
  // write continues the same sequence.
  base::ByteView l = later;
  EXPECT_TRUE(open_chunks(*cipher, l, 1)[0].empty());
}

// Address and data together exceed one chunk. The codec fills the first chunk to the limit and
// needs a second step for the rest, and only the header write is carried across chunks like this.
TEST_P(AeadRequest, LongFirstWriteGoesOutInChunksOfAtMost16383) {
  auto config = config_for(GetParam());
  auto codec = codec_for(config);
  auto data = filler(20000);
  base::Bytes wire;
  auto step = codec.encode(data, wire);
  ASSERT_TRUE(step && !step->complete) << "the header takes a second chunk";
  step = codec.encode(data, wire);
  ASSERT_TRUE(step && step->complete);
  EXPECT_EQ(step->taken, 20000u) << "the whole first slice counts as written";

  auto cipher = AeadCipher::for_salt(GetParam(), base::view(config.key), codec.sent_salt());
  base::ByteView rest = base::ByteView(wire).subspan(method_salt_len(GetParam()));
  auto chunks = open_chunks(*cipher, rest, 2);
  EXPECT_EQ(chunks[0].size(), 0x3FFFu);
  // Joining the payloads shows that no byte was lost or doubled where the data was split.
  EXPECT_EQ(cat({chunks[0], chunks[1]}), cat({address_bytes(domain_target()), data}));

  base::Bytes later;
  EXPECT_EQ(write_all(codec, data, later), 16383u) << "one chunk per later write";
  base::ByteView l = later;
  EXPECT_EQ(open_chunks(*cipher, l, 1)[0].size(), 16383u);
}

INSTANTIATE_TEST_SUITE_P(Methods, AeadRequest, ::testing::Values(M::Aes128Gcm, M::Aes256Gcm, M::Chacha20IetfPoly1305));

// Without a cipher there is no salt either, so the wire starts with the address. After that the
// codec has no more work, and both flags tell the stream to pass bytes through.
TEST(PlainRequest, NoneSendsAddressAndDataAsTheyAreThenWritesPlain) {
  auto codec = codec_for(config_for(M::None));
  base::Bytes wire;
  EXPECT_EQ(write_all(codec, base::as_bytes("GET /"), wire), 5u);
  EXPECT_EQ(wire, cat({address_bytes(domain_target()), base::as_bytes("GET /")}));
  EXPECT_TRUE(codec.writes_plain());
  EXPECT_TRUE(codec.reads_direct());
}

struct StreamCase {
  M method;
  // Zero for methods that send no IV; their wire starts directly with encrypted bytes.
  std::size_t iv_len;
};

class StreamRequest : public ::testing::TestWithParam<StreamCase> {};

// Stream ciphers have no blocks or tags, so sizes on the wire equal plaintext sizes after the IV.
TEST_P(StreamRequest, IvThenEncryptedAddressAndData) {
  auto [method, iv_len] = GetParam();
  auto config = config_for(method);
  auto codec = codec_for(config);
  base::Bytes wire;
  EXPECT_EQ(write_all(codec, base::as_bytes("first"), wire), 5u);
  base::Bytes later;
  // Unlike the AEAD methods, which seal a zero-length chunk here, there is no framing that could
  // express an empty write.
  EXPECT_EQ(write_all(codec, {}, later), 0u);
  EXPECT_TRUE(later.empty()) << "an empty stream-cipher write sends nothing";
  EXPECT_EQ(write_all(codec, base::as_bytes("second"), later), 6u);

  // What counts as the sent salt for these methods is the IV, and it may be empty.
  ASSERT_EQ(codec.sent_salt().size(), iv_len);
  EXPECT_TRUE(std::equal(codec.sent_salt().begin(), codec.sent_salt().end(), wire.begin()));
  auto dec = StreamCipher::create(method, CipherDirection::Decrypt, base::view(config.key), codec.sent_salt(),
                                  base::view(config.password));
  ASSERT_TRUE(dec.has_value());
  base::Bytes body(wire.begin() + static_cast<std::ptrdiff_t>(iv_len), wire.end());
  // Both writes are joined and decrypted in one go. That works only if the key stream ran on from
  // the first write to the second instead of starting again.
  body.insert(body.end(), later.begin(), later.end());
  ASSERT_TRUE(dec->apply(body).has_value());
  EXPECT_EQ(body, cat({address_bytes(domain_target()), base::as_bytes("firstsecond")}));
}

INSTANTIATE_TEST_SUITE_P(Methods, StreamRequest,
                         ::testing::Values(StreamCase{M::Aes128Ctr, 16}, StreamCase{M::Aes256Cfb, 16},
                                           StreamCase{M::Camellia128Cfb8, 16}, StreamCase{M::Chacha20Ietf, 12},
                                           StreamCase{M::Rc4Md5, 16}, StreamCase{M::Table, 0},
                                           StreamCase{M::Rc4, 0}));

// The fixed header and first chunk of an AEAD-2022 request, opened.
struct Opened2022 {
  std::uint8_t type;
  std::uint64_t timestamp;
  // The first payload without its tag: address, padding length, padding and data.
  base::Bytes first;
  std::vector<base::Bytes> later;
};

// Expects the wire to start at the fixed header, so the caller skips the salt and any identity
// headers first. Later chunks are opened only as far as the caller asks, with the cipher
// continuing from the first payload.
Opened2022 open_request_2022(const ShadowsocksServerConfig& config, base::ByteView salt, base::ByteView wire,
                             std::size_t later_chunks = 0) {
  auto cipher = AeadCipher::for_salt(config.method, base::view(config.key), salt);
  // 27 bytes: type 1, timestamp 8, length 2 and tag 16.
  base::Bytes fixed(wire.begin(), wire.begin() + 27);
  EXPECT_TRUE(cipher->open_next(fixed).has_value());
  Opened2022 r;
  r.type = fixed[0];
  r.timestamp = 0;
  for (int i = 1; i <= 8; ++i) r.timestamp = r.timestamp << 8 | fixed[i];
  // The length follows type and timestamp at offset 9 and covers the first payload without its
  // tag.
  std::size_t len = base::load_be16(base::ByteView(fixed).subspan(9).data());
  base::Bytes first(wire.begin() + 27, wire.begin() + 27 + static_cast<std::ptrdiff_t>(len + 16));
  EXPECT_TRUE(cipher->open_next(first).has_value());
  first.resize(len);
  r.first = std::move(first);
  auto rest = wire.subspan(27 + len + 16);
  r.later = open_chunks(*cipher, rest, later_chunks);
  return r;
}

class Aead2022Request : public ::testing::TestWithParam<M> {};

// With data to send, no padding is added, but its two-byte length still stands between address and
// data, as zero.
TEST_P(Aead2022Request, SaltFixedHeaderAndFirstChunkWithoutPaddingWhenDataGoes) {
  auto config = config_for(GetParam());
  auto codec = codec_for(config);
  base::Bytes wire;
  EXPECT_EQ(write_all(codec, base::as_bytes("payload"), wire), 7u);
  std::size_t salt_len = method_salt_len(GetParam());
  auto opened = open_request_2022(config, codec.sent_salt(), base::ByteView(wire).subspan(salt_len));
  EXPECT_EQ(opened.type, 0);
  EXPECT_EQ(opened.timestamp, kNow);
  EXPECT_EQ(opened.first, cat({address_bytes(domain_target()), base::Bytes{0, 0}, base::as_bytes("payload")}));
}

// Without data, the first payload would have a size given by the address alone, so padding is
// added. Its length is read from the payload, and the test only holds it to the limit and to the
// actual size.
TEST_P(Aead2022Request, EmptyFirstWritePadsWithUpTo900Bytes) {
  auto config = config_for(GetParam());
  auto codec = codec_for(config, v4_target());
  base::Bytes wire;
  EXPECT_EQ(write_all(codec, {}, wire), 0u);
  auto opened = open_request_2022(config, codec.sent_salt(),
                                  base::ByteView(wire).subspan(method_salt_len(GetParam())));
  auto addr = address_bytes(v4_target());
  // Makes sure that the two length bytes exist before they are read.
  ASSERT_GE(opened.first.size(), addr.size() + 2);
  std::size_t padding = base::load_be16(base::ByteView(opened.first).subspan(addr.size()).data());
  EXPECT_LE(padding, 900u);
  EXPECT_EQ(opened.first.size(), addr.size() + 2 + padding);
}

// AEAD-2022 chunks hold up to 65535 bytes. The first one takes 7 address bytes, 2 for the padding
// length and 65526 of data, which leaves 4474 for the second chunk.
TEST_P(Aead2022Request, FirstWriteOf70000BytesIsAFullFirstChunkAndOneMore) {
  auto config = config_for(GetParam());
  auto codec = codec_for(config, v4_target());
  auto data = filler(70000);
  base::Bytes wire;
  EXPECT_EQ(write_all(codec, data, wire), 70000u);
  auto opened = open_request_2022(config, codec.sent_salt(),
                                  base::ByteView(wire).subspan(method_salt_len(GetParam())), 1);
  EXPECT_EQ(opened.first.size(), 0xFFFFu);
  EXPECT_EQ(cat({opened.first, opened.later[0]}), cat({address_bytes(v4_target()), base::Bytes{0, 0}, data}));
}

INSTANTIATE_TEST_SUITE_P(Methods, Aead2022Request,
                         ::testing::Values(M::Blake3Aes128Gcm2022, M::Blake3Aes256Gcm2022,
                                           M::Blake3Chacha20Poly13052022, M::Blake3Chacha8Poly13052022));

// AES-decrypts identity header i and compares it with the hash of the key it
// must name.
void expect_identity_header(M method, base::ByteView identity_key, base::ByteView salt, base::ByteView header,
                            base::ByteView next_key) {
  // The derivation fills 32 bytes, and the method's key length decides how many of them become the
  // AES key.
  std::array<std::uint8_t, 32> subkey;
  // The order of the input matters: the identity key first, then the request's salt. Because of
  // the salt, the same key gives a different header on each connection.
  crypto::blake3_derive_key(kIdentitySubkeyContext, cat({identity_key, salt}), subkey);
  auto aes = crypto::AesBlock::create(std::span(subkey).first(method_key_len(method)));
  ASSERT_TRUE(aes.has_value());
  std::array<std::uint8_t, 16> block;
  std::copy_n(header.begin(), 16, block.begin());
  ASSERT_TRUE(aes->decrypt(block).has_value());
  auto hash = crypto::blake3_hash(next_key);
  // A header has room for 16 bytes, so only the first half of the 32-byte hash is compared.
  EXPECT_TRUE(std::equal(block.begin(), block.end(), hash.begin()));
}

// In a password with several keys the last one is the user's and those before it are identity
// keys. Each header is encrypted with one key of the chain and names the one after it, so the
// second header leads to the user key.
TEST(Aead2022Identity, TwoIdentityHeadersNameTheNextKeyEach) {
  auto i1 = b64_key(16, 1), i2 = b64_key(16, 2), user = b64_key(16, 3);
  auto config = config_for(M::Blake3Aes128Gcm2022, i1 + ":" + i2 + ":" + user);
  ASSERT_EQ(config.identity_keys->size(), 2u);
  auto codec = codec_for(config);
  base::Bytes wire;
  write_all(codec, base::as_bytes("x"), wire);
  auto salt = codec.sent_salt();
  base::ByteView w = wire;
  // Salt at 0, first identity header at 16, second at 32, and the sealed fixed header at 48. All
  // identity headers depend on the same salt.
  expect_identity_header(M::Blake3Aes128Gcm2022, (*config.identity_keys)[0].get(), salt, w.subspan(16, 16),
                         (*config.identity_keys)[1].get());
  expect_identity_header(M::Blake3Aes128Gcm2022, (*config.identity_keys)[1].get(), salt, w.subspan(32, 16),
                         base::view(config.key));
  auto opened = open_request_2022(config, salt, w.subspan(48));
  EXPECT_EQ(opened.type, 0);
}

// With a single key the identity list stays empty, and the fixed header follows directly after the
// 32-byte salt. If any header had been put between them, opening at offset 32 would fail.
TEST(Aead2022Identity, Method39WithoutIdentityKeysStartsWithSaltAndFixedHeader) {
  auto config = config_for(M::Blake3Aes256Gcm2022);
  auto codec = codec_for(config);
  base::Bytes wire;
  write_all(codec, base::as_bytes("x"), wire);
  auto opened = open_request_2022(config, codec.sent_salt(), base::ByteView(wire).subspan(32));
  EXPECT_EQ(opened.type, 0);
}

TEST(Aead2022Identity, ChaChaMethodsNeverCarryIdentityHeaders) {
  for (M method : {M::Blake3Chacha20Poly13052022, M::Blake3Chacha8Poly13052022}) {
    auto config = config_for(method);
    // Keys a configuration could not have produced for these methods.
    config.identity_keys = std::make_shared<const std::vector<base::SecretBytes>>(
        std::vector<base::SecretBytes>{base::SecretBytes(filler(32, 5))});
    // The codec itself must ignore the keys: identity headers are AES blocks, which the ChaCha
    // methods do not use.
    auto codec = codec_for(config);
    base::Bytes wire;
    write_all(codec, base::as_bytes("x"), wire);
    auto opened = open_request_2022(config, codec.sent_salt(), base::ByteView(wire).subspan(32));
    EXPECT_EQ(opened.type, 0) << method_facts(method).name;
  }
}

TEST(Aead2022Clock, AClockBefore1970FailsTheFirstWriteAndTheHeaderRead) {
  ShadowsocksTimings before;
  // An empty optional is how the clock reports a time that cannot be expressed as seconds since
  // 1970.
  before.clock = []() -> std::optional<std::uint64_t> { return std::nullopt; };
  auto config = config_for(M::Blake3Aes128Gcm2022);
  auto codec = codec_for(config, domain_target(), before);
  base::Bytes wire;
  auto step = codec.encode(base::as_bytes("x"), wire);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().text(), "SystemTime::now() is before UNIX Epoch!");
  // Reading needs the clock as well, to judge the server's timestamp. The salt exists from
  // creation, so a matching response can be built although the write failed.
  auto r = read_all(codec, response_for(config, codec).build());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "SystemTime::now() is before UNIX Epoch!");
}

// ---------------------------------------------------------------------------
// Reading AEAD responses

TEST(AeadResponse, ChunksInAnySegmentationGiveTheSameBytesAndZeroChunksAreSkipped) {
  auto config = config_for(M::Aes256Gcm);
  // A full chunk, so that with pieces of one byte both the length block and a large payload are
  // put together from many reads.
  auto big = filler(16383, 3);
  auto wire = aead_response(config, {base::as_bytes("abc"), {}, big, base::as_bytes("end")});
  // The caller's buffer is ten bytes throughout, so the large chunk is also handed out over many
  // calls while only the transport's cuts change.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, SIZE_MAX}) {
    auto codec = codec_for(config);
    auto r = read_all(codec, wire, piece, 10);
    ASSERT_FALSE(r.error) << r.error->text();
    // The zero-length chunk adds nothing, and it must not be taken for the end, since more data
    // follows it.
    EXPECT_EQ(r.plain, cat({base::as_bytes("abc"), big, base::as_bytes("end")})) << "piece " << piece;
  }
}

TEST(AeadResponse, LengthAbove3FFFIsDataTooLong) {
  auto config = config_for(M::Aes128Gcm);
  auto salt = filler(16, 55);
  // Seals the length block by hand, because a well-behaved encoder would not produce a length over
  // the limit.
  auto cipher = AeadCipher::for_salt(M::Aes128Gcm, base::view(config.key), salt);
  base::Bytes wire = salt;
  std::size_t at = wire.size();
  // 0x4000 is the smallest refused value, one above 0x3FFF. No payload follows, as the length is
  // rejected before one is awaited.
  base::append_be16(wire, 0x4000);
  wire.resize(wire.size() + 16);
  ASSERT_TRUE(cipher->seal_next(std::span(wire).subspan(at)).has_value());
  auto codec = codec_for(config);
  auto r = read_all(codec, wire);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), base::IoErrorKind::Other);
  EXPECT_EQ(r.error->text(),
            "buffer size too large (0x4000), AEAD encryption protocol requires buffer to be smaller than 0x3FFF, "
            "the higher two bits must be set to zero");
}

TEST(AeadResponse, ForgedBlocksAreRefused) {
  auto config = config_for(M::Chacha20IetfPoly1305);
  auto wire = aead_response(config, {base::as_bytes("genuine data")});
  struct Case {
    std::size_t offset;  // from the end of the salt
    const char* text;
  };
  // The offsets are the first byte of the length, the last byte of its tag, the first payload byte
  // and the last byte of the payload's tag: 18 + 12 + 15 = 45 for twelve bytes of data. The error
  // text names the block that failed.
  for (auto [offset, text] : {Case{0, "decrypt length failed"}, Case{17, "decrypt length failed"},
                              Case{18, "decrypt data failed"}, Case{18 + 12 + 15, "decrypt data failed"}}) {
    auto forged = wire;
    // 32 skips the salt of this method. A single flipped bit is enough for the tag check to fail.
    forged[32 + offset] ^= 0x01;
    auto codec = codec_for(config);
    auto r = read_all(codec, forged);
    ASSERT_TRUE(r.error) << offset;
    EXPECT_EQ(r.error->text(), text) << offset;
    EXPECT_TRUE(r.plain.empty()) << "nothing of a forged chunk is handed out";
  }
}

TEST(AeadResponse, EndOfStreamIsCleanOnlyBetweenChunks) {
  auto config = config_for(M::Aes128Gcm);
  auto wire = aead_response(config, {base::as_bytes("0123456789")});
  // 60 bytes: salt 16, length block 18, payload 10, tag 16. A cut at 34 leaves a valid length
  // block whose payload is missing, so the chunk has begun and the end is not clean.
  std::size_t whole = wire.size();
  struct Case {
    std::size_t cut;
    bool clean;
    std::string_view plain;
  };
  // The salt alone and then the end is an empty answer; any cut inside the
  // salt or a block is an error.
  for (auto [cut, clean, plain] : {Case{0, false, ""}, Case{8, false, ""}, Case{16, true, ""},
                                   Case{16 + 5, false, ""}, Case{16 + 18, false, ""}, Case{whole - 1, false, ""},
                                   Case{whole, true, "0123456789"}}) {
    // A new codec per cut, since decoding changes its state and finish ends it.
    auto codec = codec_for(config);
    auto r = read_all(codec, base::ByteView(wire).first(cut));
    if (clean) {
      EXPECT_FALSE(r.error) << cut;
      EXPECT_EQ(base::as_text(r.plain), plain);
    } else {
      ASSERT_TRUE(r.error) << cut;
      EXPECT_EQ(r.error->kind(), base::IoErrorKind::UnexpectedEof) << cut;
    }
  }
}

TEST(StreamResponse, IvThenDecryptedInPlaceAndEndBeforeTheIvIsAnError) {
  auto config = config_for(M::Aes192Cfb8);
  auto iv = filler(16, 42);
  auto enc = StreamCipher::create(M::Aes192Cfb8, CipherDirection::Encrypt, base::view(config.key), iv);
  base::Bytes body = base::to_bytes("stream cipher response");
  ASSERT_TRUE(enc->apply(body).has_value());
  auto wire = cat({iv, body});
  auto codec = codec_for(config);
  // The 16-byte IV comes in as pieces of 5, 5, 5 and 1. After that the codec reads directly and
  // the rest is decrypted in one call.
  auto r = read_all(codec, wire, 5);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(base::as_text(r.plain), "stream cipher response");

  // No byte at all and one byte short of the IV. Both are errors here, whereas AEAD-2022 takes an
  // end before the first byte as an empty answer.
  for (std::size_t cut : {0, 15}) {
    auto early = codec_for(config);
    auto e = read_all(early, base::ByteView(wire).first(cut));
    ASSERT_TRUE(e.error) << cut;
    EXPECT_EQ(e.error->kind(), base::IoErrorKind::UnexpectedEof);
  }
}

// ---------------------------------------------------------------------------
// Reading AEAD-2022 responses

class Aead2022Response : public ::testing::TestWithParam<M> {
 protected:
  // The order of the three members matters: the codec is built from the config, and the response
  // needs both, as it echoes the codec's salt.
  ShadowsocksServerConfig config_ = config_for(GetParam());
  ShadowsocksClientCodec codec_ = codec_for(config_);
  Response2022 resp_ = response_for(config_, codec_);
};

// Pieces of 13 bytes cut the salt, the header and the chunks at varying places, and the five-byte
// reader splits the payloads. The empty chunk in the middle must leave no trace.
TEST_P(Aead2022Response, HeaderInSeveralPiecesThenChunks) {
  resp_.later = {base::to_bytes("second"), {}, base::to_bytes("third")};
  auto r = read_all(codec_, resp_.build(), 13, 5);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(base::as_text(r.plain), "hello from the serversecondthird");
}

TEST_P(Aead2022Response, EndBeforeAnyByteIsAnEmptyAnswerAndInsideTheHeaderTooShort) {
  // An empty wire drives the codec straight to finish, which uses it up; the second half of the
  // test therefore needs a fresh one.
  auto clean = read_all(codec_, {});
  EXPECT_FALSE(clean.error);
  EXPECT_TRUE(clean.plain.empty());

  std::size_t h = ss2022_response_header_len(GetParam());
  // The length covers the salt as well as the sealed header, and the salt counts twice because it
  // is echoed: 59 bytes with 16-byte salts and 91 with 32-byte salts.
  EXPECT_EQ(h, GetParam() == M::Blake3Aes128Gcm2022 ? 59u : 91u);
  auto fresh = codec_for(config_);
  auto wire = response_for(config_, fresh).build();
  // One byte short is the largest incomplete header. The message counts from the start of the
  // salt.
  auto r = read_all(fresh, base::ByteView(wire).first(h - 1));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "header too short, expecting " + std::to_string(h) + " bytes, but found " +
                                 std::to_string(h - 1) + " bytes");
}

TEST_P(Aead2022Response, TimestampWindowIsThirtySecondsEitherWay) {
  struct Case {
    std::int64_t skew;
    bool ok;
  };
  // Pairs on both sides of each limit: a difference of 30 seconds is accepted, 31 is not, whether
  // the server's clock is ahead or behind.
  for (auto [skew, ok] : {Case{30, true}, Case{-30, true}, Case{31, false}, Case{-31, false}}) {
    auto codec = codec_for(config_);
    auto resp = response_for(config_, codec);
    // Computed in signed arithmetic so that a negative skew is subtracted, then stored in the
    // unsigned field.
    resp.timestamp = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + skew);
    auto r = read_all(codec, resp.build());
    if (ok) {
      EXPECT_FALSE(r.error) << skew;
      continue;
    }
    ASSERT_TRUE(r.error) << skew;
    EXPECT_EQ(r.error->text(), "invalid timestamp " + std::to_string(resp.timestamp) + " - now " +
                                   std::to_string(kNow) + " = " + std::to_string(skew));
  }
}

TEST_P(Aead2022Response, WrongTypeWrongKeyAndForgedChunks) {
  // 0 is the type of a request, so a client's own message sent back to it is refused as a
  // response.
  resp_.type = 0;
  auto r = read_all(codec_, resp_.build());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "invalid stream type, expecting 0x1, but found 0x0");

  // Each part uses a new codec and a response built for it, so an earlier failure or a foreign
  // salt cannot be the cause of the next one.
  auto other = codec_for(config_);
  auto resp = response_for(config_, other);
  // With a different key the header does not open, and the error appears before any field of it is
  // looked at.
  resp.key = filler(method_key_len(GetParam()), 200);
  r = read_all(other, resp.build());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "decrypt header chunk failed");

  auto third = codec_for(config_);
  resp = response_for(config_, third);
  resp.later = {base::to_bytes("later")};
  auto wire = resp.build();
  // The offset where the first payload's tag ends and the length block of the later chunk begins.
  std::size_t first_end = ss2022_response_header_len(GetParam()) + resp.first.size() + 16;
  auto forged = wire;
  // The last byte of the first payload's tag, so the header is accepted and the failure belongs to
  // the data.
  forged[first_end - 1] ^= 0x80;
  r = read_all(third, forged);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "decrypt data failed");
  auto fourth = codec_for(config_);
  resp = response_for(config_, fourth);
  resp.later = {base::to_bytes("later")};
  forged = resp.build();
  // Past the two length bytes and into the tag of the length block. The fourth response has the
  // same layout as the third, so the offset still holds.
  forged[first_end + 3] ^= 0x80;
  r = read_all(fourth, forged);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "decrypt length failed");
  // The first chunk was verified and handed out before the damaged one was reached, so its text
  // stays.
  EXPECT_EQ(base::as_text(r.plain), "hello from the server");
}

TEST_P(Aead2022Response, EchoOfAnotherSaltFailsTheFirstReadAndAMatchIsCheckedOnce) {
  // One changed bit is enough. The response is sealed after the change, so it opens correctly and
  // only the comparison of salts can refuse it.
  resp_.request_salt[0] ^= 1;
  auto r = read_all(codec_, resp_.build());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "received TCP response header with unmatched salt");
  EXPECT_EQ(r.error->kind(), base::IoErrorKind::Other);

  // The positive side: the untouched response passes through the same path.
  auto good = codec_for(config_);
  auto wire = response_for(config_, good).build();
  auto ok = read_all(good, wire);
  ASSERT_FALSE(ok.error);
  EXPECT_TRUE(good.verify_salt_echo().has_value()) << "passes once, never compared again";
}

TEST_P(Aead2022Response, AResponseToAnotherRequestIsRefused) {
  // A recorded answer replayed to a new connection echoes the old salt.
  auto replayed = response_for(config_, codec_).build();
  // The key and the fixed clock are the same for both codecs, so the recording opens and its time
  // is valid. Only the salt that the new codec drew for itself tells the two connections apart.
  auto next = codec_for(config_);
  auto r = read_all(next, replayed);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "received TCP response header with unmatched salt");
}

INSTANTIATE_TEST_SUITE_P(Methods, Aead2022Response,
                         ::testing::Values(M::Blake3Aes128Gcm2022, M::Blake3Aes256Gcm2022,
                                           M::Blake3Chacha20Poly13052022, M::Blake3Chacha8Poly13052022));

// ---------------------------------------------------------------------------
// Read splits over a recorded response: however the transport cuts the
// stream, and however large the reader's buffer, the plaintext and the error
// are those of a transport that brings one chunk per read.

// Like read_all, but each transport read ends at the next of `cuts` (offsets
// into wire), or at the end of what the decoder has room for.
ReadOutcome read_cut(ShadowsocksClientCodec& codec, base::ByteView wire, std::vector<std::size_t> cuts,
                     std::size_t out_buf) {
  ReadOutcome r;
  base::Bytes buf(out_buf);
  std::size_t at = 0;
  // The end of the wire closes the list, so the last stretch is read as well. The cuts must be in
  // ascending order, because next_cut only moves forward.
  cuts.push_back(wire.size());
  std::size_t next_cut = 0;
  for (;;) {
    // Hands out decrypted data before reading more, as read_all does. The salt echo is not checked
    // here, as the recorded responses are built for the codec that reads them.
    auto taken = codec.take(buf);
    if (!taken) {
      r.error = taken.error();
      return r;
    }
    if (*taken > 0) {
      r.plain.insert(r.plain.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*taken));
      continue;
    }
    while (next_cut < cuts.size() && cuts[next_cut] <= at) ++next_cut;
    // A cut can lie beyond a shortened wire, for example when the chunk ends of the full response
    // are used on it, so it is limited to the real size.
    std::size_t until = next_cut < cuts.size() ? std::min(cuts[next_cut], wire.size()) : wire.size();
    auto space = codec.read_space();
    // If the decoder has less room than the distance to the cut, the read ends early and the same
    // cut applies to the next one.
    std::size_t n = std::min(space.size(), until - at);
    // No bytes left: the stream is over, and finish decides whether that is an error at this
    // position.
    if (n == 0) {
      if (auto ok = codec.finish(); !ok) r.error = ok.error();
      return r;
    }
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
    at += n;
    if (auto ok = codec.commit(n); !ok) {
      r.error = ok.error();
      return r;
    }
  }
}

// A response as the server sent it, with the offset where each of its
// blocks (salt or header, then every chunk) ends.
struct Recorded {
  std::function<ShadowsocksClientCodec()> codec;  // a fresh client whose response this is
  // Takes the codec because an AEAD-2022 response echoes its salt; the plain AEAD recording
  // ignores the argument.
  std::function<base::Bytes(const ShadowsocksClientCodec&)> wire;
  std::vector<std::size_t> chunk_ends;
  // The sum of the payloads, the independent figure against which the reference itself is tested.
  std::size_t plain_size = 0;
};

Recorded recorded_aead() {
  Recorded rec;
  auto config = config_for(M::Aes128Gcm);
  // A small chunk, an empty one, a full one, a medium one and a small end. The empty chunk is the
  // second here and in the other recording, so one table of cuts fits both.
  std::vector<base::Bytes> chunks = {base::to_bytes("abc"), {}, filler(16383, 4), filler(5000, 5), base::to_bytes("end")};
  // Captured by value, since the lambdas outlive this function's locals.
  rec.codec = [config] { return codec_for(config); };
  rec.wire = [config, chunks](const ShadowsocksClientCodec&) {
    // A new encoder with the same salt for each call, so repeated calls give the same bytes.
    auto enc = AeadEncoder::create(config.method, base::view(config.key), filler(16, 55));
    base::Bytes out;
    for (const auto& c : chunks) EXPECT_TRUE(enc->encode(c, out).has_value());
    return out;
  };
  std::size_t end = 16;
  rec.chunk_ends.push_back(end);
  for (const auto& c : chunks) {
    // The ends come to 16, 53, 87, 16504, 21538 and 21575. For "abc", for instance, 18 + 3 + 16 =
    // 37 bytes follow the salt.
    rec.chunk_ends.push_back(end += 18 + c.size() + 16);
    rec.plain_size += c.size();
  }
  return rec;
}

Recorded recorded_aead2022() {
  Recorded rec;
  auto config = config_for(M::Blake3Aes128Gcm2022);
  // Four payloads after the greeting that response_for supplies, so this recording also has five
  // chunks. The full one has 65535 bytes, the limit of this family.
  std::vector<base::Bytes> later = {{}, filler(65535, 6), filler(300, 7), base::to_bytes("end")};
  rec.codec = [config] { return codec_for(config); };
  rec.wire = [config, later](const ShadowsocksClientCodec& codec) {
    auto resp = response_for(config, codec);
    resp.later = later;
    return resp.build();
  };
  std::size_t end = ss2022_response_header_len(M::Blake3Aes128Gcm2022);
  rec.chunk_ends.push_back(end);
  // The first payload has no length block, its length being in the header, so only the 21 bytes of
  // text and 16 of tag are added: 59 + 37 = 96.
  rec.chunk_ends.push_back(end += std::string_view("hello from the server").size() + 16);
  rec.plain_size = std::string_view("hello from the server").size();
  for (const auto& c : later) {
    rec.chunk_ends.push_back(end += 18 + c.size() + 16);
    rec.plain_size += c.size();
  }
  return rec;
}

// The parameter is a function and not a finished recording, so keys and payloads are built inside
// the running test.
class ReadSplits : public ::testing::TestWithParam<Recorded (*)()> {};

// Reads each damaged or undamaged response twice: once with a read ending at each chunk end, as
// the reference, and once with the cuts under test. Plaintext, error kind and error text must
// agree, so buffering several chunks must not change what comes out before an error.
TEST_P(ReadSplits, AnyCutGivesTheOneChunkPerReadResult) {
  auto rec = GetParam()();
  const auto& e = rec.chunk_ends;  // e[0] ends the salt or header, e[i] the i-th chunk
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;
    std::size_t out_buf;
    // SIZE_MAX leaves the wire as it is, because the limit is applied only if it is below the
    // wire's size; flip works the same way.
    std::size_t keep = SIZE_MAX;        // the stream ends after this many bytes
    std::size_t flip = SIZE_MAX;        // a byte altered on the way
    bool byte_by_byte = false;          // every read brings one byte
  };
  // Cuts are given relative to chunk ends, so they hit the same kind of place in both recordings.
  // For example, e[1] + 5 lies in the length block of the empty chunk, which starts at e[1], and
  // e[4] - 1 is the last tag byte of the fourth chunk.
  const Case cases[] = {
      {"everything in one read", {}, 200000},
      {"everything in one read, small reader", {}, 10},
      {"one byte at a time", {}, 7, SIZE_MAX, SIZE_MAX, true},
      {"a read ends inside a length block", {e[1] + 5, e[3] + 17}, 4096},
      {"a read ends inside a tag", {e[2] - 3, e[3] - 1, e[4] - 15}, 100},
      {"a read ends right after a zero-length chunk", {e[2]}, 1},
      {"reads end a few bytes past each chunk", {e[1] + 3, e[2] + 3, e[3] + 3, e[4] + 3}, 65535},
      {"the end inside a payload", {}, 16383, e[3] - 10},
      {"the end inside a length block", {}, 16383, e[3] + 7},
      {"the end inside the salt or header", {}, 16383, e[0] - 1},
      {"a forged tag after good chunks in the same read", {}, 200000, SIZE_MAX, e[4] - 1},
      {"a forged length block after good chunks", {e[1] + 1}, 50, SIZE_MAX, e[3] + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two codecs are needed because reading uses them up. Their salts differ, so each gets its own
    // wire; the layout and the offsets are the same in both.
    auto reference = rec.codec();
    auto codec = rec.codec();
    auto wire = rec.wire(reference);
    auto wire2 = rec.wire(codec);
    // Both wires receive the same damage, so any difference in the results comes from the cuts
    // alone.
    for (auto* w : {&wire, &wire2}) {
      if (c.keep < w->size()) w->resize(c.keep);
      if (c.flip < w->size()) (*w)[c.flip] ^= 0x20;
    }
    auto want = read_cut(reference, wire, e, 65535);
    std::vector<std::size_t> cuts = c.cuts;
    if (c.byte_by_byte) {
      // A cut after each byte except the last, since read_cut adds the end itself. The case that
      // uses this has no other cuts, so the list stays in ascending order.
      for (std::size_t i = 1; i < wire2.size(); ++i) cuts.push_back(i);
    }
    auto got = read_cut(codec, wire2, cuts, c.out_buf);
    EXPECT_EQ(got.plain, want.plain);
    // Stops the case if only one side failed, as the comparison below reads both errors. The
    // message is built only then, when exactly one of the two errors exists.
    ASSERT_EQ(got.error.has_value(), want.error.has_value()) << (got.error ? got.error->text() : want.error->text());
    if (want.error) {
      EXPECT_EQ(got.error->kind(), want.error->kind());
      EXPECT_EQ(got.error->text(), want.error->text());
    }
  }
}

TEST_P(ReadSplits, TheReferenceItselfIsWhatTheServerSent) {
  // Guards the table above against a reference that fails alike in both.
  auto rec = GetParam()();
  auto codec = rec.codec();
  auto wire = rec.wire(codec);
  auto r = read_cut(codec, wire, rec.chunk_ends, 65535);
  ASSERT_FALSE(r.error) << r.error->text();
  // 21389 bytes for the AEAD recording and 65859 for AEAD-2022.
  EXPECT_EQ(r.plain.size(), rec.plain_size);
}

INSTANTIATE_TEST_SUITE_P(Families, ReadSplits, ::testing::Values(&recorded_aead, &recorded_aead2022));

// ---------------------------------------------------------------------------
// Error values

TEST(SsStreamErrors, IoErrorsPassUnchangedOthersBecomeOtherWithTheirText) {
  base::IoError eof(base::IoErrorKind::UnexpectedEof, "early eof");
  // An I/O error keeps its kind and text whether it is held directly or inside one of the two
  // protocol errors, so a caller can still tell an early end from a protocol failure.
  EXPECT_EQ(to_io_error(SsStreamError(eof)), eof);
  EXPECT_EQ(to_io_error(SsStreamError(SsAeadError::io(eof))), eof);
  EXPECT_EQ(to_io_error(SsStreamError(SsAead2022Error::io(eof))), eof);
  // Errors of the protocol itself have no I/O kind that fits, so they become Other and carry their
  // display text.
  EXPECT_EQ(to_io_error(SsStreamError(SsAeadError::decrypt_data())), base::IoError::other("decrypt data failed"));
  // The first 30 characters end with the closing bracket, which checks the lower-case hex form
  // without repeating the long rest of the message.
  EXPECT_EQ(SsAeadError::data_too_long(0xFFFF).display().substr(0, 30), "buffer size too large (0xffff)");
  // Far-apart times print their signed difference without overflowing.
  EXPECT_EQ(SsAead2022Error::invalid_timestamp(5, UINT64_MAX).display(),
            "invalid timestamp 5 - now 18446744073709551615 = -18446744073709551610");
  EXPECT_EQ(SsAead2022Error::invalid_stream_type(1, 0xAB).display(), "invalid stream type, expecting 0x1, but found 0xab");
  EXPECT_EQ(decrypt_failed_io_error().text(), "decrypt failed");
}

TEST(SsStreamErrors, DebugFormsAreTheVariantNames) {
  EXPECT_EQ(SsAeadError::decrypt_length().debug(), "DecryptLengthError");
  EXPECT_EQ(SsAeadError::data_too_long(0x4000).debug(), "DataTooLong");
  EXPECT_EQ(SsAead2022Error::header_too_short(59, 1).debug(), "HeaderTooShort");
  EXPECT_EQ(SsAead2022Error::io(base::IoError(base::IoErrorKind::UnexpectedEof, "early eof")).debug(),
            "IoError(early eof)");
}

// ---------------------------------------------------------------------------
// Construction

TEST(CodecCreate, AKeyOfTheWrongLengthIsRefused) {
  // Methods from the stream, AEAD and AEAD-2022 families; the one without a cipher is left out.
  for (M method : {M::Aes128Ctr, M::Rc4Md5, M::Aes128Gcm, M::Chacha20IetfPoly1305, M::Blake3Aes128Gcm2022,
                   M::Blake3Chacha8Poly13052022}) {
    auto config = config_for(method);
    auto key = config.key.get();
    // One byte short is the smallest mismatch. It is made on the finished config, because the
    // normal way through a password would not give such a key.
    key.pop_back();
    config.key = base::SecretBytes(key);
    auto codec = ShadowsocksClientCodec::create(config, domain_target());
    ASSERT_FALSE(codec) << method_facts(method).name;
    // The refusal comes from create, before any byte could be sent, and counts as bad input and
    // not as a transport failure.
    EXPECT_EQ(codec.error().kind(), base::IoErrorKind::InvalidInput);
  }
}

TEST(CodecCreate, EveryStreamDrawsAFreshSalt) {
  auto config = config_for(M::Aes128Gcm);
  // A set drops duplicates, so 16 entries after 16 streams mean that no salt was repeated. A
  // repeated salt with the same key would give the same session cipher and thus use its nonces
  // twice.
  std::set<base::Bytes> salts;
  for (int i = 0; i < 16; ++i) {
    auto codec = codec_for(config);
    salts.emplace(codec.sent_salt().begin(), codec.sent_salt().end());
  }
  EXPECT_EQ(salts.size(), 16u);
}

// The address form stores a domain's length in one byte, so 255 is the most it can express and 256
// fails. Creation still succeeds; the error appears when the first write encodes the address.
TEST(RequestHeader, DomainTooLongForTheAddressFormFailsTheFirstWrite) {
  auto codec = codec_for(config_for(M::Aes128Gcm), common::DomainName{std::string(256, 'a'), 80});
  base::Bytes wire;
  auto step = codec.encode(base::as_bytes("x"), wire);
  ASSERT_FALSE(step);
  // Not even the salt may be left in the output, or a caller that sends what is there would start
  // a request it cannot finish.
  EXPECT_TRUE(wire.empty());
}

}  // namespace
}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
