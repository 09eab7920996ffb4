/*
 * Checks how protocol codes turn into text, into key families and into bytes. The name tests
 * compare printed forms for named and unnamed codes. The codec tests run bytes through a
 * ByteReader and, where a value comes out, encode it again and expect the input back. A shared
 * rule runs through them: a code without a name is still a valid value and must survive unchanged,
 * while only missing bytes make a read fail.
 */
#include "tls/enums.h"

#include <gtest/gtest.h>

#include "tls/msgs/codec.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls {
namespace {

using msgs::ByteReader;
using msgs::testing::hex;

// An unnamed code prints as its type name with lower-case hex and no zero padding, so 7 gives 0x7
// and 0x0abc gives 0xabc. The match is on the exact code: 0xfe0d prints V18, but its neighbour
// 0xfe0e falls back to hex.
TEST(TlsEnumNames, NamedAndUnknownCodesPrintAsTheWireVocabularySays) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {debug_name(HandshakeType{99}), "HandshakeType(0x63)"},
      {debug_name(HandshakeType{254}), "MessageHash"},
      {debug_name(HandshakeType{7}), "HandshakeType(0x7)"},
      {debug_name(ExtensionType{17}), "ExtensionType(0x11)"},
      {debug_name(ExtensionType{0xfe0d}), "EncryptedClientHello"},
      {debug_name(ExtensionType{0xfd00}), "EncryptedClientHelloOuterExtensions"},
      {debug_name(ExtensionType{0xffa5}), "TransportParametersDraft"},
      // Registered but unnamed suites look exactly like unregistered ones.
      {debug_name(CipherSuite{0x0035}), "CipherSuite(0x35)"},
      {debug_name(CipherSuite{0x1306}), "CipherSuite(0x1306)"},
      {debug_name(CipherSuite{0x1301}), "TLS13_AES_128_GCM_SHA256"},
      {debug_name(CipherSuite{0xcca9}), "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
      {debug_name(NamedGroup{0x11ec}), "X25519MLKEM768"},
      {debug_name(NamedGroup{0x0017}), "secp256r1"},
      {debug_name(NamedGroup{0x0abc}), "NamedGroup(0xabc)"},
      {debug_name(SignatureScheme{0x0807}), "ED25519"},
      {debug_name(SignatureScheme{0x0203}), "ECDSA_SHA1_Legacy"},
      {debug_name(SignatureScheme{0x0420}), "SignatureScheme(0x420)"},
      {debug_name(AlertDescription{200}), "AlertDescription(0xc8)"},
      {debug_name(AlertDescription{112}), "UnrecognisedName"},
      {debug_name(ContentType{99}), "ContentType(0x63)"},
      {debug_name(ContentType{24}), "Heartbeat"},
      {debug_name(HpkeAead{0xffff}), "EXPORT_ONLY"},
      {debug_name(HpkeKem{0x0005}), "HpkeKem(0x5)"},
      {debug_name(HpkeKdf{0x0003}), "HKDF_SHA512"},
      {debug_name(EchVersion{0xfe0e}), "EchVersion(0xfe0e)"},
      {debug_name(EchVersion{0xfe0d}), "V18"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TlsEnumNames, SigningKeyFamilyFollowsTheScheme) {
  using K = SignatureAlgorithm::Kind;
  EXPECT_EQ(signature_algorithm_of(SignatureScheme::RSA_PSS_SHA384).kind, K::RSA);
  EXPECT_EQ(signature_algorithm_of(SignatureScheme::RSA_PKCS1_SHA1).kind, K::RSA);
  EXPECT_EQ(signature_algorithm_of(SignatureScheme::ECDSA_SHA1_Legacy).kind, K::ECDSA);
  EXPECT_EQ(signature_algorithm_of(SignatureScheme::ED448).kind, K::ED448);
  // ML-DSA and unnamed schemes have no family: the unknown value 0, which
  // prints apart from Anonymous although Anonymous is also 0.
  auto ml_dsa = signature_algorithm_of(SignatureScheme::ML_DSA_65);
  EXPECT_EQ(debug_name(ml_dsa), "SignatureAlgorithm(0x0)");
  // Two different schemes without a family compare equal, so the result does not carry the
  // scheme's own code.
  EXPECT_EQ(signature_algorithm_of(SignatureScheme{0x1234}), ml_dsa);
  EXPECT_EQ(debug_name(SignatureAlgorithm{}), "Anonymous");
}

TEST(TlsEnumCodec, EveryOneByteCodeSurvivesReadAndWrite) {
  // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the loop
  // would never end.
  for (unsigned code = 0; code < 256; ++code) {
    base::Bytes in{static_cast<std::uint8_t>(code)};
    ByteReader r(in);
    auto type = msgs::enum_read<HandshakeType>(r);
    ASSERT_TRUE(type);
    base::Bytes out;
    msgs::enum_encode(*type, out);
    EXPECT_EQ(out, in);
  }
}

TEST(TlsEnumCodec, SixteenBitCodesAreBigEndianAndKeepUnknownValues) {
  // Three codes of two bytes each, high byte first: 13 06 is 0x1306 and 00 11 is 17.
  auto in = hex("13 06 fe 0d 00 11");
  ByteReader r(in);
  auto suite = msgs::cipher_suite_read(r);
  auto ech = msgs::extension_type_read(r);
  auto unknown = msgs::extension_type_read(r);
  ASSERT_TRUE(suite && ech && unknown);
  EXPECT_EQ(cipher_suite_to_u16(*suite), 0x1306);
  // Reading succeeded although this suite has no name, so callers that need a known suite must ask
  // is_named themselves.
  EXPECT_FALSE(is_named(*suite));
  EXPECT_EQ(*ech, ExtensionType::EncryptedClientHello);
  EXPECT_EQ(code_of(*unknown), 17);
  base::Bytes out;
  msgs::enum_encode(*suite, out);
  msgs::extension_type_encode(*ech, out);
  msgs::extension_type_encode(*unknown, out);
  EXPECT_EQ(out, in);
}

TEST(TlsEnumCodec, ShortReadNamesTheEnumAndConsumesNothing) {
  // One byte is present where a group needs two. The byte must still be there after the failure,
  // hence one byte left below.
  auto in = hex("17");
  ByteReader r(in);
  auto group = msgs::named_group_read(r);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error(), InvalidMessage::missing_data("NamedGroup"));
  EXPECT_EQ(r.left(), 1u);

  struct Case {
    InvalidMessage got;
    std::string_view want;
  };
  // A reader with no bytes can serve all the rows, because a failed read leaves it as it was. Each
  // error must carry the enum's name, not that of the integer underneath.
  ByteReader empty;
  const Case cases[] = {
      {msgs::extension_type_read(empty).error(), "ExtensionType"},
      {msgs::protocol_version_read(empty).error(), "ProtocolVersion"},
      {msgs::cipher_suite_read(empty).error(), "CipherSuite"},
      {msgs::signature_scheme_read(empty).error(), "SignatureScheme"},
      {msgs::key_update_request_read(empty).error(), "KeyUpdateRequest"},
      {msgs::ech_client_hello_type_read(empty).error(), "EchClientHelloType"},
      {msgs::enum_read<CertificateCompressionAlgorithm>(empty).error(), "CertificateCompressionAlgorithm"},
      {msgs::enum_read<HpkeKem>(empty).error(), "HpkeKem"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, InvalidMessage::missing_data(c.want));
}

}  // namespace
}  // namespace zelmio::tls
