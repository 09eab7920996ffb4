/*
 * Pins down the byte layouts, error values and reader positions of the wire primitives, then of
 * the list and extension codecs that work on the same ByteReader. Tests turn hex text into a byte
 * vector, run readers over it and compare the decoded values, the InvalidMessage or the bytes
 * left; writers append to a Bytes that is compared with expected hex. Larger groups of inputs sit
 * in tables walked by one loop. An input vector has to outlive the reader over it and any borrowed
 * result.
 */
#include "tls/msgs/codec.h"

#include <gtest/gtest.h>

#include <functional>

#include "tls/msgs/certificate.h"
#include "tls/msgs/ech.h"
#include "tls/msgs/lists.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls::msgs {
namespace {

using testing::error_of;
using testing::hex;

TEST(WireIntegers, BigEndianReadsAndTheirShortReadNames) {
  auto in = hex("01 0203 040506 0708090a");
  ByteReader r(in);
  EXPECT_EQ(r.u8().value(), 0x01);
  EXPECT_EQ(r.u16().value(), 0x0203);
  EXPECT_EQ(r.u24().value(), 0x040506u);
  EXPECT_EQ(r.u32().value(), 0x0708090au);
  EXPECT_FALSE(r.any_left());

  // Three bytes are one short for u32. The read must fail as a whole rather than use up the bytes
  // it did find.
  auto three = hex("010203");
  ByteReader s(three);
  EXPECT_EQ(error_of(s.u32()), InvalidMessage::missing_data("u32"));
  EXPECT_EQ(s.left(), 3u);  // a failed read takes nothing
  // A default-constructed reader has an empty view at position 0, so even a one-byte read is
  // short.
  ByteReader e;
  EXPECT_EQ(error_of(e.u8()), InvalidMessage::missing_data("u8"));
  EXPECT_EQ(error_of(e.u16()), InvalidMessage::missing_data("u16"));
  EXPECT_EQ(error_of(e.u24()), InvalidMessage::missing_data("u24"));

  // Writing the same four values must rebuild the input exactly. For u24 the top byte 0xff is lost
  // in the casts, which leaves 04 05 06.
  Bytes out;
  u8_encode(1, out);
  u16_encode(0x0203, out);
  u24_encode(0xff040506, out);  // only the low three bytes
  u32_encode(0x0708090a, out);
  EXPECT_EQ(out, in);
}

TEST(WireReader, SubReaderAndTrailingData) {
  auto in = hex("aa bb cc");
  ByteReader r(in);
  // Asking for 4 of 3 bytes must not move the reader: the next call still finds aa and bb, and
  // leaves cc.
  EXPECT_EQ(error_of(r.sub_reader(4)), InvalidMessage(InvalidMessageKind::MessageTooShort));
  auto sub = r.sub_reader(2);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->left(), 2u);
  EXPECT_EQ(r.left(), 1u);
  // expect_empty only looks and takes nothing, so cc is still there for rest(). Once rest() has
  // moved to the end, the same check passes.
  EXPECT_EQ(r.expect_empty("Thing").error(), InvalidMessage::trailing_data("Thing"));
  EXPECT_EQ(r.rest().size(), 1u);
  EXPECT_TRUE(r.expect_empty("Thing"));
}

// One byte-string reader applied to one input.
struct PayloadCase {
  const char* name;
  std::function<Decoded<PayloadBytes>(ByteReader&)> read;
  const char* input;
  // When set, the loop compares the error alone and skips value and left, so the refusal rows
  // carry fillers there.
  std::optional<InvalidMessage> error;
  const char* value;  // hex, when it decodes
  std::size_t left;   // bytes left after a successful read
};

TEST(PayloadCodecs, PrefixedByteStrings) {
  // A cut-off prefix and a cut-off body are different errors. A lone 00 cannot fill a u16 prefix
  // and gives MissingData, while 00 05 followed by three bytes has a whole prefix whose length
  // overruns the input and gives MessageTooShort. Zero length is a third case, refused by the
  // non-empty readers and decoded as an empty string by the others.
  const PayloadCase cases[] = {
      {"u8 empty allowed", payload_u8_read, "00 ff", std::nullopt, "", 1},
      {"u8 non-empty refuses 0 even with bytes after", payload_u8_read_nonempty, "00 ff",
       InvalidMessageKind::IllegalEmptyValue, "", 0},
      {"u8 non-empty refuses 0 with nothing after", payload_u8_read_nonempty, "00",
       InvalidMessageKind::IllegalEmptyValue, "", 0},
      {"u8 missing length", payload_u8_read, "", InvalidMessage::missing_data("u8"), "", 0},
      {"u8 value", payload_u8_read_nonempty, "02 aa bb cc", std::nullopt, "aabb", 1},
      {"u16 runs past the input", payload_u16_read_maybe_empty, "00 05 01 02 03",
       InvalidMessageKind::MessageTooShort, "", 0},
      {"u16 one length byte", payload_u16_read, "00", InvalidMessage::missing_data("u16"), "", 0},
      {"u16 non-empty refuses 0", payload_u16_read, "00 00 01", InvalidMessageKind::IllegalEmptyValue, "", 0},
      {"u16 maybe-empty takes 0", payload_u16_read_maybe_empty, "00 00 01", std::nullopt, "", 1},
      {"u24 zero length", payload_u24_read, "00 00 00", std::nullopt, "", 0},
      {"u24 two length bytes", payload_u24_read, "00 00", InvalidMessage::missing_data("u24"), "", 0},
      {"u24 value", payload_u24_read, "00 00 01 7f", std::nullopt, "7f", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a named variable because the u24 reader returns a view into these bytes, which is
    // still read after the call.
    auto in = hex(c.input);
    ByteReader r(in);
    auto got = c.read(r);
    if (c.error) {
      EXPECT_EQ(error_of(got), *c.error);
      // An expected that holds an error has no value to dereference, so refusal rows must stop
      // here.
      continue;
    }
    ASSERT_TRUE(got) << got.error().debug_text();
    EXPECT_EQ(testing::hex_of(got->bytes()), c.value);
    EXPECT_EQ(r.left(), c.left);
  }
}

// The u24 string has a three-byte prefix and the one-byte body aa, so a borrowed view must start
// at offset 3 of the input. Comparing data pointers tells a view from a copy, which comparing
// contents could not do.
TEST(PayloadCodecs, ShortStringsAreCopiedCertificatesBorrowed) {
  auto in = hex("000001aa 02bbcc");
  ByteReader r(in);
  auto borrowed = payload_u24_read(r);
  auto owned = payload_u8_read(r);
  ASSERT_TRUE(borrowed && owned);
  EXPECT_TRUE(borrowed->is_borrowed());
  EXPECT_EQ(borrowed->bytes().data(), in.data() + 3);
  EXPECT_FALSE(owned->is_borrowed());

  // The argument is passed by value and copying keeps the borrowed form, so borrowed stays usable
  // for the comparison below. The new storage is made inside payload_into_owned.
  auto copy = payload_into_owned(*borrowed);
  EXPECT_FALSE(copy.is_borrowed());
  EXPECT_NE(copy.bytes().data(), in.data() + 3);
  EXPECT_EQ(copy, *borrowed);  // equality is by content
}

TEST(PayloadCodecs, WritersPrefixWithTheirWidth) {
  Bytes out;
  // An empty string still gets its prefix; two zero bytes are written, not nothing.
  payload_u16_encode({}, out);
  EXPECT_EQ(out, hex("00 00"));
  out.clear();
  auto data = hex("aabb");
  // payload_encode adds no prefix. The same two bytes then follow prefixes of one, two and three
  // bytes.
  payload_encode(data, out);
  payload_u8_encode(data, out);
  payload_u16_encode(data, out);
  payload_u24_encode(data, out);
  EXPECT_EQ(out, hex("aabb 02aabb 0002aabb 000002aabb"));
}

// The group list is a 0004 length plus two codes, 6 bytes in all, so body becomes 0006. The block
// counts the type (2), the body length (2) and those 6 bytes, which makes 10, or 000a.
TEST(LengthPlaceholders, NestedLengthsCoverTheInnerPartWithItsLengthBytes) {
  // An extension block holding one extension whose body is a list.
  Bytes out;
  auto block = LengthPlaceholder::begin(2, out);
  extension_type_encode(ExtensionType::EllipticCurves, out);
  auto body = LengthPlaceholder::begin(2, out);
  named_groups_encode({NamedGroup::X25519, NamedGroup::secp256r1}, out);
  body.finish();
  block.finish();
  EXPECT_EQ(out, hex("000a 000a 0006 0004 001d 0017"));

  // A placeholder counts from its own position, not from the start of the vector. The second one
  // begins at offset 2 and sees only the 300 zeros, 0x00012c. The first was finished before they
  // were added, so its length stays 1.
  Bytes narrow;
  auto one = LengthPlaceholder::begin(1, narrow);
  narrow.push_back(7);
  one.finish();
  auto three = LengthPlaceholder::begin(3, narrow);
  narrow.insert(narrow.end(), 300, 0);
  three.finish();
  EXPECT_EQ(testing::hex_of(ByteView(narrow).first(5)), "0107" "00012c");
}

TEST(ListCodecs, EmptinessRules) {
  auto zero = hex("00 00");
  {
    // For a U16 list a zero length is a valid empty list, and its two length bytes are consumed.
    // The names inside may still not be empty, as a row below checks.
    ByteReader r(zero);
    auto names = distinguished_names_read(r);  // a U16 list
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->empty());
    EXPECT_FALSE(r.any_left());
  }
  struct Case {
    const char* name;
    std::function<std::optional<InvalidMessage>(ByteReader&)> read;
    const char* input;
    InvalidMessage want;
  };
  // The list readers return vectors of different element types. This wrapper drops the decoded
  // value and keeps the error, giving them one signature for the table; nullopt means the input
  // was accepted.
  auto err = [](auto f) {
    return [f](ByteReader& r) -> std::optional<InvalidMessage> {
      auto got = f(r);
      if (got) return std::nullopt;
      return got.error();
    };
  };
  // Rows with a zero list length expect the error of that list, while rows with an empty element
  // expect IllegalEmptyValue from the element's own reader. In "0003 0001 aa" the identity uses
  // all 3 bytes, so the age is what is missing. In "0003 0001 00" the KDF takes two bytes and one
  // is left for the AEAD, hence HpkeAead and not HpkeKdf.
  const Case cases[] = {
      {"signature schemes", err(signature_schemes_read), "0000", InvalidMessageKind::NoSignatureSchemes},
      {"cipher suites", err(cipher_suites_read), "0000", InvalidMessage::illegal_empty_list("CipherSuites")},
      {"named groups", err(named_groups_read), "0000", InvalidMessage::illegal_empty_list("NamedGroups")},
      {"protocol names", err(protocol_names_read), "0000", InvalidMessage::illegal_empty_list("ProtocolNames")},
      {"empty protocol name", err(protocol_names_read), "0001 00", InvalidMessageKind::IllegalEmptyValue},
      {"certificate types", err(certificate_types_read), "00", InvalidMessage::illegal_empty_list("CertificateTypes")},
      {"client certificate types", err(client_certificate_types_read), "00",
       InvalidMessage::illegal_empty_list("ClientCertificateTypes")},
      {"compression algorithms", err(compression_algorithms_read), "00",
       InvalidMessage::illegal_empty_list("CertificateCompressionAlgorithms")},
      {"compressions", err(compressions_read), "00", InvalidMessage::illegal_empty_list("Compressions")},
      {"psk identities", err(psk_identities_read), "0000", InvalidMessage::illegal_empty_list("PskIdentities")},
      {"psk identity without age", err(psk_identities_read), "0003 0001 aa", InvalidMessage::missing_data("u32")},
      {"psk binders", err(psk_binders_read), "0000", InvalidMessage::illegal_empty_list("PskBinders")},
      {"extension types", err(extension_types_read), "00", InvalidMessage::illegal_empty_list("ExtensionTypes")},
      {"protocol versions", err(protocol_versions_read), "00", InvalidMessage::illegal_empty_list("ProtocolVersions")},
      {"ec point formats", err(ec_point_formats_read), "00", InvalidMessage::illegal_empty_list("ECPointFormats")},
      {"psk modes", err(psk_key_exchange_modes_read), "00",
       InvalidMessage::illegal_empty_list("PskKeyExchangeModes")},
      {"hpke suites", err(hpke_symmetric_cipher_suites_read), "0000",
       InvalidMessage::illegal_empty_list("HpkeSymmetricCipherSuites")},
      {"empty distinguished name", err(distinguished_names_read), "0002 0000", InvalidMessageKind::IllegalEmptyValue},
      {"empty key share key", err(key_shares_read), "0004 001d 0000", InvalidMessageKind::IllegalEmptyValue},
      // A length running past the input is not a missing length.
      {"length 6, 5 bytes", err(named_groups_read), "0006 0017 0018 00", InvalidMessageKind::MessageTooShort},
      // An odd length fails on the last element with that element's name.
      {"odd groups", err(named_groups_read), "0003 0017 00", InvalidMessage::missing_data("NamedGroup")},
      {"odd compression algorithms", err(compression_algorithms_read), "03 0001 02",
       InvalidMessage::missing_data("CertificateCompressionAlgorithm")},
      {"odd versions", err(protocol_versions_read), "03 0304 03", InvalidMessage::missing_data("ProtocolVersion")},
      {"odd hpke suites", err(hpke_symmetric_cipher_suites_read), "0003 0001 00",
       InvalidMessage::missing_data("HpkeAead")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = hex(c.input);
    ByteReader r(in);
    auto got = c.read(r);
    // A value here is the error, so an empty optional means the input decoded when it should have
    // been refused.
    ASSERT_TRUE(got.has_value()) << "decoded";
    EXPECT_EQ(*got, c.want);
  }
}

// Emptiness is checked on reading alone. These outputs, 0000 and 00, are the very inputs that the
// matching readers refuse in the table above.
TEST(ListCodecs, WritersDoNotRefuseEmptyLists) {
  Bytes out;
  signature_schemes_encode({}, out);
  certificate_types_encode({}, out);
  EXPECT_EQ(out, hex("0000 00"));
}

// Code 7 must survive the round trip, and the repeated 40 must be neither dropped nor reordered.
TEST(ListCodecs, ElementsRoundTripWithUnknownCodesAndDuplicates) {
  std::vector<ClientCertificateType> types{ClientCertificateType::ECDSASign, ClientCertificateType{7},
                                           ClientCertificateType::ECDSASign};
  Bytes out;
  client_certificate_types_encode(types, out);
  EXPECT_EQ(out, hex("03 40 07 40"));
  ByteReader r(out);
  EXPECT_EQ(client_certificate_types_read(r).value(), types);

  std::vector<PskIdentity> ids{{hex("0102"), 0x01020304}};
  std::vector<Bytes> binders{hex("aa"), hex("bbcc")};
  out.clear();
  // The identity takes 2 length bytes, 2 data bytes and a 4-byte age, giving 0008. The binders
  // take 1+1 and 1+2 bytes, giving 0005.
  psk_identities_encode(ids, out);
  psk_binders_encode(binders, out);
  EXPECT_EQ(out, hex("0008 0002 0102 01020304  0005 01aa 02bbcc"));
  // One reader serves both lists, so the second read also proves that the first stopped exactly at
  // its end.
  ByteReader p(out);
  EXPECT_EQ(psk_identities_read(p).value(), ids);
  EXPECT_EQ(psk_binders_read(p).value(), binders);
}

TEST(ListCodecs, CertificateListLimit) {
  // A list of exactly 65536 bytes: one certificate of 65533 bytes.
  Bytes at_limit = hex("010000 00fffd");
  // The limit covers the list without its own three length bytes. Inside it, 3 prefix bytes and
  // 65533 certificate bytes make 65536.
  at_limit.resize(3 + 65536, 0x30);
  ByteReader ok(at_limit);
  auto chain = tls12_certificate_chain_read(ok);
  ASSERT_TRUE(chain) << chain.error().debug_text();
  EXPECT_EQ(chain->size(), 1u);
  EXPECT_EQ((*chain)[0].size(), 65533u);

  // All 65537 declared bytes are present, so the refusal can come from the limit and not from a
  // shortage.
  Bytes over = hex("010001");
  over.resize(3 + 65537, 0);
  ByteReader too_long(over);
  EXPECT_EQ(error_of(tls12_certificate_chain_read(too_long)),
            InvalidMessage(InvalidMessageKind::CertificatePayloadTooLarge));
}

TEST(ExtensionBlocks, HeaderRefusals) {
  struct Case {
    const char* input;
    InvalidMessage want;
  };
  // Each row cuts the extension one step later: inside the type, inside the length, and inside the
  // body, where one of two bytes is there.
  const Case cases[] = {
      {"00", InvalidMessage::missing_data("ExtensionType")},
      {"0000 00", InvalidMessage::missing_data("u16")},
      {"0000 0002 00", InvalidMessageKind::MessageTooShort},
  };
  for (const auto& c : cases) {
    auto in = hex(c.input);
    ByteReader r(in);
    EXPECT_EQ(error_of(extension_read(r)), c.want) << c.input;
  }
  auto block = hex("0003 aabb");
  ByteReader r(block);
  EXPECT_EQ(error_of(extension_block_read(r)), InvalidMessage(InvalidMessageKind::MessageTooShort));
}

}  // namespace
}  // namespace zelmio::tls::msgs
