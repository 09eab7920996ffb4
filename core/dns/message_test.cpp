// The DNS message codec: real answers round-trip, names inside record data
// come out decompressed, EDNS and unknown types survive, and malformed
// messages fail with the fault that makes them malformed.

#include <gtest/gtest.h>

#include "core/dns/message.h"

namespace zelmio::core::dns {
namespace {

base::Bytes hex(std::string_view h) { return *base::hex_decode(h); }

// An answer as dnsmasq writes it for "www.example.test" A: a CNAME to
// "host.example.test" (its data compressed against the question), the A
// record of the target, an MX in the authority section, and an OPT record
// with one option.
const char* kAnswer =
    "beef" "8580" "0001" "0002" "0001" "0002"
    "03777777076578616d706c650474657374" "00" "0001" "0001"                // www.example.test A IN
    "c00c" "0005" "0001" "0000012c" "0007" "04686f7374" "c010"             // CNAME host.<example.test>
    "c02e" "0001" "0001" "0000003c" "0004" "0a010203"                      // host.example.test A 10.1.2.3
    "c010" "000f" "0001" "00000e10" "0009" "000a" "046d61696c" "c010"      // MX 10 mail.example.test
    "c010" "00ff" "0001" "00000001" "0003" "aabbcc"                        // type 255-ish opaque
    "00" "0029" "04d0" "00008000" "0006" "000a0002cafe";                   // OPT 1232, DO, option 10

TEST(DnsMessage, RealAnswerDecodesWithNamesExpandedAndRoundTrips) {
  auto wire = hex(kAnswer);
  auto decoded = decode_message(wire);
  ASSERT_TRUE(std::holds_alternative<Message>(decoded)) << decode_error_text(std::get<DecodeError>(decoded));
  const auto& m = std::get<Message>(decoded);
  EXPECT_EQ(m.header.id, 0xbeef);
  EXPECT_TRUE(m.header.response && m.header.aa && m.header.rd && m.header.ra);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name.to_text(), "www.example.test.");
  ASSERT_EQ(m.answers.size(), 2u);
  const auto& cname = std::get<Name>(m.answers[0].data.pieces.at(0));
  EXPECT_EQ(cname.to_text(), "host.example.test.");
  EXPECT_EQ(m.answers[1].name.to_text(), "host.example.test.");
  EXPECT_EQ(m.answers[1].data.as_address(rtype::A)->to_string(), "10.1.2.3");
  EXPECT_EQ(m.answers[1].ttl, 60u);
  ASSERT_EQ(m.authority.size(), 1u);
  EXPECT_EQ(std::get<Name>(m.authority[0].data.pieces.at(1)).to_text(), "mail.example.test.");
  ASSERT_EQ(m.additional.size(), 1u);
  EXPECT_EQ(std::get<base::Bytes>(m.additional[0].data.pieces.at(0)), hex("aabbcc"));
  ASSERT_TRUE(m.edns);
  EXPECT_EQ(m.edns->udp_size, 1232);
  EXPECT_EQ(m.edns->flags, 0x8000);
  EXPECT_EQ(m.edns->options, hex("000a0002cafe"));

  // Encoding compresses again; decoding that gives the same message, and
  // the OPT record is written last.
  auto again = encode_message(m);
  ASSERT_TRUE(again);
  EXPECT_LE(again->size(), wire.size());
  auto round = decode_message(*again);
  ASSERT_TRUE(std::holds_alternative<Message>(round));
  EXPECT_EQ(std::get<Message>(round), m);
}

TEST(DnsMessage, MalformedMessagesFailWithTheirFault) {
  const std::string q = "1234" "0100" "0001" "0000" "0000" "0000";
  struct Case {
    const char* what;
    std::string wire;
    DecodeError want;
  } cases[] = {
      {"short header", "12340100", DecodeError::Truncated},
      {"name runs past the end", q + "0361", DecodeError::Truncated},
      {"question without type", q + "0161" "00" "00", DecodeError::Truncated},
      {"pointer to itself", q + "c00c" "00010001", DecodeError::BadPointer},
      {"pointer forwards", q + "c010" "00010001" "0161" "00", DecodeError::BadPointer},
      // Two pointers that lead to each other: the second jumps into the
      // stretch the first one ended.
      {"pointer loop", "1234" "0100" "0002" "0000" "0000" "0000" "0161c00c" "00010001" "0162c00c" "00010001",
       DecodeError::BadPointer},
      {"extended label type", q + "4161" "00" "00010001", DecodeError::BadLabel},
      {"name over 255 bytes", q + [] {
         std::string s;
         for (int i = 0; i < 5; ++i) s += "3f" + std::string(126, '6');  // five labels of 63
         return s + "00" "00010001";
       }(), DecodeError::NameTooLong},
      {"MX data shorter than its name", "1234" "8180" "0000" "0001" "0000" "0000" "00" "000f" "0001" "00000000"
       "0003" "000a01", DecodeError::BadRData},
      {"SOA data with bytes left over", "1234" "8180" "0000" "0001" "0000" "0000" "00" "0006" "0001" "00000000"
       "0017" "00" "00" + std::string(40, '0') + "ff", DecodeError::BadRData},
      {"two OPT records", "1234" "0100" "0000" "0000" "0000" "0002" "00002904d000000000000000002904d0000000000000",
       DecodeError::BadEdns},
      {"counts beyond the bytes", "1234" "0100" "ffff" "ffff" "0000" "0000", DecodeError::Truncated},
  };
  for (const auto& c : cases) {
    auto decoded = decode_message(hex(c.wire));
    ASSERT_TRUE(std::holds_alternative<DecodeError>(decoded)) << c.what;
    EXPECT_EQ(std::get<DecodeError>(decoded), c.want) << c.what;
  }
}

TEST(DnsMessage, QuestionCountsOfZeroAndTwoDecodeAsSent) {
  auto none = decode_message(hex("1234" "0100" "0000" "0000" "0000" "0000"));
  ASSERT_TRUE(std::holds_alternative<Message>(none));
  EXPECT_TRUE(std::get<Message>(none).questions.empty());
  auto two = decode_message(hex("1234" "0100" "0002" "0000" "0000" "0000" "0161" "00" "00010001" "0162c00c" "001c0001"));
  ASSERT_TRUE(std::holds_alternative<Message>(two));
  const auto& m = std::get<Message>(two);
  ASSERT_EQ(m.questions.size(), 2u);
  EXPECT_EQ(m.questions[1].name.to_text(), "b.a.");
  EXPECT_EQ(m.questions[1].qtype, rtype::AAAA);
}

// n copies of c followed by tail. Built in place: GCC 12 at -O1 (the Windows
// build) warns wrongly about `std::string(n, c) + tail`.
std::string run_of(std::size_t n, char c, std::string_view tail) {
  std::string s(n, c);
  s.append(tail);
  return s;
}

TEST(DnsMessage, NamesFromTextAndBack) {
  struct Case {
    std::string text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"example.test", "example.test."},
      {"Example.TEST.", "Example.TEST."},
      {"", "."},
      {".", "."},
      {"a..b", nullptr},
      {run_of(64, 'x', ".test"), nullptr},
  };
  for (const auto& c : cases) {
    auto n = Name::parse(c.text);
    if (!c.want) {
      EXPECT_FALSE(n) << c.text;
      continue;
    }
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->to_text(), c.want);
  }
  EXPECT_TRUE(Name::parse(run_of(63, 'x', ".test"))) << "a label of 63 bytes is the longest allowed";
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += run_of(63, 'a', ".");
  EXPECT_FALSE(Name::parse(long_name)) << "256 bytes in wire form";

  // Bytes a text cannot show plainly are escaped.
  Name odd{{std::string("a.b"), std::string("c\\d"), std::string("\x01 ", 2)}};
  EXPECT_EQ(odd.to_text(), "a\\.b.c\\\\d.\\001\\032.");
  EXPECT_TRUE(Name::parse("WWW.Example.test")->same_as(*Name::parse("www.example.TEST")));
}

TEST(DnsMessage, EncodingRefusesWhatTheWireCannotHold) {
  Message m;
  m.questions.push_back(Question{Name{{std::string(64, 'x')}}, rtype::A, kClassIn});
  EXPECT_FALSE(encode_message(m));
  m.questions[0].name = Name{{""}};
  EXPECT_FALSE(encode_message(m)) << "an empty label inside a name";
  m.questions.clear();
  Record big;
  big.rtype = rtype::TXT;
  big.data = RData::raw(base::Bytes(70000, 'x'));
  m.answers.push_back(big);
  EXPECT_FALSE(encode_message(m));
}

}  // namespace
}  // namespace zelmio::core::dns
