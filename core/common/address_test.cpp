/*
 * Exercises the address type through its wire, text, hash and endpoint forms, with tables of
 * literal hex and text so that a change of format shows up as a failed row. The buffer decoder
 * gets each message whole, while the stream decoder is driven by a helper that hands over just the
 * bytes it requested. Round trips cover what survives a conversion and what is lost, such as the
 * IPv6 scope on the wire.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>

#include "core/common/address.h"

namespace zelmio::core::common {
namespace {

using base::Bytes;

// The result is dereferenced without a check, so the argument must be valid hex; a table that uses
// blanks has to remove them first.
Bytes hex(std::string_view h) { return *base::hex_decode(h); }

Address v4(base::Ipv4Octets ip, std::uint16_t port) { return SocketAddrV4{ip, port}; }
Address domain(std::string name, std::uint16_t port) { return DomainName{std::move(name), port}; }

// Each row sets either ok or err, and consumed is compared for successful rows only; the 0 in the
// error rows asserts nothing about the cursor. The cut-short rows matter most, because the error
// kind depends on which piece is missing: a short name counts as not UTF-8, a missing port as a
// short buffer.
TEST(Address, BufferDecoderFollowsEveryBranch) {
  struct Case {
    const char* hex;
    std::optional<Address> ok;
    std::optional<AddressError::Kind> err;
    std::size_t consumed;
  } cases[] = {
      {"01", {}, AddressError::Kind::BufferTooShort, 0},
      {"", {}, AddressError::Kind::BufferTooShort, 0},
      {"010a00000100", {}, AddressError::Kind::BufferTooShort, 0},  // one byte short of the port
      {"010a0000010050", v4({10, 0, 0, 1}, 80), {}, 7},
      {"010a0000010050ff", v4({10, 0, 0, 1}, 80), {}, 7},          // trailing bytes stay
      {"02aabb", {}, AddressError::Kind::TypeNotSupported, 0},
      {"0305 6162", {}, AddressError::Kind::DomainNotUtf8, 0},     // name cut short
      {"03026162", {}, AddressError::Kind::BufferTooShort, 0},     // port missing
      {"030001bb", domain("", 443), {}, 4},
      {"0302ffff0050", {}, AddressError::Kind::DomainNotUtf8, 0},  // not UTF-8
      {"04" "00000000000000000000000000000001", {}, AddressError::Kind::BufferTooShort, 0},
  };
  for (const auto& c : cases) {
    std::string h = c.hex;
    // Some rows hold a blank to set the header apart from the name.
    std::erase(h, ' ');
    Bytes buf = hex(h);
    ByteCursor cur(buf);
    auto r = read_address(cur);
    if (c.ok) {
      ASSERT_TRUE(r) << c.hex << ": " << r.error().display();
      EXPECT_EQ(*r, *c.ok) << c.hex;
      // The cursor must stop behind the port even when more bytes follow, as in the row ending in
      // ff, where it stands at 7 of 8.
      EXPECT_EQ(cur.position(), c.consumed) << c.hex;
    } else {
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error().kind(), *c.err) << c.hex;
    }
  }
}

// The port bytes 00 35 are 53, and the message is 1 + 16 + 2 = 19 bytes long.
TEST(Address, Ipv6DecodesWithZeroFlowAndScope) {
  Bytes buf = hex("04" "20010db8000000000000000000000001" "0035");
  ByteCursor cur(buf);
  auto r = read_address(cur);
  ASSERT_TRUE(r);
  EXPECT_EQ(cur.position(), 19u);
  const auto* a = r->socket_addr()->v6();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->port, 53);
  EXPECT_EQ(a->flowinfo, 0u);
  EXPECT_EQ(a->scope_id, 0u);
  EXPECT_EQ(r->to_string(), "[2001:db8::1]:53");
}

// The texts are compared letter by letter, odd spacing included, so rewording a message breaks
// this test. An I/O error shows its own text with no prefix.
TEST(Address, ErrorTexts) {
  EXPECT_EQ(AddressError::type_not_supported(2).display(), "address type not support ,type:2");
  EXPECT_EQ(AddressError::domain_not_utf8().display(), "address domain name must be UTF-8 encoding");
  EXPECT_EQ(AddressError::buffer_too_short().display(), "address parse from buffer occur error");
  EXPECT_EQ(AddressError::parse_failed("x:y").display(), "address parse from x:y");
  EXPECT_EQ(AddressError::domain_lookup_failed().display(), "address domain lookup failed");
  EXPECT_EQ(AddressError::io(base::IoError::other("boom")).display(), "boom");
}

// In the first row 0b is the name length 11 and 01bb is port 443. The IPv6 row carries flow label
// 7 and scope 9 to show that neither reaches the bytes.
TEST(Address, EncodesByteExact) {
  struct Case {
    Address addr;
    const char* hex;
  } cases[] = {
      {domain("example.com", 443), "030b6578616d706c652e636f6d01bb"},
      {v4({10, 0, 0, 1}, 80), "010a0000010050"},
      {SocketAddrV6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53, 7, 9},
       "0420010db80000000000000000000000010035"},
      {domain("", 0), "03000000"},
  };
  for (const auto& c : cases) {
    Bytes out{0xAA};  // appends after what is there
    ASSERT_TRUE(write_address(c.addr, out));
    EXPECT_EQ(base::hex_encode(out), std::string("aa") + c.hex);
    // The AA that was in the buffer beforehand is not part of the encoding, hence the minus one.
    EXPECT_EQ(address_encoded_len(c.addr), out.size() - 1);
  }
}

// 255 is the largest length that one byte can hold, and 1 + 1 + 255 + 2 gives the 259 bytes.
// Reading the result back shows that the decoder takes the length as unsigned.
TEST(Address, DomainOf255BytesEncodesAnd256IsRefusedWithoutWriting) {
  Bytes out;
  ASSERT_TRUE(write_address(domain(std::string(255, 'a'), 1), out));
  EXPECT_EQ(out.size(), 259u);
  EXPECT_EQ(out[1], 255);
  ByteCursor cur(out);
  auto back = read_address(cur);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->domain()->name.size(), 255u);

  // The buffer starts out filled so that both a stray append and a clearing of it would be
  // noticed.
  Bytes out2{1, 2};
  auto r = write_address(domain(std::string(256, 'a'), 1), out2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AddressError::Kind::DomainTooLong);
  EXPECT_EQ(out2, (Bytes{1, 2}));
}

// A link-local address prints its zone but loses it in a round trip, so the decoded address no
// longer equals the one written.
TEST(Address, ScopeIdIsDroppedOnTheWire) {
  Address a = SocketAddrV6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53, 0, 3};
  EXPECT_EQ(a.to_string(), "[fe80::1%3]:53");
  Bytes out;
  ASSERT_TRUE(write_address(a, out));
  ByteCursor cur(out);
  auto back = read_address(cur);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->socket_addr()->v6()->scope_id, 0u);
  EXPECT_EQ(back->to_string(), "[fe80::1]:53");
}

// Feeds a stream decoder exactly the bytes it asks for, as the socket code
// does, and checks that it never asks beyond the message.
template <class Decoder>
auto feed_exact(Decoder decode, const Bytes& stream) {
  // The buffer starts empty, so the decoder's answer to no input at all is tested as well.
  Bytes buf;
  for (;;) {
    auto r = decode(base::ByteView(buf));
    if (!r.need_more()) return std::make_pair(std::move(r), buf.size());
    // A request beyond the end of the stream is how a stream that ends early shows itself: the
    // result is returned still wanting more.
    if (r.needed() > stream.size()) return std::make_pair(std::move(r), buf.size());
    // Each request must exceed what is already buffered, or the loop would make no progress.
    EXPECT_GT(r.needed(), buf.size());
    // The prefix is copied afresh from the start because needed() counts from the front of the
    // message.
    buf.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(r.needed()));
  }
}

// In the "eof" row 03 03 61 62 63 00 the decoder asks for 1, 2 and then 2 + 3 + 2 = 7 bytes, but
// the stream has 6. Rows with an unknown type fail after a single byte. In the bad-name row c3
// opens a two-byte character that 28 cannot continue, which is noticed once all 6 bytes are there.
TEST(Address, StreamDecoderReadsExactlyTheEncoding) {
  struct Case {
    const char* hex;
    std::optional<Address> ok;
    const char* err;  // error text, or "eof" when the stream ends first
    std::size_t consumed;
  } cases[] = {
      {"010a0000010050" "ffff", v4({10, 0, 0, 1}, 80), nullptr, 7},
      {"030b6578616d706c652e636f6d01bb" "00", domain("example.com", 443), nullptr, 15},
      {"030001bb", domain("", 443), nullptr, 4},
      {"0303616263" "00", {}, "eof", 0},  // stream ends inside the port
      {"05", {}, "address typr not support", 0},
      {"02000000", {}, "address typr not support", 0},
      {"0302c3280000", {}, "address read error", 0},
      {"", {}, "eof", 0},
      {"04" "00000000000000000000000000000001" "0050" "aa", Address(SocketAddrV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80}), nullptr, 19},
  };
  for (const auto& c : cases) {
    Bytes stream = hex(c.hex);
    auto [r, read] = feed_exact(decode_stream_address, stream);
    if (c.ok) {
      ASSERT_TRUE(r.done()) << c.hex;
      EXPECT_EQ(r.value(), *c.ok) << c.hex;
      EXPECT_EQ(r.consumed(), c.consumed) << c.hex;
      // Reading further would swallow bytes that belong to whatever follows the address in the
      // stream.
      EXPECT_EQ(read, c.consumed) << c.hex;  // nothing read past the address
    } else if (std::string_view(c.err) == "eof") {
      EXPECT_TRUE(r.need_more()) << c.hex;
    } else {
      ASSERT_TRUE(r.failed()) << c.hex;
      EXPECT_EQ(r.error().kind(), base::IoErrorKind::Other);
      EXPECT_EQ(r.error().text(), c.err) << c.hex;
    }
  }
}

TEST(Address, ParseFromText) {
  struct Case {
    const char* text;
    std::optional<Address> ok;
  } cases[] = {
      {"1.2.3.4:80", v4({1, 2, 3, 4}, 80)},
      {"1.2.3.4:08080", v4({1, 2, 3, 4}, 8080)},
      {"[::1]:443", Address(SocketAddrV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443})},
      {"[fe80::1%7]:53", Address(SocketAddrV6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53, 0, 7})},
      {"example.com:+80", domain("example.com", 80)},
      {"example.com:08080", domain("example.com", 8080)},
      {"example.com:80:extra", domain("example.com", 80)},
      {":80", domain("", 80)},
      {"1.2.3.4:+80", domain("1.2.3.4", 80)},  // not a socket address, so a name
      {"01.2.3.4:80", domain("01.2.3.4", 80)},
      {"h\xC3\xBC:1", domain("h\xC3\xBC", 1)},
      {"example.com", {}},
      {"example.com:", {}},
      {"example.com:+", {}},
      {"example.com:-", {}},
      {"example.com:-1", {}},
      {"example.com:65536", {}},
      {"example.com:++1", {}},
      {"example.com: 1", {}},
      {"::1:80", {}},  // an IPv6 address needs its brackets
      {"2001:db8::1", {}},
      {"[fe80::1%eth0]:53", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_address(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.ok) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), AddressError::Kind::ParseFailed);
      // The error repeats the whole input, not just the piece that failed.
      EXPECT_EQ(r.error().display(), std::string("address parse from ") + c.text);
    }
  }
}

TEST(Address, DisplayForms) {
  EXPECT_EQ(v4({192, 0, 2, 1}, 8388).to_string(), "192.0.2.1:8388");
  EXPECT_EQ(domain("example.com", 443).to_string(), "example.com:443");
  // The groups are 2001, db8, 0, 0, 1, 0, 0, 1. Of the two equally long runs of zeros the first is
  // shortened, and the second is written out.
  EXPECT_EQ(Address(SocketAddrV6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 80}).to_string(),
            "[2001:db8::1:0:0:1]:80");
}

// Six inserts with one duplicate leave five entries. The two IPv6 entries differ in the flow label
// alone, and the last check shows that names are compared with their case.
TEST(Address, EqualityAndHashingCoverEveryField) {
  std::unordered_set<Address> set;
  set.insert(domain("a", 1));
  set.insert(domain("a", 1));
  set.insert(domain("a", 2));
  set.insert(v4({1, 2, 3, 4}, 1));
  set.insert(SocketAddrV6{{}, 1, 0, 0});
  set.insert(SocketAddrV6{{}, 1, 5, 0});
  EXPECT_EQ(set.size(), 5u);
  EXPECT_NE(domain("a", 1), Address(domain("A", 1)));
}

// The round trip gives an equal address because the parser sets the flow label to 0; any other
// label would be lost in the endpoint. The scope, 3 here, does survive.
TEST(Address, ConvertsToAndFromEndpoints) {
  using boost::asio::ip::tcp;
  auto parsed = parse_address("[fe80::1%3]:53");
  ASSERT_TRUE(parsed);
  auto ep = to_endpoint<tcp>(*parsed->socket_addr());
  EXPECT_EQ(ep.port(), 53);
  EXPECT_EQ(ep.address().to_v6().scope_id(), 3u);
  EXPECT_EQ(socket_addr_from_endpoint(ep), *parsed->socket_addr());
  SocketAddr s4 = SocketAddrV4{{127, 0, 0, 1}, 1086};
  EXPECT_EQ(socket_addr_from_endpoint(to_endpoint<tcp>(s4)), s4);
}

}  // namespace
}  // namespace zelmio::core::common
