/*
 * Pins the wire form of the server's answers and of session tickets against hand-written hex, and
 * checks which error each malformed input gives. Small helpers turn a hex string into a reader and
 * run one decoder on it. Valid input is mostly decoded and encoded again or compared field by
 * field; bad input goes through tables of named cases. The tests share no state, so each can be
 * run alone.
 */
#include "tls/msgs/server_hello.h"

#include <gtest/gtest.h>

#include "tls/msgs/tickets.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls::msgs {
namespace {

using testing::error_of;
using testing::hex;
using testing::hex_of;
using ET = ExtensionType;

// The string starts with the 16-bit block length. A successful decode must also use up the input,
// or the test fails even if the record looks right; after an error the reader may stop anywhere,
// so nothing is checked then. The input vector ends with this call, so the record has to own its
// bytes.
Decoded<ServerExtensions> decode_block(const std::string& block) {
  auto in = hex(block);
  ByteReader r(in);
  auto ext = server_extensions_decode(r);
  if (ext && r.any_left()) ADD_FAILURE() << "block not consumed";
  return ext;
}

// Uses an AEAD and an extension type given by number, 9 and 0x1234, so that the round trips also
// cover values written without a name.
EchConfig sample_ech_config() {
  EchConfigContents contents{
      HpkeKeyConfig{3, HpkeKem::DHKEM_X25519_HKDF_SHA256, Bytes(32, 0x42),
                    {{HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM}, {HpkeKdf::HKDF_SHA384, HpkeAead{9}}}},
      64, *DnsName::parse("public.example"), {{ET{0x1234}, hex("00")}}};
  return EchConfig{EchVersion::V18, contents};
}

TEST(ServerExtensionBlock, EveryFieldRoundTripsInDeclarationOrder) {
  ServerExtensions ext;
  ext.ec_point_formats = true;
  ext.server_name = true;
  ext.session_ticket = true;
  // Present but empty, which must not come back as absent. The pre_shared_key of 0 below tests the
  // same for a zero value.
  ext.renegotiation_info.emplace();
  ext.alpn_protocols = hex("6832");
  ext.key_share = KeyShareEntry{NamedGroup::X25519, Bytes(32, 7)};
  ext.pre_shared_key = 0;
  ext.client_certificate_types = CertificateType::RawPublicKey;
  ext.server_certificate_types = CertificateType::X509;
  ext.extended_master_secret = true;
  ext.status_request = true;
  ext.supported_versions = ProtocolVersion::Tls13;
  ext.quic_transport_parameters = hex("01");
  ext.quic_transport_parameters_draft = hex("02");
  ext.early_data = true;
  // The second configuration has another version, whose contents are plain bytes and not the
  // parsed structure.
  ext.encrypted_client_hello = std::vector<EchConfig>{sample_ech_config(), EchConfig{EchVersion{0xfe0e}, hex("aa")}};
  Bytes out;
  server_extensions_encode(ext, out);
  ByteReader r(out);
  auto back = server_extensions_decode(r);
  ASSERT_TRUE(back) << back.error().debug_text();
  // Equality alone would not notice a changed write order, so the bytes are checked too. After the
  // two length bytes come six for ec_point_formats (type 000b, length 0002, list length 01, format
  // 00) and four for server_name, whose type and length are both zero.
  EXPECT_EQ(*back, ext);
  // Declaration order: ec_point_formats first, server_name next.
  EXPECT_EQ(hex_of(ByteView(out).subspan(2, 10)), "000b00020100" "00000000");
}

TEST(ServerExtensionBlock, EmptyAndMissingBlocks) {
  auto empty = decode_block("0000");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ServerExtensions{});
  // No input at all differs from an empty block: 0000 is a valid block of length zero, while here
  // the length itself is missing.
  ByteReader none;
  EXPECT_EQ(error_of(server_extensions_decode(none)), InvalidMessage::missing_data("u16"));
  Bytes out;
  server_extensions_encode(ServerExtensions{}, out);
  EXPECT_EQ(out, hex("0000"));
}

TEST(ServerExtensionBlock, Refusals) {
  struct Case {
    const char* name;
    const char* block;
    InvalidMessage want;
  };
  // The outer lengths are kept consistent so that the intended check fires and not an earlier one.
  // In the first case 000c covers the 4-byte extension header and 8 bytes of body, and those 8 are
  // the list length and two names of 3 bytes each. When editing a case, adjust every enclosing
  // length.
  const Case cases[] = {
      {"alpn with two names", "000c 0010 0008 0006 02 6832 02 6833", InvalidMessage::trailing_data("SingleProtocolName")},
      {"alpn with no name", "0006 0010 0002 0000", InvalidMessage::illegal_empty_list("ProtocolNames")},
      {"server name ack with a body", "0005 0000 0001 00", InvalidMessage::trailing_data("Empty")},
      {"three-byte supported versions", "0007 002b 0003 0304 00", InvalidMessage::trailing_data("ServerExtensions")},
      {"two unknown of one code", "0008 4444 0000 4444 0000", InvalidMessage::duplicate_extension(0x4444)},
      {"two key shares", "0012 0033 0005 001d 0001 aa 0033 0005 001d 0001 aa", InvalidMessage::duplicate_extension(0x33)},
      {"empty key share key", "0008 0033 0004 001d 0000", InvalidMessageKind::IllegalEmptyValue},
      {"two ems", "0008 0017 0000 0017 0000", InvalidMessage::duplicate_extension(0x17)},
      {"psk index cut short", "0005 0029 0001 00", InvalidMessage::missing_data("u16")},
      {"certificate type missing", "0004 0013 0000", InvalidMessage::missing_data("CertificateType")},
      {"ech config with a bad public name",
       "001b fe0d 0017 0015 fe0d 0011 01 0020 0001 aa 0004 0001 0001 00 01 2d 0000",
       InvalidMessageKind::InvalidServerName},
      {"ech config without version", "0007 fe0d 0003 0001 fe", InvalidMessage::missing_data("EchVersion")},
      {"ech contents without kem", "000b fe0d 0007 0005 fe0d 0001 01", InvalidMessage::missing_data("HpkeKem")},
  };
  for (const auto& c : cases) {
    // Names the case in the failure output; the loop goes on after a mismatch, so one run shows
    // all failing cases.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(decode_block(c.block)), c.want);
  }
}

TEST(ServerExtensionBlock, UnknownCodesAreRecordedNotKept) {
  // Three extensions of 6, 4 and 5 bytes make up the length 000f. They arrive in descending order
  // of code, while the set compares in ascending order.
  auto ext = decode_block("000f 4444 0002 abcd 0012 0000 0011 0001 ff");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->unknown_extensions.codes(), (std::set<std::uint16_t>{0x11, 0x12, 0x4444}));
  ServerExtensions only_unknown;
  only_unknown.unknown_extensions = ext->unknown_extensions;
  // Equal to a record that holds nothing but the codes, which shows that the bodies abcd and ff
  // left no trace.
  EXPECT_EQ(*ext, only_unknown);
  Bytes out;
  server_extensions_encode(*ext, out);
  EXPECT_EQ(out, hex("0000"));
}

TEST(ServerExtensionBlock, EchRetryConfigurations) {
  Bytes list;
  ech_config_list_encode({sample_ech_config()}, list);
  // Built from the inside out: the list, which carries its own length, gets the extension length
  // in front and follows the type fe0d; the block length then goes around the whole.
  auto block = hex("fe0d");
  payload_u16_encode(list, block);
  Bytes whole;
  payload_u16_encode(block, whole);
  ByteReader r(whole);
  auto ext = server_extensions_decode(r);
  ASSERT_TRUE(ext) << ext.error().debug_text();
  ASSERT_TRUE(ext->encrypted_client_hello);
  EXPECT_EQ(ext->encrypted_client_hello->at(0), sample_ech_config());

  // An unknown version keeps its contents as they came.
  auto other = decode_block("000b fe0d 0007 0005 fe0e 0001 aa");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->encrypted_client_hello->at(0), (EchConfig{EchVersion{0xfe0e}, hex("aa")}));
}

TEST(ServerExtensionBlock, ContainsAny) {
  ServerExtensions ext;
  ext.session_ticket = true;
  const ET forbidden_tls13[] = {ET::KeyShare, ET::PreSharedKey, ET::SupportedVersions};
  const ET tls12_only[] = {ET::ECPointFormats, ET::SessionTicket, ET::RenegotiationInfo, ET::ExtendedMasterSecret};
  EXPECT_FALSE(server_extensions_contains_any(ext, forbidden_tls13));
  EXPECT_TRUE(server_extensions_contains_any(ext, tls12_only));
  // Even a code recorded as received does not count, because only fields are looked at. Cookie is
  // in the list below since it has a field in the retry request but none here.
  ext.unknown_extensions.insert(code_of(ET::Padding));
  const ET no_field[] = {ET::Padding, ET::SCT, ET::Cookie};
  EXPECT_FALSE(server_extensions_contains_any(ext, no_field));
}

// A ServerHello body after version and random.
Decoded<ServerHelloPayload> read_server_hello(const std::string& rest) {
  auto in = hex(rest);
  ByteReader r(in);
  return server_hello_read(r);
}

// The strings begin at the session id: 00 for an empty one, two bytes of cipher suite, one of
// compression, then the extension block with its length.
Decoded<HelloRetryRequestPayload> read_retry(const std::string& rest) {
  auto in = hex(rest);
  ByteReader r(in);
  return hello_retry_request_read(r);
}

TEST(ServerHelloBody, EndsAfterCompressionOrCarriesExtensions) {
  auto bare = read_server_hello("00 c02f 01");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->compression_method, Compression::Deflate);  // kept, not judged here
  EXPECT_EQ(*bare->extensions, ServerExtensions{});
  // The same ending that a ServerHello may have is an error in a retry request, which needs at
  // least 0000 here.
  EXPECT_EQ(error_of(read_retry("00 1301 00")), InvalidMessage::missing_data("u16"));
  EXPECT_EQ(error_of(read_retry("00 1301 01 0000")), InvalidMessage(InvalidMessageKind::UnsupportedCompression));
  // 0x21 announces 33 bytes, one more than a session id may have. All 33 are supplied as 66 zero
  // digits, so the refusal is about the size and not about missing input.
  EXPECT_EQ(error_of(read_server_hello("21" + std::string(66, '0') + "1301 00")),
            InvalidMessage::trailing_data("SessionID"));
  EXPECT_EQ(error_of(read_server_hello("00 1301")), InvalidMessage::missing_data("Compression"));
  // The block is complete with length zero; the extra byte after it is caught by the message
  // reader, not by the extension decoder.
  EXPECT_EQ(error_of(read_server_hello("00 1301 00 0000 00")), InvalidMessage::trailing_data("ServerHelloPayload"));
}

TEST(HelloRetryRequestBody, ExtensionRefusals) {
  struct Case {
    const char* name;
    const char* rest;
    InvalidMessage want;
  };
  // The server name case uses a type the ServerHello accepts, so it shows that the retry request
  // has its own, shorter list. The two ech extensions have empty bodies: the first must already
  // count as present for the second to be refused.
  const Case cases[] = {
      {"two cookies", "00 1301 00 000e 002c 0003 0001 aa 002c 0003 0001 bb", InvalidMessage::duplicate_extension(44)},
      {"two versions", "00 1301 00 000c 002b 0002 0304 002b 0002 0304", InvalidMessage::duplicate_extension(43)},
      {"server name", "00 1301 00 0004 0000 0000", InvalidMessageKind::UnknownHelloRetryRequestExtension},
      {"three-byte key share", "00 1301 00 0007 0033 0003 0017 00",
       InvalidMessage::trailing_data("HelloRetryRequestExtensions")},
      {"empty cookie", "00 1301 00 0006 002c 0002 0000", InvalidMessageKind::IllegalEmptyValue},
      {"two ech", "00 1301 00 0008 fe0d 0000 fe0d 0000", InvalidMessage::duplicate_extension(0xfe0d)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read_retry(c.rest)), c.want);
  }
}

TEST(HelloRetryRequestBody, RecordedOrderIsKept) {
  HelloRetryRequestExtensions ext;
  ext.cookie = hex("aa");
  ext.supported_versions = ProtocolVersion::Tls13;
  Bytes out;
  hrr_extensions_encode(ext, out);
  // No order is recorded yet, so the default puts the cookie first. Its 7 bytes and the 6 of the
  // version make 000d, and the reordered block below has the same length.
  EXPECT_EQ(hex_of(out), hex_of(hex("000d 002c 0003 0001 aa 002b 0002 0304")));

  ext.order = std::vector<ET>{ET::SupportedVersions, ET::Cookie};
  out.clear();
  hrr_extensions_encode(ext, out);
  EXPECT_EQ(hex_of(out), hex_of(hex("000d 002b 0002 0304 002c 0003 0001 aa")));

  // An empty order is not the same as none: both fields are still set, yet nothing is written.
  ext.order = std::vector<ET>{};
  out.clear();
  hrr_extensions_encode(ext, out);
  EXPECT_EQ(out, hex("0000"));

  // Deliberately not in the default order, with three extensions of 6 bytes each for a length of
  // 0012. The confirmation is only 2 bytes long and is still accepted, since reading keeps it raw.
  auto received = read_retry("00 1302 00 0012 002b 0002 0304 fe0d 0002 abcd 0033 0002 0018");
  ASSERT_TRUE(received);
  EXPECT_EQ(received->extensions.order, (std::vector<ET>{ET::SupportedVersions, ET::EncryptedClientHello, ET::KeyShare}));
  EXPECT_EQ(received->extensions.key_share, NamedGroup::secp384r1);
}

TEST(HelloRetryRequestBody, EchConfirmationZeroesTheConfirmation) {
  auto hrr = read_retry("00 1301 00 0012 002b 0002 0304 fe0d 0008 0102030405060708 ");
  ASSERT_TRUE(hrr) << hrr.error().debug_text();
  Bytes standard, confirmation;
  hello_retry_request_encode(*hrr, standard, HelloEncoding::standard());
  hello_retry_request_encode(*hrr, confirmation, HelloEncoding::ech_confirmation());
  // The confirmation received is 8 bytes long, so the zeros take exactly its place and no length
  // changes. This must hold before the comparison below, which walks both vectors side by side.
  ASSERT_EQ(standard.size(), confirmation.size());
  EXPECT_EQ(hex_of(ByteView(standard).last(8)), "0102030405060708");
  // The last 12 bytes take in the type and length as well, which shows that only the value is
  // zeroed.
  EXPECT_EQ(hex_of(ByteView(confirmation).last(12)), "fe0d0008" "0000000000000000");
  EXPECT_TRUE(std::equal(standard.begin(), standard.end() - 8, confirmation.begin()));
  // The fixed random follows the legacy version.
  EXPECT_EQ(hex_of(ByteView(standard).subspan(2, 32)),
            "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
}

TEST(TicketBodies, Tls13TicketAndItsExtensions) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<InvalidMessage> error;
  };
  // Each body is a lifetime, an age value of 4 bytes, a nonce with an 8-bit length, a ticket with
  // a 16-bit length and the extension block. In the early data cases 00004000 is 16384; with 5
  // bytes one is left over, with 3 the number cannot be read.
  const Case cases[] = {
      {"plain", "00001c20 01020304 01 00 0002 abcd 0000", std::nullopt},
      {"early data limit", "00001c20 01020304 00 0001 ab 0008 002a 0004 00004000", std::nullopt},
      {"empty ticket", "00001c20 01020304 00 0000 0000", InvalidMessageKind::EmptyTicketValue},
      {"early data of 5 bytes", "00001c20 01020304 00 0001 ab 0009 002a 0005 0000400000",
       InvalidMessage::trailing_data("NewSessionTicketExtensions")},
      {"early data of 3 bytes", "00001c20 01020304 00 0001 ab 0007 002a 0003 000040",
       InvalidMessage::missing_data("u32")},
      {"two early data", "00001c20 01020304 00 0001 ab 0010 002a 0004 00004000 002a 0004 00004000",
       InvalidMessage::duplicate_extension(0x2a)},
      {"two unknown", "00001c20 01020304 00 0001 ab 0008 7777 0000 7777 0000",
       InvalidMessage::duplicate_extension(0x7777)},
      {"no extension block", "00001c20 01020304 00 0001 ab", InvalidMessage::missing_data("u16")},
      {"block too long", "00001c20 01020304 00 0001 ab 0004 00", InvalidMessageKind::MessageTooShort},
      {"short lifetime", "00001c", InvalidMessage::missing_data("u32")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = hex(c.body);
    ByteReader r(in);
    auto ticket = tls13_ticket_body_decode(r);
    if (c.error) {
      EXPECT_EQ(error_of(ticket), *c.error);
      continue;
    }
    ASSERT_TRUE(ticket) << ticket.error().debug_text();
    // 00001c20 is 7200, so each case that is to succeed has to keep this lifetime.
    EXPECT_EQ(ticket->lifetime, 7200u);
    Bytes out;
    tls13_ticket_body_encode(*ticket, out);
    // Compares with the input itself, so a valid case must be written exactly as the encoder would
    // write it.
    EXPECT_EQ(out, in);
  }
}

TEST(TicketBodies, SessionTicketExtensionBlock) {
  Bytes out;
  session_ticket_extensions_encode(16384, out);
  EXPECT_EQ(out, hex("0008 002a 0004 00004000"));
  out.clear();
  // Without a limit the extension is left out, but the block length is still written.
  session_ticket_extensions_encode(std::nullopt, out);
  EXPECT_EQ(out, hex("0000"));
}

TEST(TicketBodies, Tls12TicketMayBeEmpty) {
  auto in = hex("00000e10 0000");
  ByteReader r(in);
  auto ticket = tls12_new_session_ticket_read(r);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->lifetime_hint, 3600u);
  ASSERT_TRUE(ticket->ticket);
  // The ticket is present with no bytes in it. The TLS 1.3 decoder refuses the same thing with
  // EmptyTicketValue.
  EXPECT_TRUE(ticket->ticket->empty());
  // The lifetime is whole but only half of the ticket length is there.
  auto short_in = hex("00000e10 00");
  ByteReader s(short_in);
  EXPECT_EQ(error_of(tls12_new_session_ticket_read(s)), InvalidMessage::missing_data("u16"));
}

}  // namespace
}  // namespace zelmio::tls::msgs
