#include <gtest/gtest.h>

#include "core/common/socks/messages.h"
#include "core/common/socks/socks4.h"
#include "core/common/socks/udp_header.h"

namespace zelmio::core::common::socks {
namespace {

using base::Bytes;
using base::ByteView;
using common::DomainName;
using common::SocketAddrV4;
using common::SocketAddrV6;

Bytes hex(std::string h) {
  std::erase(h, ' ');
  return *base::hex_decode(h);
}
std::string hex_of(ByteView b) { return base::hex_encode(b); }
Bytes text_bytes(std::string_view s) { return base::to_bytes(s); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every proper prefix of a complete message must ask for more, never for a
// byte beyond the message; the whole message must decode to its own length.
template <class Decoder>
void expect_exact_reads(Decoder decode, const Bytes& message, std::size_t length) {
  for (std::size_t n = 0; n < length; ++n) {
    auto r = decode(ByteView(message.data(), n));
    ASSERT_TRUE(r.need_more()) << "prefix " << n << " of " << hex_of(message);
    EXPECT_GT(r.needed(), n);
    EXPECT_LE(r.needed(), length) << "asks past the message at prefix " << n;
  }
  auto r = decode(ByteView(message));
  ASSERT_TRUE(r.done()) << hex_of(message);
  EXPECT_EQ(r.consumed(), length);
}

TEST(Socks5Writers, AreByteExact) {
  Bytes out;
  ASSERT_TRUE(socks5_write_handshake_request(std::vector<std::uint8_t>{0}, out));
  EXPECT_EQ(hex_of(out), "050100");
  out.clear();
  ASSERT_TRUE(socks5_write_handshake_request({}, out));
  EXPECT_EQ(hex_of(out), "0500");
  out.clear();
  EXPECT_FALSE(socks5_write_handshake_request(std::vector<std::uint8_t>(256, 0), out));
  EXPECT_TRUE(out.empty());

  out.clear();
  ASSERT_TRUE(socks5_write_request_header(Socks5Command::Connect, SocketAddrV4{{10, 0, 0, 1}, 443}, out));
  EXPECT_EQ(hex_of(out), "050100010a00000101bb");
  out.clear();
  ASSERT_TRUE(socks5_write_request_header(Socks5Command::UdpAssociate, DomainName{"ab", 53}, out));
  EXPECT_EQ(hex_of(out), "05030003026162" "0035");

  EXPECT_EQ(hex_of(socks5_encode_handshake_response(kMethodNoAuth)), "0500");
  EXPECT_EQ(hex_of(socks5_encode_handshake_response(kMethodNoAcceptable)), "05ff");
  EXPECT_EQ(hex_of(socks5_encode_auth_response(kAuthSuccess)), "0100");
  EXPECT_EQ(hex_of(socks5_encode_auth_response(kAuthFailure)), "01ff");

  auto reply = socks5_encode_response_header({0x0A}, SocketAddrV4{{0, 0, 0, 0}, 0});
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex_of(*reply), "050a0001000000000000");
  EXPECT_EQ(reply->capacity(), reply->size());  // built in a buffer of exactly its size
  auto refused = socks5_encode_response_header({Socks5Reply::kConnectionRefused}, SocketAddrV4{{}, 0});
  EXPECT_EQ(hex_of(*refused), "05050001000000000000");
  auto v6 = socks5_encode_response_header({0}, SocketAddrV6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1086, 0, 4});
  EXPECT_EQ(hex_of(*v6), "050000" "04fe800000000000000000000000000001" "043e");
}

TEST(Socks5Writers, RefuseNamesOver255BytesWithoutWriting) {
  Address long_name = DomainName{std::string(256, 'a'), 1};
  Bytes out{9};
  EXPECT_FALSE(socks5_write_request_header(Socks5Command::Connect, long_name, out));
  EXPECT_FALSE(socks5_write_udp_header(long_name, out));
  EXPECT_EQ(out, Bytes{9});
  EXPECT_FALSE(socks5_encode_response_header({0}, long_name));
  EXPECT_FALSE(socks5_encode_udp_datagram(long_name, {}));
  Address max_name = DomainName{std::string(255, 'a'), 1};
  ASSERT_TRUE(socks5_write_request_header(Socks5Command::Connect, max_name, out));
  EXPECT_EQ(out.size(), 1 + 3 + 259u);
}

TEST(Socks4Writer, IsByteExact) {
  EXPECT_EQ(hex_of(socks4_encode_response({Socks4ResultCode::kGranted})), "005a000000000000");
  EXPECT_EQ(hex_of(socks4_encode_response({Socks4ResultCode::kRejectedOrFailed})), "005b000000000000");
  EXPECT_EQ(hex_of(socks4_encode_response({0x7F})), "007f000000000000");
}

TEST(SocksTexts, RepliesAndResultCodes) {
  const char* replies[] = {"Succeeded",          "General failure",  "Connection not allowed",
                           "Network unreachable", "Host unreachable", "Connection refused",
                           "TTL expired",         "Command not supported", "Address type not supported"};
  for (std::uint8_t i = 0; i < 9; ++i) {
    EXPECT_EQ(Socks5Reply{i}.text(), replies[i]);
    EXPECT_FALSE(Socks5Reply{i}.is_other());
  }
  EXPECT_EQ(Socks5Reply{10}.text(), "Other reply (10)");
  EXPECT_EQ(Socks5Reply{255}.text(), "Other reply (255)");
  EXPECT_TRUE(Socks5Reply{9}.is_other());

  EXPECT_EQ(Socks4ResultCode{90}.text(), "request granted");
  EXPECT_EQ(Socks4ResultCode{91}.text(), "request rejected or failed");
  EXPECT_EQ(Socks4ResultCode{92}.text(),
            "request rejected because SOCKS server cannot connect to identd on the client");
  EXPECT_EQ(Socks4ResultCode{93}.text(),
            "request rejected because the client program and identd report different user-ids");
  EXPECT_EQ(Socks4ResultCode{0x7F}.text(), "other result code 127");
}

TEST(SocksTexts, Errors) {
  struct Case {
    SocksError err;
    const char* text;
    std::uint8_t reply;
  } cases[] = {
      {base::IoError(base::IoErrorKind::ConnectionRefused, "refused"), "refused", 5},
      {base::IoError(base::IoErrorKind::UnexpectedEof, "early eof"), "early eof", 1},
      {common::AddressError::type_not_supported(2), "address type not support ,type:2", 1},
      {UnsupportedSocksVersion{4}, "unsupported socks version 0x4", 1},
      {UnsupportedCommand{9}, "unsupported command 0x9", 7},
      {UnsupportedCommand{0xAB}, "unsupported command 0xab", 7},
      {UnsupportedPasswdAuthVersion{2}, "unsupported username/password authentication version 0x2", 1},
      {PasswdAuthInvalidRequest{}, "username/password authentication invalid request", 1},
      {Socks5Reply{4}, "Host unreachable", 4},
      {Socks5Reply{0x0A}, "Other reply (10)", 0x0A},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.display(), c.text);
    EXPECT_EQ(socks_error_reply(c.err).code, c.reply) << c.text;
  }
  // Outside the codec an I/O error passes unchanged; the rest become Other.
  auto io = SocksError(base::IoError(base::IoErrorKind::ConnectionRefused, "refused")).to_io_error();
  EXPECT_EQ(io.kind(), base::IoErrorKind::ConnectionRefused);
  auto other = SocksError(UnsupportedCommand{9}).to_io_error();
  EXPECT_EQ(other.kind(), base::IoErrorKind::Other);
  EXPECT_EQ(other.text(), "unsupported command 0x9");

  EXPECT_EQ(Socks4Error(HostNotUtf8{}).display(), "host must be UTF-8 encoding");
  EXPECT_EQ(Socks4Error(UnsupportedSocksVersion{5}).display(), "unsupported socks version 0x5");
  EXPECT_EQ(Socks4Error(UnsupportedCommand{3}).display(), "unsupported command 0x3");
  EXPECT_EQ(Socks4Error(Socks4ResultCode{91}).display(), "request rejected or failed");
  EXPECT_EQ(Socks4Error(base::IoError::other("x")).display(), "x");
}

TEST(Socks5Greeting, Decodes) {
  struct Case {
    const char* hex;
    std::optional<std::vector<std::uint8_t>> methods;
    std::optional<SocksError> err;
  } cases[] = {
      {"0500", std::vector<std::uint8_t>{}, {}},
      {"050100", std::vector<std::uint8_t>{0}, {}},
      {"0502020000", std::vector<std::uint8_t>{2, 0}, {}},  // a trailing byte stays
      {"040100", {}, UnsupportedSocksVersion{4}},
      {"16030100", {}, UnsupportedSocksVersion{0x16}},
  };
  for (const auto& c : cases) {
    auto r = socks5_decode_handshake_request(hex(c.hex));
    if (c.methods) {
      ASSERT_TRUE(r.done()) << c.hex;
      EXPECT_EQ(r.value(), *c.methods);
      EXPECT_EQ(r.consumed(), 2 + c.methods->size());
    } else {
      ASSERT_TRUE(r.failed()) << c.hex;
      EXPECT_EQ(r.error(), *c.err);
    }
  }
  Bytes all_methods = {5, 255};
  for (int i = 0; i < 255; ++i) all_methods.push_back(static_cast<std::uint8_t>(i));
  expect_exact_reads(socks5_decode_handshake_request, all_methods, 257);
}

TEST(Socks5Method, NoAuthenticationWinsWithoutUsers) {
  struct Case {
    std::vector<std::uint8_t> offered;
    bool has_users;
    std::uint8_t chosen;
  } cases[] = {
      {{0}, false, 0},
      {{2, 0}, false, 0},  // username/password listed first still loses
      {{1, 2, 0}, false, 0},
      {{2}, false, 2},
      {{1}, false, 0xFF},
      {{}, false, 0xFF},
      {{0, 2}, true, 2},
      {{0}, true, 0xFF},
      {{1, 2}, true, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(socks5_choose_method(c.offered, c.has_users), c.chosen);
}

TEST(Socks5Auth, Decodes) {
  Bytes ok = cat(cat(hex("0103"), text_bytes("bob")), cat(hex("02"), text_bytes("pw")));
  auto r = socks5_decode_auth_request(ok);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.value().username, text_bytes("bob"));
  EXPECT_EQ(r.value().password.get(), text_bytes("pw"));
  expect_exact_reads(socks5_decode_auth_request, ok, ok.size());

  struct Case {
    const char* hex;
    SocksError err;
  } cases[] = {
      {"0203626f6202", UnsupportedPasswdAuthVersion{2}},
      {"0500", UnsupportedPasswdAuthVersion{5}},
      {"0100", PasswdAuthInvalidRequest{}},
      {"01016100", PasswdAuthInvalidRequest{}},
  };
  for (const auto& c : cases) {
    auto e = socks5_decode_auth_request(hex(c.hex));
    ASSERT_TRUE(e.failed()) << c.hex;
    EXPECT_EQ(e.error(), c.err) << c.hex;
    EXPECT_EQ(socks_error_reply(e.error()).code, 1);
  }
}

TEST(Socks5Request, DecodesWithoutTouchingThePayload) {
  struct Case {
    std::string hex;
    std::optional<Socks5Request> ok;
    std::optional<SocksError> err;
    std::size_t consumed;
  } cases[] = {
      {"050100010a00000101bb" "474554", Socks5Request{Socks5Command::Connect, SocketAddrV4{{10, 0, 0, 1}, 443}}, {}, 10},
      {"050200" "030001bb", Socks5Request{Socks5Command::Bind, DomainName{"", 443}}, {}, 7},
      {"05037f" "04" "00000000000000000000000000000001" "0035",
       Socks5Request{Socks5Command::UdpAssociate, SocketAddrV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53}},
       {}, 22},
      {"05040001000000000000", {}, UnsupportedCommand{4}, 0},
      {"05000001000000000000", {}, UnsupportedCommand{0}, 0},
      {"04010001000000000000", {}, UnsupportedSocksVersion{4}, 0},
      {"050100020000", {}, base::IoError::other("address typr not support"), 0},
      {"0501000302c328" "0050", {}, base::IoError::other("address read error"), 0},
  };
  for (const auto& c : cases) {
    auto r = socks5_decode_request_header(hex(c.hex));
    if (c.ok) {
      ASSERT_TRUE(r.done()) << c.hex;
      EXPECT_EQ(r.value().command, c.ok->command);
      EXPECT_EQ(r.value().address, c.ok->address);
      EXPECT_EQ(r.consumed(), c.consumed);
      Bytes exact = hex(c.hex);
      expect_exact_reads(socks5_decode_request_header, exact, c.consumed);
    } else {
      ASSERT_TRUE(r.failed()) << c.hex;
      EXPECT_EQ(r.error(), *c.err) << c.hex;
    }
  }
  // The replies the inbound sends for these: 7 for the command, 1 for the address type.
  EXPECT_EQ(socks_error_reply(socks5_decode_request_header(hex("05040001000000000000")).error()).code, 7);
  EXPECT_EQ(socks_error_reply(socks5_decode_request_header(hex("050100020000")).error()).code, 1);
}

TEST(Socks5Request, DomainsOfLength0And255AndTruncation) {
  Bytes max = hex("050100" "03ff");
  for (int i = 0; i < 255; ++i) max.push_back('a');
  max.push_back(0x01);
  max.push_back(0xbb);
  auto r = socks5_decode_request_header(max);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.value().address.domain()->name, std::string(255, 'a'));
  expect_exact_reads(socks5_decode_request_header, max, 262);

  // Cut anywhere, a request only ever asks for more.
  for (std::size_t n = 0; n < max.size(); ++n) {
    EXPECT_TRUE(socks5_decode_request_header(ByteView(max.data(), n)).need_more());
  }
}

TEST(Socks5ClientSide, DecodesServerAnswers) {
  auto m = socks5_decode_handshake_response(hex("0500"));
  ASSERT_TRUE(m.done());
  EXPECT_EQ(m.value(), 0);
  auto m2 = socks5_decode_handshake_response(hex("0502"));
  ASSERT_TRUE(m2.done());
  EXPECT_EQ(m2.value(), 2);
  auto err = socks5_unexpected_method_error(2);
  EXPECT_EQ(err.display(), "socks5 server selected unsupported authentication method 0x2");
  auto v = socks5_decode_handshake_response(hex("0400"));
  ASSERT_TRUE(v.failed());
  EXPECT_EQ(v.error(), SocksError(UnsupportedSocksVersion{4}));

  Bytes ok = hex("050000" "01c0000201" "1f90" "ffff");
  auto r = socks5_decode_response_header(ok);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.value().reply.code, 0);
  EXPECT_EQ(r.value().bound, Address(SocketAddrV4{{192, 0, 2, 1}, 8080}));
  EXPECT_EQ(r.consumed(), 10u);
  expect_exact_reads(socks5_decode_response_header, ok, 10);

  // The bound address is read whatever the reply code says.
  auto refused = socks5_decode_response_header(hex("050c00" "030161" "0000"));
  ASSERT_TRUE(refused.done());
  EXPECT_EQ(refused.value().reply.code, 12);
  EXPECT_EQ(SocksError(refused.value().reply).display(), "Other reply (12)");
  auto bad = socks5_decode_response_header(hex("060000"));
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.error(), SocksError(UnsupportedSocksVersion{6}));
}

TEST(Socks5Udp, ReplyToClientWritesMappedSourcesAsIpv4) {
  SocketAddrV6 mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, 53, 0, 0};
  auto d = socks5_encode_udp_to_client(mapped, text_bytes("hi"));
  ASSERT_TRUE(d);
  EXPECT_EQ(hex_of(*d), "000000" "01c0000207" "0035" "6869");
  EXPECT_EQ(d->capacity(), d->size());

  SocketAddrV6 plain{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53, 0, 0};
  auto d6 = socks5_encode_udp_to_client(plain, {});
  EXPECT_EQ(hex_of(*d6), "000000" "0420010db8000000000000000000000001" "0035");
  auto dn = socks5_encode_udp_datagram(DomainName{"a", 1}, text_bytes("x"));
  EXPECT_EQ(hex_of(*dn), "000000" "030161" "0001" "78");
}

TEST(Socks5Udp, HeaderReaderAndTheRelaysIntake) {
  struct Case {
    std::string hex;
    std::optional<Address> target;
    std::string payload;
    const char* error;  // nullptr when the header reads
    bool relayed;
  } cases[] = {
      {"000000" "0108080808" "0035" "7175657279", SocketAddrV4{{8, 8, 8, 8}, 53}, "query", nullptr, true},
      {"000000" "0108080808" "0035", SocketAddrV4{{8, 8, 8, 8}, 53}, "", nullptr, true},  // empty payload
      {"abcd00" "0108080808" "0035" "78", SocketAddrV4{{8, 8, 8, 8}, 53}, "x", nullptr, true},  // RSV unchecked
      {"000001" "0108080808" "0035" "78", SocketAddrV4{{8, 8, 8, 8}, 53}, "x", nullptr, false},  // fragment
      {"0000ff" "030161" "0035", DomainName{"a", 53}, "", nullptr, false},
      {"000000" "0108", {}, "", "early eof", false},
      {"0000", {}, "", "early eof", false},
      {"000000" "02000000000000", {}, "", "address typr not support", false},
      {"000000" "0302ff61" "0035", {}, "", "address read error", false},
      {"000000" "0305616263", {}, "", "early eof", false},
  };
  for (const auto& c : cases) {
    Bytes dgram = hex(c.hex);
    auto h = socks5_read_udp_header(dgram);
    if (c.error != nullptr) {
      ASSERT_FALSE(h) << c.hex;
      EXPECT_EQ(h.error().text(), c.error) << c.hex;
      EXPECT_EQ(h.error().kind(), std::string_view(c.error) == "early eof" ? base::IoErrorKind::UnexpectedEof
                                                                           : base::IoErrorKind::Other);
    } else {
      ASSERT_TRUE(h) << c.hex;
      EXPECT_EQ(h->address, *c.target);
    }
    auto accepted = socks5_accept_udp_datagram(dgram);
    ASSERT_EQ(accepted.has_value(), c.relayed) << c.hex;
    if (accepted) {
      EXPECT_EQ(accepted->target, *c.target);
      EXPECT_EQ(std::string(base::as_text(accepted->payload)), c.payload);
    }
  }
}

TEST(Socks4Request, DecodesSocks4AndSocks4a) {
  Bytes s4a = cat(cat(hex("040101bb00000001"), text_bytes(std::string("user\0example.com\0", 18))),
                  text_bytes("early data"));
  auto r = socks4_decode_request(s4a);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.value().command, Socks5Command::Connect);
  EXPECT_EQ(r.value().destination, Address(DomainName{"example.com", 443}));
  EXPECT_EQ(r.value().user_id, text_bytes("user"));
  EXPECT_EQ(r.consumed(), 8 + 5 + 12u);  // what the client sent behind it stays for the relay

  // 0.0.0.0 is a plain IPv4 destination, not SOCKS4a.
  auto plain = socks4_decode_request(hex("0402005000000000" "00" "6869"));
  ASSERT_TRUE(plain.done());
  EXPECT_EQ(plain.value().command, Socks5Command::Bind);
  EXPECT_EQ(plain.value().destination, Address(SocketAddrV4{{0, 0, 0, 0}, 80}));
  EXPECT_TRUE(plain.value().user_id.empty());
  EXPECT_EQ(plain.consumed(), 9u);

  auto empty_host = socks4_decode_request(hex("0401005000000009" "00" "00"));
  ASSERT_TRUE(empty_host.done());
  EXPECT_EQ(empty_host.value().destination, Address(DomainName{"", 80}));
}

TEST(Socks4Request, RefusesAndWaits) {
  struct Case {
    std::string hex;
    std::optional<Socks4Error> err;  // none: needs more
  } cases[] = {
      {"0501005000000001", UnsupportedSocksVersion{5}},
      {"0403005000000001", UnsupportedCommand{3}},
      {"0400005000000001", UnsupportedCommand{0}},
      {"0401005000000001" "00" "ff00", HostNotUtf8{}},
      {"0401005000000001" "00" "c328" "00", HostNotUtf8{}},
      {"04010050000000", {}},
      {"0401005001020304" "6a6f", {}},          // user id not ended yet
      {"0401005000000001" "00" "6162", {}},     // host name not ended yet
  };
  for (const auto& c : cases) {
    auto r = socks4_decode_request(hex(c.hex));
    if (c.err) {
      ASSERT_TRUE(r.failed()) << c.hex;
      EXPECT_EQ(r.error(), *c.err) << c.hex;
    } else {
      ASSERT_TRUE(r.need_more()) << c.hex;
      EXPECT_GT(r.needed(), hex(c.hex).size());
    }
  }
}

TEST(Socks4Request, AnUnendedUserIdIsBounded) {
  Bytes req = hex("0401005001020304");
  req.resize(kSocks4MaxRequest - 1, 'u');
  auto r = socks4_decode_request(req);
  ASSERT_TRUE(r.need_more());
  EXPECT_EQ(r.needed(), kSocks4MaxRequest);

  req.push_back('u');
  auto refused = socks4_decode_request(req);
  ASSERT_TRUE(refused.failed());
  const auto* io = refused.error().get<base::IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), base::IoErrorKind::InvalidData);

  // A request that fits exactly is still read.
  req.back() = 0;
  auto fits = socks4_decode_request(req);
  ASSERT_TRUE(fits.done());
  EXPECT_EQ(fits.consumed(), kSocks4MaxRequest);
}

}  // namespace
}  // namespace zelmio::core::common::socks
