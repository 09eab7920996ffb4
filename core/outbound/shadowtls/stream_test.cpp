// The ShadowTLS streams over a scripted transport: records as they leave,
// records as they arrive cut at every place, the ends of the transport and
// the handshake transports' findings.

#include "core/outbound/shadowtls/stream.h"

#include <gtest/gtest.h>

#include "core/common/testing/scripted_stream.h"
#include "core/outbound/shadowtls/handshake.h"
#include "core/outbound/shadowtls/test_support.h"

namespace zelmio::core::outbound::shadowtls {
namespace {

using common::testing::run;
using common::testing::Script;
using common::testing::ScriptedStream;

using testing::bytes;
using testing::cat;
using testing::kPassword;
using testing::record;

// Binds the key to kPassword, the same password v3_stream() and the handshake tests hand to the
// code under test, so expected tags and real ones can be compared directly.
base::Bytes hmac(base::ByteView data) { return testing::hmac(kPassword, data); }

// Both ServerS and v3_stream() start their hash from this value. If the two sides used different
// randoms, every tag would fail from the first record on.
const base::Bytes kRandom(32, 0x5c);

// Server records of v3 data, tagged with S as the server does.
struct ServerS {
  // All input hashed so far: the random, the letter S, then for each record its data followed by
  // its tag.
  base::Bytes in = cat({kRandom, bytes("S")});
  base::Bytes next(base::ByteView data) {
    in.insert(in.end(), data.begin(), data.end());
    auto h = hmac(in);
    base::Bytes t(h.begin(), h.begin() + 4);
    // The tag joins the input after it has been computed, so each tag depends on all earlier
    // records. Records must therefore reach the stream in the order next() built them, and none
    // may be left out.
    in.insert(in.end(), t.begin(), t.end());
    return record(23, cat({t, data}));
  }
};

// Each call derives a fresh codec, so the returned stream expects the first record of a ServerS
// chain and starts its own client chain from the beginning.
ShadowTlsV3Stream v3_stream(std::shared_ptr<Script> script) {
  ServerRandom r;
  std::copy(kRandom.begin(), kRandom.end(), r.begin());
  auto codec = V3DataCodec::derive(base::as_bytes(kPassword), r, std::nullopt);
  EXPECT_TRUE(codec);
  return ShadowTlsV3Stream(common::AnyStream(ScriptedStream(std::move(script))), std::move(*codec));
}

// Takes a read of 0 as the end, so a stream that returned 0 for a record without data would cut
// the result short. An error drops the bytes gathered so far and is returned alone.
template <class S>
base::Result<base::Bytes> read_all(S& s, std::size_t buf_size) {
  base::Bytes out;
  base::Bytes buf(buf_size);
  for (;;) {
    auto n = run(s.read_some(buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Every way of cutting the wire into reads, with every reader buffer size.
TEST(ShadowTlsV3StreamTest, RecordsCutAnywhereAreDeliveredWhole) {
  ServerS s;
  base::Bytes big(20000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  // A braced list is evaluated left to right, so the tags chain in wire order. The empty record
  // and the one of type 21 carry nothing for the reader and must be skipped without a read
  // returning 0. The type 21 record has no tag and stays out of the chain.
  base::Bytes wire = cat({s.next(bytes("first")), s.next({}), record(21, bytes("x")), s.next(big)});
  base::Bytes want = cat({bytes("first"), big});
  // The header is 5 bytes, so 3 cuts inside it, 5 delivers exactly the first header and 6 adds one
  // body byte. The wire is 14 + 9 + 6 + 20009 = 20038 bytes, so 100000 brings it in a single read.
  for (std::size_t piece : {1u, 3u, 5u, 6u, 4096u, 100000u}) {
    for (std::size_t buf : {1u, 7u, 65536u}) {
      if (piece == 1 && buf == 1) continue;  // slow and adds nothing
      SCOPED_TRACE(::testing::Message() << piece << " " << buf);
      auto script = std::make_shared<Script>();
      for (std::size_t i = 0; i < wire.size(); i += piece) {
        script->add_read(base::ByteView(wire).subspan(i, std::min(piece, wire.size() - i)));
      }
      auto stream = v3_stream(script);
      auto got = read_all(stream, buf);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_TRUE(*got == want);
    }
  }
}

TEST(ShadowTlsV3StreamTest, EndsAndFaultsOfTheServerSide) {
  ServerS s;
  auto good = s.next(bytes("payload"));
  struct Case {
    const char* what;
    base::Bytes wire;
    base::IoErrorKind kind;
    std::string text;
  };
  // A new ServerS begins its own chain, so this record equals the good one until the flip. Index 5
  // is the first byte after the header, which is the first byte of the tag.
  base::Bytes tampered = ServerS{}.next(bytes("payload"));
  tampered[5] ^= 1;
  // Three bytes leave the header incomplete, while dropping the last byte leaves a full header
  // whose body is one byte short. The last case uses 65535, the most a 16-bit length can announce,
  // and must be read whole before its tag is rejected.
  std::vector<Case> cases = {
      {"end inside a header", base::Bytes(good.begin(), good.begin() + 3), base::IoErrorKind::UnexpectedEof,
       "unexpected eof"},
      {"end inside a body", base::Bytes(good.begin(), good.end() - 1), base::IoErrorKind::UnexpectedEof,
       "unexpected eof"},
      {"tampered tag", tampered, base::IoErrorKind::InvalidData, "appdata verify failed"},
      {"largest body, wrong tag", record(23, base::Bytes(65535, 1)), base::IoErrorKind::InvalidData,
       "appdata verify failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = std::make_shared<Script>();
    script->add_read(c.wire);
    auto stream = v3_stream(script);
    auto got = read_all(stream, 4096);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().display(), c.text);
  }
  // The end between records is the end of the stream.
  auto script = std::make_shared<Script>();
  script->add_read(good);
  auto stream = v3_stream(script);
  auto got = read_all(stream, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes("payload"));
  // An error of the transport passes through.
  auto failing = std::make_shared<Script>();
  failing->add_error(base::IoError(base::IoErrorKind::ConnectionReset, "reset"));
  auto s2 = v3_stream(failing);
  // The temporary buffer lives to the end of the full expression, which includes the call of
  // run().
  auto err = run(s2.read_some(std::span<std::uint8_t>(base::Bytes(10).data(), 10)));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), base::IoErrorKind::ConnectionReset);
}

TEST(ShadowTlsV3StreamTest, WritesOneRecordPerCallAndCountsTheData) {
  auto script = std::make_shared<Script>();
  script->max_write = 3;  // the record leaves in pieces
  auto stream = v3_stream(script);
  base::Bytes huge(70000, 0x61);
  auto n = run(stream.write_some(huge));
  ASSERT_TRUE(n);
  // The length field allows a body of 65535 bytes and the tag takes 4 of them, which leaves 65531
  // for data.
  EXPECT_EQ(*n, 65531u);  // what one record carries; the caller offers the rest again
  auto empty = run(stream.write_some({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  // Exactly one header and one body: the empty write above must not have sent a record of its own.
  EXPECT_EQ(script->written.size(), 5 + 65535u);
  EXPECT_EQ(base::Bytes(script->written.begin(), script->written.begin() + 5), (base::Bytes{0x17, 3, 3, 0xff, 0xff}));
  // The client side hashes the letter C instead of S, and only the 65531 bytes that were taken,
  // not the 70000 offered.
  auto tag = hmac(cat({kRandom, bytes("C"), base::ByteView(huge).first(65531)}));
  EXPECT_TRUE(std::equal(tag.begin(), tag.begin() + 4, script->written.begin() + 5));

  auto zero = std::make_shared<Script>();
  // A transport that accepts nothing must end the write with an error, because repeating it would
  // never make progress.
  zero->max_write = 0;
  auto stuck = v3_stream(zero);
  auto failed = run(stuck.write_some(bytes("abc")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), base::IoErrorKind::WriteZero);
  EXPECT_EQ(failed.error().display(), "failed to write whole data");
}

TEST(ShadowTlsV2StreamTest, FirstRecordCarriesTheTagAndServerBodiesAreData) {
  auto script = std::make_shared<Script>();
  script->add_read(record(23, bytes("hello ")));
  script->add_read(record(22, bytes("world")));  // without a session every record type is data
  // Distinct values, so that a tag written in the wrong order or only in part would show in the
  // comparison below.
  std::array<std::uint8_t, kV2TagLen> tag{1, 2, 3, 4, 5, 6, 7, 8};
  ShadowTlsV2Stream stream(common::AnyStream(ScriptedStream(script)), nullptr, tag);
  ASSERT_EQ(*run(stream.write_some(bytes("abc"))), 3u);
  ASSERT_EQ(*run(stream.write_some(bytes("abc"))), 3u);
  // The first length is 0x0b, 11 bytes: 8 of tag and 3 of data. The second is 3, as the tag is
  // sent once. Both writes still report 3, since the tag is not part of the caller's data.
  EXPECT_EQ(script->written, cat({base::Bytes{0x17, 3, 3, 0, 0x0b, 1, 2, 3, 4, 5, 6, 7, 8}, bytes("abc"),
                                  base::Bytes{0x17, 3, 3, 0, 3}, bytes("abc")}));
  // Four bytes are fewer than either body (6 and 5), so the stream has to keep the rest of a
  // record for the next read.
  auto got = read_all(stream, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes("hello world"));
}

TEST(ShadowTlsV2StreamTest, RecordSizeLimitsOfFirstAndLaterWrites) {
  auto script = std::make_shared<Script>();
  ShadowTlsV2Stream stream(common::AnyStream(ScriptedStream(script)), nullptr, {});
  base::Bytes huge(70000, 0x62);
  // The 8 tag bytes come out of the first record's 65535, leaving 65527. The next record has no
  // tag and carries the full 65535, so both records are equally long on the wire.
  EXPECT_EQ(*run(stream.write_some(huge)), 65527u);
  EXPECT_EQ(*run(stream.write_some(huge)), 65535u);
  EXPECT_EQ(script->written.size(), 2 * (5 + 65535u));
}

TEST(HandshakeStreamsTest, V2HmacCoversEveryByteReadHeadersIncluded) {
  base::Bytes wire = cat({record(22, bytes("server hello")), record(20, base::Bytes{1}), record(23, bytes("enc"))});
  auto script = std::make_shared<Script>();
  script->add_read(wire);
  auto keyed = HmacSha1::create(base::as_bytes(kPassword));
  ShadowTlsV2HandshakeStream hs(common::AnyStream(ScriptedStream(script)), *keyed);
  // The records are 17, 6 and 8 bytes long, so reads of at most 7 do not line up with them. The
  // tag must not depend on where the reads fall.
  base::Bytes buf(7);
  base::Bytes seen;
  while (seen.size() < wire.size()) {
    auto n = run(hs.read_some(buf));
    ASSERT_TRUE(n);
    seen.insert(seen.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(seen, wire);
  auto tag = hs.finish_tag();
  EXPECT_EQ(base::Bytes(tag->begin(), tag->end()), hmac(wire));
  // During the handshake an end of the transport is an error even between two records, whereas the
  // data streams report it as a plain 0.
  auto end = run(hs.read_some(buf));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), base::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(end.error().display(), "unexpected eof");
  // Writes pass unchanged.
  ASSERT_EQ(*run(hs.write_some(bytes("client hello"))), 12u);
  EXPECT_EQ(script->written, bytes("client hello"));
}

TEST(HandshakeStreamsTest, V3HandsRecordsOnAndFailsInsideOne) {
  base::Bytes hello_body(60, 0);
  // Type 2 is a TLS ServerHello. Its type and length take 4 bytes, the version 2 and the random
  // 32, so the 60-byte body is long enough to hold the random checked below.
  hello_body[0] = 2;
  base::Bytes wire = cat({record(22, hello_body), record(20, base::Bytes{1})});
  auto script = std::make_shared<Script>();
  for (auto b : wire) script->add_read(base::Bytes{b});
  // The header announces 9 body bytes but only one follows, so the transport ends inside this
  // record.
  script->add_read(base::Bytes{23, 3, 3, 0, 9, 1});
  ShadowTlsV3HandshakeStream hs(common::AnyStream(ScriptedStream(script)), base::SecretBytes(bytes(kPassword)));
  base::Bytes buf(4096), seen;
  // Declared outside the loop because the error that ends it is examined afterwards.
  base::Result<std::size_t> n;
  while ((n = run(hs.read_some(buf))) && *n > 0) seen.insert(seen.end(), buf.begin(), buf.begin() + *n);
  EXPECT_EQ(seen, wire);  // nothing tagged: every record as it came
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "unexpected eof");
  EXPECT_TRUE(hs.filter().server_random());
  EXPECT_FALSE(hs.filter().verified());
}

}  // namespace
}  // namespace zelmio::core::outbound::shadowtls
