// The byte-level ShadowTLS pieces against HMAC-SHA1 computed in one shot
// by libcrypto: the running HMAC, the v3 session id, the v3 handshake
// filter and the v3 data-record tags.

#include "core/outbound/shadowtls/records.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <string>

#include "core/outbound/shadowtls/test_support.h"

namespace zelmio::core::outbound::shadowtls {
namespace {

using testing::bytes;
using testing::cat;
using testing::hmac;
using testing::kPassword;
using testing::record;

base::Bytes tag4(std::string_view, base::ByteView data) { return testing::tag4(data); }

HmacSha1 keyed(std::string_view key = kPassword) {
  auto h = HmacSha1::create(base::as_bytes(key));
  EXPECT_TRUE(h.has_value());
  return std::move(*h);
}

base::SecretBytes secret(std::string_view key = kPassword) { return base::SecretBytes(bytes(key)); }

TEST(HmacSha1Test, RunningValueMatchesOneShotAndCopiesAreIndependent) {
  // RFC 2202, test case 1.
  base::Bytes key(20, 0x0b);
  auto h = HmacSha1::create(key);
  ASSERT_TRUE(h);
  h->update(bytes("Hi "));
  HmacSha1 fork = *h;
  h->update(bytes("There"));
  EXPECT_EQ(base::hex_encode(*h->value()), "b617318655057264e28bc0b6fb378c8ef146be00");
  // Reading the value does not end the state, and the copy took its own way.
  h->update(bytes("!"));
  fork.update(bytes("You"));
  std::string k(key.begin(), key.end());
  auto a = *h->value();
  auto b = *fork.value();
  EXPECT_EQ(base::Bytes(a.begin(), a.end()), hmac(k, bytes("Hi There!")));
  EXPECT_EQ(base::Bytes(b.begin(), b.end()), hmac(k, bytes("Hi You")));
}

TEST(SessionIdTest, TagCoversTheHelloWithRandomAndZerosInPlaceOfTheId) {
  std::array<std::uint8_t, kSessionRandomLen> r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(0xa0 + i);
  struct Case {
    std::size_t len;
    bool tagged;
  };
  for (auto c : {Case{0, false}, Case{70, false}, Case{71, true}, Case{72, true}, Case{517, true}}) {
    SCOPED_TRACE(c.len);
    base::Bytes hello(c.len);
    for (std::size_t i = 0; i < c.len; ++i) hello[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 39; i < 71 && i < c.len; ++i) hello[i] = 0;
    auto id = session_id_with_random(keyed(), hello, r);
    if (!c.tagged) {
      EXPECT_EQ(id, SessionId{});
      continue;
    }
    base::Bytes zeros(4, 0);
    base::Bytes signed_part = cat({base::ByteView(hello).first(39), r, zeros, base::ByteView(hello).subspan(71)});
    EXPECT_TRUE(std::equal(r.begin(), r.end(), id.begin()));
    EXPECT_EQ(base::Bytes(id.begin() + 28, id.end()), tag4(kPassword, signed_part));
  }
  // The random part comes from the random source: two ids differ.
  base::Bytes hello(100, 0);
  EXPECT_NE(shadowtls_session_id(keyed(), hello), shadowtls_session_id(keyed(), hello));
}

// The ShadowTLS server's side of the v3 handshake, written from the wire
// description: it masks the camouflage server's data and tags it with the
// HMAC of the server random and every masked body so far.
struct RelaySide {
  base::Bytes random;
  base::Bytes absorbed;
  base::Bytes mask;

  explicit RelaySide(base::Bytes r) : random(std::move(r)), absorbed(random) {
    base::Bytes in = cat({bytes(kPassword), random});
    mask.resize(32);
    SHA256(in.data(), in.size(), mask.data());
  }
  base::Bytes tagged_record(base::ByteView data, bool break_tag = false) {
    base::Bytes masked(data.begin(), data.end());
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask[i % 32];
    absorbed.insert(absorbed.end(), masked.begin(), masked.end());
    auto tag = tag4(kPassword, absorbed);
    if (break_tag) tag[0] ^= 1;
    return record(23, cat({tag, masked}));
  }
};

base::Bytes server_hello_body(std::size_t len, const base::Bytes& random) {
  base::Bytes body(len, 0x11);
  body[0] = 2;
  std::copy(random.begin(), random.end(), body.begin() + 6);
  return body;
}

base::Bytes random_of(std::uint8_t seed) {
  base::Bytes r(32);
  for (std::size_t i = 0; i < 32; ++i) r[i] = static_cast<std::uint8_t>(seed + i);
  return r;
}

TEST(V3HandshakeFilterTest, ServerHelloIsTakenFromThirtyNineBytesOn) {
  for (std::size_t len : {38u, 39u}) {
    V3HandshakeFilter f(secret());
    auto rec = record(22, server_hello_body(len, random_of(1)));
    auto before = rec;
    ASSERT_TRUE(f.on_record(rec));
    EXPECT_EQ(rec, before);  // handed on unchanged either way
    EXPECT_EQ(f.server_random().has_value(), len == 39) << len;
  }
  // A body of 39 bytes that is not a ServerHello teaches nothing.
  V3HandshakeFilter f(secret());
  auto body = server_hello_body(60, random_of(1));
  body[0] = 11;
  auto rec = record(22, body);
  ASSERT_TRUE(f.on_record(rec));
  EXPECT_FALSE(f.server_random());
}

TEST(V3HandshakeFilterTest, TaggedRecordsAreUnmaskedAndOthersPassUnchanged) {
  auto random = random_of(9);
  RelaySide relay(random);
  V3HandshakeFilter f(secret());

  // Before the ServerHello nothing can be checked.
  auto early = record(23, bytes("0123456789"));
  auto early_copy = early;
  ASSERT_TRUE(f.on_record(early));
  EXPECT_EQ(early, early_copy);
  EXPECT_FALSE(f.verified());

  auto hello = record(22, server_hello_body(80, random));
  ASSERT_TRUE(f.on_record(hello));
  ASSERT_TRUE(f.server_random());
  EXPECT_EQ(base::Bytes(f.server_random()->begin(), f.server_random()->end()), random);

  base::Bytes plain(100);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
  auto rec = relay.tagged_record(plain);
  ASSERT_TRUE(f.on_record(rec));
  EXPECT_TRUE(f.verified());
  EXPECT_EQ(rec, record(23, plain));  // tag gone, length lowered by 4, unmasked

  // An untagged record goes on unchanged and clears the flag; the HMAC still
  // absorbs its body, so the relay's next tag (over both) verifies.
  base::Bytes stranger = cat({bytes("abcd"), bytes("not tagged at all")});
  relay.absorbed.insert(relay.absorbed.end(), stranger.begin() + 4, stranger.end());
  auto untagged = record(23, stranger);
  auto untagged_copy = untagged;
  ASSERT_TRUE(f.on_record(untagged));
  EXPECT_EQ(untagged, untagged_copy);
  EXPECT_FALSE(f.verified());
  auto again = relay.tagged_record(bytes("finished"));
  ASSERT_TRUE(f.on_record(again));
  EXPECT_TRUE(f.verified());
  EXPECT_EQ(again, record(23, bytes("finished")));

  // Bodies of 4 bytes or less pass unchanged and leave the flag false;
  // other record types do not touch it.
  for (std::size_t len : {0u, 3u, 4u}) {
    auto tiny = record(23, base::Bytes(len, 0x42));
    auto tiny_copy = tiny;
    ASSERT_TRUE(f.on_record(tiny));
    EXPECT_EQ(tiny, tiny_copy);
    EXPECT_FALSE(f.verified());
  }
  auto good = relay.tagged_record(bytes("xyzzy"));
  ASSERT_TRUE(f.on_record(good));
  auto ccs = record(20, base::Bytes{1});
  ASSERT_TRUE(f.on_record(ccs));
  EXPECT_TRUE(f.verified());
  // A broken tag leaves the record as it came.
  auto bad = relay.tagged_record(bytes("xyzzy"), true);
  auto bad_copy = bad;
  ASSERT_TRUE(f.on_record(bad));
  EXPECT_EQ(bad, bad_copy);
  EXPECT_FALSE(f.verified());
}

// The tags of data records, from the server's view: C over what the
// client sends, S over what the server sends, each running over data and
// tag alike.
struct DataPeer {
  base::Bytes c_in, s_in;
  explicit DataPeer(const base::Bytes& random) : c_in(cat({random, bytes("C")})), s_in(cat({random, bytes("S")})) {}
  base::Bytes server_record(base::ByteView data, std::uint8_t minor = 3) {
    s_in.insert(s_in.end(), data.begin(), data.end());
    auto t = tag4(kPassword, s_in);
    s_in.insert(s_in.end(), t.begin(), t.end());
    return record(23, cat({t, data}), minor);
  }
};

V3DataCodec codec_for(const base::Bytes& random, std::optional<HmacSha1> handshake = std::nullopt) {
  ServerRandom r;
  std::copy(random.begin(), random.end(), r.begin());
  auto c = V3DataCodec::derive(base::as_bytes(kPassword), r, std::move(handshake));
  EXPECT_TRUE(c);
  return std::move(*c);
}

base::Result<std::optional<std::size_t>> feed(V3DataCodec& codec, const base::Bytes& rec) {
  auto header = parse_header(std::span<const std::uint8_t, kHeaderLen>(rec.data(), kHeaderLen));
  return codec.on_record(header, base::ByteView(rec).subspan(kHeaderLen));
}

TEST(V3DataCodecTest, ClientRecordsCarryTheRunningTag) {
  auto random = random_of(3);
  auto codec = codec_for(random);
  base::Bytes first, second;
  ASSERT_TRUE(codec.encode(bytes("abc"), first));
  ASSERT_TRUE(codec.encode(bytes("abc"), second));
  base::Bytes c_in = cat({random, bytes("C"), bytes("abc")});
  auto t1 = tag4(kPassword, c_in);
  EXPECT_EQ(first, cat({base::Bytes{0x17, 3, 3, 0, 7}, t1, bytes("abc")}));
  c_in = cat({c_in, t1, bytes("abc")});
  auto t2 = tag4(kPassword, c_in);
  EXPECT_EQ(second, cat({base::Bytes{0x17, 3, 3, 0, 7}, t2, bytes("abc")}));
  EXPECT_NE(t1, t2);
}

TEST(V3DataCodecTest, ServerRecordsAreCheckedSkippedOrRefused) {
  auto random = random_of(5);
  // The handshake HMAC as the handshake left it: over the server random.
  auto hs = HmacSha1::create(base::as_bytes(kPassword));
  ASSERT_TRUE(hs);
  hs->update(random);
  RelaySide camouflage(random);
  DataPeer peer(random);
  auto codec = codec_for(random, *hs);

  // A late ticket tagged with the handshake HMAC is dropped, S untouched;
  // a second one too, since the handshake HMAC runs on.
  EXPECT_EQ(*feed(codec, camouflage.tagged_record(bytes("ticket one"))), std::nullopt);
  EXPECT_EQ(*feed(codec, camouflage.tagged_record(bytes("ticket two"))), std::nullopt);
  EXPECT_TRUE(codec.skipping());
  // Other record types are dropped whatever they hold.
  EXPECT_EQ(*feed(codec, record(21, bytes("alert"))), std::nullopt);
  // The first data record ends the skipping for good.
  auto got = feed(codec, peer.server_record(bytes("hello")));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::size_t>(4));
  EXPECT_FALSE(codec.skipping());
  // Now a camouflage record is an error, as is any wrong tag.
  auto late = feed(codec, camouflage.tagged_record(bytes("ticket three")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), base::IoErrorKind::InvalidData);
  EXPECT_EQ(late.error().display(), "appdata verify failed");
}

TEST(V3DataCodecTest, RefusalsOfMalformedServerRecords) {
  auto random = random_of(7);
  struct Case {
    const char* what;
    std::function<base::Bytes(DataPeer&)> make;
  };
  std::vector<Case> cases = {
      {"version 03 01", [](DataPeer& p) { return p.server_record(bytes("data"), 1); }},
      {"body shorter than the tag", [](DataPeer&) { return record(23, bytes("abc")); }},
      {"flipped data bit", [](DataPeer& p) { auto r = p.server_record(bytes("data")); r.back() ^= 1; return r; }},
      {"flipped tag bit", [](DataPeer& p) { auto r = p.server_record(bytes("data")); r[5] ^= 0x80; return r; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto hs = HmacSha1::create(base::as_bytes(kPassword));
    hs->update(random);
    auto codec = codec_for(random, *hs);
    DataPeer peer(random);
    auto got = feed(codec, c.make(peer));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "appdata verify failed");
    EXPECT_FALSE(codec.skipping());  // the skip flag went on the way
  }
}

}  // namespace
}  // namespace zelmio::core::outbound::shadowtls
