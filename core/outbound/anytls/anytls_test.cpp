// AnyTLS pieces without sockets: the padding-scheme parser and size draws,
// the process-wide scheme, the wire bytes of the set-up packets, and the
// data path over a scripted inner stream.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/bytes.h"
#include "core/common/testing/scripted_stream.h"
#include "core/outbound/anytls/frame.h"
#include "core/outbound/anytls/padding.h"
#include "core/outbound/anytls/stream.h"

namespace zelmio::core::outbound::anytls {
namespace {

using common::testing::run;
using common::testing::Script;
using common::testing::ScriptedStream;

PaddingScheme scheme(std::string_view text) {
  auto s = parse_padding_scheme(base::as_bytes(text));
  // A text that does not parse fails the test but does not stop it; the caller goes on with an
  // empty scheme instead of reading a value that is not there.
  EXPECT_TRUE(s.has_value()) << text;
  return s.value_or(PaddingScheme{});
}

PaddingSnapshot snapshot(std::string_view text) { return std::make_shared<const PaddingScheme>(scheme(text)); }

base::Bytes hex(std::string_view h) { return *base::hex_decode(h); }

// Draws are random: sample a line often enough to see its range.
std::pair<std::int32_t, std::int32_t> first_size_range(const PaddingScheme& s, std::uint32_t packet) {
  std::int32_t lo = INT32_MAX, hi = INT32_MIN;
  // The result is the range seen, not the range written in the scheme, so callers check that it
  // stays inside the bounds and not that it reaches them.
  for (int i = 0; i < 300; ++i) {
    auto sizes = padding_sizes(s, packet);
    // No size at all comes back as a range with lo above hi. A line that starts with a check mark
    // is different: its -1 is drawn like a size.
    if (sizes.empty()) return {0, -2};
    lo = std::min(lo, sizes.front());
    hi = std::max(hi, sizes.front());
  }
  return {lo, hi};
}

TEST(PaddingScheme, BuiltInTextIsByteExactAndParses) {
  auto s = scheme(kDefaultPaddingScheme);
  EXPECT_EQ(s.raw.size(), 184u);
  // Servers compare this digest with their own copy of the text.
  EXPECT_EQ(s.md5, "7df74b934eefa19f64e3b331b1172562");
  EXPECT_EQ(s.stop, 10u);
  for (int p = 0; p < 10; ++p) EXPECT_TRUE(s.entries.contains(std::to_string(p))) << p;
  // Sizes are drawn anew at each call, so one draw would prove little about the range; the number
  // of items and the place of the check mark must be the same every time.
  for (int i = 0; i < 50; ++i) {
    auto sizes = padding_sizes(s, 2);
    ASSERT_EQ(sizes.size(), 5u);
    EXPECT_THAT(sizes[0], ::testing::AllOf(::testing::Ge(480), ::testing::Le(1050)));
    EXPECT_EQ(sizes[1], kCheckMark);
    EXPECT_THAT(sizes[2], ::testing::AllOf(::testing::Ge(200), ::testing::Le(580)));
  }
  // A packet number without a line gives an empty list, not an error.
  EXPECT_TRUE(padding_sizes(s, 11).empty());
}

TEST(PaddingScheme, StopValues) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> stop;
    std::string_view error;
  };
  // A case without a stop value must be refused with exactly the given error. White space around
  // key and value is dropped and one leading plus is allowed, but the rest has to be decimal
  // digits that fit 32 bits: 4294967295 passes and 4294967296 does not. The key must match whole,
  // so "stopp" counts as no stop at all.
  const Case cases[] = {
      {"stop=+7", 7, ""},
      {"stop= 4294967295 \r\n", 4294967295u, ""},
      {"\xE3\x80\x80stop\xE3\x80\x80=\xC2\xA0" "3", 3, ""},  // Unicode white space is trimmed
      {"stop=-1", {}, "invalid 'stop' value"},
      {"stop=", {}, "invalid 'stop' value"},
      {"stop=+", {}, "invalid 'stop' value"},
      {"stop=+-1", {}, "invalid 'stop' value"},
      {"stop=4294967296", {}, "invalid 'stop' value"},
      {"stop=1 0", {}, "invalid 'stop' value"},
      {"stop=0x5", {}, "invalid 'stop' value"},
      {"0=1-2\nstopp=3", {}, "missing 'stop' in padding scheme"},
      {"", {}, "missing 'stop' in padding scheme"},
  };
  for (const auto& c : cases) {
    auto s = parse_padding_scheme(base::as_bytes(c.text));
    if (c.stop) {
      ASSERT_TRUE(s) << c.text;
      EXPECT_EQ(s->stop, *c.stop) << c.text;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error(), c.error) << c.text;
    }
  }
}

TEST(PaddingScheme, ItemsAndRanges) {
  struct Case {
    std::string_view line;  // the value of line "3"
    std::int32_t lo, hi;    // lo > hi: no size
  };
  // An item that is not exactly two positive numbers joined by a dash is left out, and the scheme
  // as a whole still parses. Bounds may come in either order, so 58-22 draws from 22 to 58, and
  // sizes are held to 65535, the most a 16-bit frame length can say.
  const Case cases[] = {
      {"  58-22  ", 22, 58},          // reversed bounds
      {"5-5", 5, 5},
      {" +7 - 9 ", 7, 9},
      {"0-10", 1, 0},                // both bounds must be at least 1
      {"x", 1, 0},
      {"10", 1, 0},
      {"1-2-3", 1, 0},
      {"-5-10", 1, 0},
      {"70000-70000", 65535, 65535},  // clamped to what a frame can carry
      {"1-9223372036854775807", 1, 65535},
  };
  for (const auto& c : cases) {
    auto s = scheme("stop=9\n 3 = " + std::string(c.line));
    auto [lo, hi] = first_size_range(s, 3);
    if (c.lo > c.hi) {
      EXPECT_TRUE(padding_sizes(s, 3).empty()) << c.line;
    } else {
      // If a size is expected and none comes, first_size_range gives {0, -2}, and this check fails
      // because each such case has a lower bound of 1 or more.
      EXPECT_GE(lo, c.lo) << c.line;
      EXPECT_LE(hi, c.hi) << c.line;
    }
  }
  // "c" marks, unknown items are skipped, ranges are drawn from their whole span.
  auto s = scheme("stop=2\n1=c, junk ,1-2,c");
  // Whole lists are collected, so the set shows the order of marks and sizes too. With "junk" left
  // out, the line has just two outcomes, and 200 draws are as good as certain to meet both.
  std::set<std::vector<std::int32_t>> seen;
  for (int i = 0; i < 200; ++i) seen.insert(padding_sizes(s, 1));
  EXPECT_EQ(seen, (std::set<std::vector<std::int32_t>>{{-1, 1, -1}, {-1, 2, -1}}));
}

TEST(PaddingScheme, LinesRepeatedAndLineEnds) {
  // A repeated key replaces the earlier line and is not joined to it: packet 1 draws from 30-40
  // alone.
  auto s = scheme("stop=3\n1=10-20\n1=30-40");
  auto [lo, hi] = first_size_range(s, 1);
  EXPECT_GE(lo, 30);
  EXPECT_LE(hi, 40);

  auto lf = scheme("stop=3\n0=5-5\n1=6-6\n");
  auto crlf = scheme("stop=3\r\n0=5-5\r\n1=6-6\r\n");
  // The carriage returns are gone from the parsed values but still count in the digest, which is
  // taken over the text as it arrived.
  EXPECT_EQ(lf.entries, crlf.entries);
  EXPECT_NE(lf.md5, crlf.md5);
  EXPECT_EQ(crlf.raw, base::Bytes(base::as_bytes("stop=3\r\n0=5-5\r\n1=6-6\r\n").begin(),
                                  base::as_bytes("stop=3\r\n0=5-5\r\n1=6-6\r\n").end()));

  // Invalid UTF-8 is read as U+FFFD, but raw and md5 keep the bytes.
  auto bad = parse_padding_scheme(hex("73746f703d320a313dff3d3531"));  // "stop=2\n1=\xff=51"
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->raw, hex("73746f703d320a313dff3d3531"));
  EXPECT_EQ(bad->entries.at("1"), "\xEF\xBF\xBD=51");
}

// The current scheme is shared by the whole process, so it is reset on both sides of each test:
// before, in case an earlier test changed it, and after, so that neither a replaced nor a poisoned
// scheme reaches the tests that follow.
class ProcessScheme : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_padding_scheme(); }
  void TearDown() override { testing::reset_padding_scheme(); }
};

TEST_F(ProcessScheme, ReplacedWholeAndSnapshotsStay) {
  auto before = current_padding_scheme();
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)->md5, "7df74b934eefa19f64e3b331b1172562");
  // The setter puts a new object in place and leaves the old one as it is, so whoever holds the
  // earlier pointer goes on with one consistent scheme.
  set_padding_scheme(scheme("stop=1\n0=3-3"));
  auto after = current_padding_scheme();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->stop, 1u);
  EXPECT_EQ((*before)->stop, 10u);  // the old snapshot is untouched

  // From here on a read reports the failure as an error value, which the caller has to check
  // before using the scheme. The setter is then called only to show that it returns quietly.
  testing::poison_padding_scheme_for_test();
  auto poisoned = current_padding_scheme();
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "padding factor acquire write lock: poisoned");
  set_padding_scheme(scheme("stop=2"));  // dropped without a word
}

TEST(AnyTlsFrames, SetUpPacketsByteForByte) {
  base::Bytes syn;
  anytls_frame_encode(AnyTlsCommand::Syn, 1, {}, syn);
  // A frame is a 7-byte header and its data: one byte of command, four of stream id and two of
  // data length, high byte first. Here that is command 1, stream 1 and length 0.
  EXPECT_EQ(syn, hex("01000000010000"));

  auto builtin = scheme(kDefaultPaddingScheme);
  common::Address target = common::SocketAddrV4{{93, 184, 216, 34}, 443};
  auto opening = anytls_start_stream("cli", builtin, target);
  ASSERT_TRUE(opening);
  FrameReader r;
  r.append(*opening);
  auto settings = r.next();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->command, AnyTlsCommand::Settings);
  EXPECT_EQ(settings->stream_id, 0u);
  std::string text(settings->data.begin(), settings->data.end());
  std::vector<std::string> lines;
  // Splits the settings into lines. The condition lets at equal the size, so a newline at the very
  // end would add an empty line and fail the comparison, which accepts the lines in any order.
  for (std::size_t at = 0; at <= text.size();) {
    auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("v=2", "client=cli", "padding-md5=" + builtin.md5));
  // The Settings frame's length varies with its text, so the offsets below count from its end: 7
  // bytes of Syn, 7 of Psh header and the address type 1 make 15. The Psh length of 7 is that type
  // byte, 4 address bytes and 2 port bytes.
  std::size_t settings_len = 7 + text.size();
  EXPECT_EQ(base::Bytes(opening->begin() + static_cast<std::ptrdiff_t>(settings_len),
                        opening->begin() + static_cast<std::ptrdiff_t>(settings_len + 15)),
            hex("01000000010000" "02000000010007" "01"));
  EXPECT_EQ(base::Bytes(opening->begin() + static_cast<std::ptrdiff_t>(settings_len + 15),
                        opening->begin() + static_cast<std::ptrdiff_t>(settings_len + 21)),
            hex("5db8d82201bb"));
  // Steps over Syn and Psh, whose bytes are compared above, to reach the padding frame.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(r.next());
  auto waste = r.next();
  ASSERT_TRUE(waste);
  EXPECT_EQ(waste->command, AnyTlsCommand::Waste);
  EXPECT_THAT(waste->data.size(), ::testing::AllOf(::testing::Ge(180u), ::testing::Le(460u)));
  EXPECT_TRUE(std::all_of(waste->data.begin(), waste->data.end(), [](auto b) { return b == 0; }));
  EXPECT_FALSE(r.next());

  auto auth = anytls_send_auth("pw", builtin);
  EXPECT_EQ(base::Bytes(auth.begin(), auth.begin() + 32),
            hex("30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4"));
  // After 32 bytes that depend on the password come a 16-bit padding length, high byte first, and
  // that many bytes of padding, so the packet is 34 + n bytes long.
  std::size_t n = (std::size_t{auth[32]} << 8) | auth[33];
  EXPECT_EQ(auth.size(), 34 + n);
  EXPECT_THAT(n, ::testing::AllOf(::testing::Ge(22u), ::testing::Le(58u)));
}

TEST(AnyTlsFrames, UnpaddedSetUpWhereTheSchemeGivesNoSize) {
  common::Address target = common::SocketAddrV4{{127, 0, 0, 1}, 80};
  // Set-up packets use only the first item of their line, packet 0 for the auth and packet 1 for
  // the opening. In the first scheme both lines begin with a check mark, so the 5-5 after it pads
  // nothing; the second scheme has no lines at all.
  for (std::string_view text : {"stop=3\n0=c,5-5\n1=c", "stop=3"}) {
    auto s = scheme(text);
    EXPECT_EQ(anytls_send_auth("pw", s).size(), 34u) << text;
    auto opening = anytls_start_stream("c", s, target);
    ASSERT_TRUE(opening);
    // The opening still ends with a Waste frame when there is no size to fill: command 0, stream
    // 1, length 0.
    EXPECT_EQ(base::Bytes(opening->end() - 7, opening->end()), hex("00000000010000")) << text;
  }
  // A first size of 65536 or more is clamped to the largest a frame carries.
  EXPECT_EQ(anytls_send_auth("pw", scheme("stop=3\n0=65536-65536")).size(), 34u + 65535u);

  // One byte more than a one-byte length can hold; such a name has to be refused, not cut short.
  std::string long_name(256, 'a');
  auto refused = anytls_start_stream("c", scheme("stop=3"), common::Address(common::DomainName{long_name, 443}));
  EXPECT_FALSE(refused);
}

TEST(AnyTlsFrames, ReaderWaitsForWholeFramesAndReadsUnknownCodesAsWaste) {
  base::Bytes wire;
  anytls_frame_encode(AnyTlsCommand::Psh, 7, base::as_bytes("hello"), wire);
  wire.insert(wire.end(), {200, 0, 0, 0, 1, 0, 2, 'x', 'y'});  // code 200
  anytls_frame_encode(AnyTlsCommand::Unnamed10, 1, {}, wire);

  FrameReader r;
  for (std::size_t i = 0; i < 11; ++i) {
    r.append(base::ByteView(wire).subspan(i, 1));
    EXPECT_FALSE(r.next()) << i;  // a Psh of 12 bytes is not whole before its last byte
  }
  r.append(base::ByteView(wire).subspan(11, 1));
  auto psh = r.next();
  ASSERT_TRUE(psh);
  EXPECT_EQ(psh->stream_id, 7u);
  EXPECT_EQ(std::string(psh->data.begin(), psh->data.end()), "hello");
  r.append(base::ByteView(wire).subspan(12));  // the other two frames in one piece
  auto junk = r.next();
  ASSERT_TRUE(junk);
  // The data of an unknown command is taken out together with its header. If it were left behind,
  // 'x' would be read as the next command and every later frame would be out of step.
  EXPECT_EQ(junk->command, AnyTlsCommand::Waste);
  EXPECT_EQ(junk->data.size(), 2u);
  auto ten = r.next();
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->command, AnyTlsCommand::Unnamed10);
  EXPECT_FALSE(r.next());

  // A length past the end of what arrived waits, whatever it claims.
  r.append(hex("0200000001ffff0102"));
  // The header claims 0xffff = 65535 bytes and only 2 have come. All 9 bytes, header included,
  // stay in the buffer until the rest arrives.
  EXPECT_FALSE(r.next());
  EXPECT_EQ(r.buffered(), 9u);
}

// One call of build_data_packet: the packet number, the amount of data and whether a heartbeat
// waits for its answer, then the length of the output and whether the answer is in it.
struct WriteCase {
  std::uint32_t packet;
  std::size_t data;
  bool heartbeat;
  std::size_t packet_len;     // 0: only checked by range below
  bool heart_response;
};

TEST(AnyTlsWrite, PacketsPaddedBySchemeLine) {
  auto s = scheme("stop=10\n2=900-900\n3=1010-1010\n4=c,5-5\n5=110-110\n6=1-1\n7=x");
  // With P = 7 + data bytes and S the size on the line, a P past S goes out alone, a P less than 7
  // below S gets an empty Waste and becomes P + 7, and a smaller P is filled up to S. So 1000
  // bytes make 1007, past 900 but only 3 below 1010, which gives 1014; 50 bytes make 57, and a
  // Waste of 46 zeros brings them to 110.
  const WriteCase cases[] = {
      {2, 1000, false, 1007, false},  // the data alone passes the size: no Waste
      {3, 1000, false, 1014, false},  // only a header fits below the size: empty Waste
      {5, 100, false, 114, false},
      {5, 50, false, 110, false},     // a Waste of 110 - 57 - 7 zeros
      {4, 10, true, 17, false},       // a check mark: no padding, and no heartbeat while padded
      {6, 10, true, 17, false},
      {7, 10, true, 24, true},        // no size for the line: answered at once
      {8, 10, true, 24, true},        // no line at all
      {10, 10, false, 17, false},     // from stop on: the Psh frame alone
      {10, 10, true, 24, true},
  };
  for (const auto& c : cases) {
    std::atomic<bool> due{c.heartbeat};
    base::Bytes data(c.data, 0xAB), out;
    build_data_packet(s, c.packet, data, due, out);
    EXPECT_EQ(out.size(), c.packet_len) << c.packet << "/" << c.data;
    FrameReader r;
    r.append(out);
    auto psh = r.next();
    ASSERT_TRUE(psh);
    EXPECT_EQ(psh->command, AnyTlsCommand::Psh);
    EXPECT_EQ(psh->stream_id, 1u);
    EXPECT_EQ(psh->data.size(), c.data);
    bool saw_response = false;
    // Data comes first and in a single Psh; after it only padding or the heartbeat answer may
    // follow.
    while (auto f = r.next()) {
      if (f->command == AnyTlsCommand::HeartResponse) saw_response = true;
      else EXPECT_EQ(f->command, AnyTlsCommand::Waste);
    }
    // Nothing left over means the packet ends exactly on a frame boundary.
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_EQ(saw_response, c.heart_response) << c.packet;
    // Sending the answer clears the flag. A padded packet leaves it set, so the answer is put off
    // to a later write and not lost.
    EXPECT_EQ(due.load(), c.heartbeat && !c.heart_response) << c.packet;
  }
}

TEST(AnyTlsWrite, FirstDataWriteUnderTheBuiltInScheme) {
  for (int i = 0; i < 20; ++i) {
    auto script = std::make_shared<Script>();
    AnyTlsStream<ScriptedStream> s(ScriptedStream(script), snapshot(kDefaultPaddingScheme));
    base::Bytes data(100, 7);
    auto n = run(s.write_some(data));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    EXPECT_EQ(s.next_packet(), 3u);
    auto p = script->written.size();
    // The upper limit holds for everything written: once the data is out, the check mark after the
    // first size ends the packet, and the sizes behind it add nothing.
    EXPECT_THAT(p, ::testing::AllOf(::testing::Ge(480u), ::testing::Le(1050u)));
    EXPECT_EQ(base::Bytes(script->written.begin(), script->written.begin() + 7), hex("02000000010064"));
    EXPECT_EQ(script->written[107], 0);  // Waste
    // The Waste header starts at 7 + 100 = 107, so its length is in bytes 112 and 113 and its data
    // runs from 114 to the end.
    EXPECT_EQ((std::size_t{script->written[112]} << 8) | script->written[113], p - 114);
  }
}

TEST(AnyTlsWrite, ShortInnerWritesLargeDataAndFailures) {
  // With stop=0 no data packet is padded, so the lengths below are those of the Psh frame alone.
  auto plain = snapshot("stop=0");
  {
    // An inner stream taking a few bytes at a time still gets the whole packet.
    auto script = std::make_shared<Script>();
    script->max_write = 3;
    AnyTlsStream<ScriptedStream> s(ScriptedStream(script), plain);
    base::Bytes big(70000, 1);
    auto n = run(s.write_some(big));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 65535u);  // one frame's worth; the caller writes the rest next
    EXPECT_EQ(script->written.size(), 7u + 65535u);
  }
  {
    auto script = std::make_shared<Script>();
    script->max_write = 0;
    AnyTlsStream<ScriptedStream> s(ScriptedStream(script), plain);
    auto n = run(s.write_some(base::as_bytes("x")));
    ASSERT_FALSE(n);
    // An inner write that takes nothing must end in an error; treated as progress, it would be
    // tried again for ever.
    EXPECT_EQ(n.error().kind(), base::IoErrorKind::WriteZero);
    EXPECT_EQ(n.error().display(), "failed to write whole data");
    // A failed write does not use up a packet number, which moves on only when the whole packet
    // has been written.
    EXPECT_EQ(s.next_packet(), 2u);
  }
  {
    auto script = std::make_shared<Script>();
    script->write_error = base::IoError(base::IoErrorKind::BrokenPipe, "gone");
    AnyTlsStream<ScriptedStream> s(ScriptedStream(script), plain);
    auto n = run(s.write_some(base::as_bytes("x")));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), base::IoErrorKind::BrokenPipe);
    EXPECT_EQ(s.next_packet(), 2u);
  }
}

base::Bytes frame(AnyTlsCommand c, base::ByteView data = {}, std::uint32_t sid = 1) {
  base::Bytes out;
  anytls_frame_encode(c, sid, data, out);
  return out;
}

base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads until an error; the payload delivered on the way.
std::pair<base::Bytes, base::IoError> read_to_error(AnyTlsStream<ScriptedStream>& s, std::size_t buf_size) {
  base::Bytes got;
  std::vector<std::uint8_t> buf(buf_size);
  while (true) {
    auto n = run(s.read_some(buf));
    if (!n) return {got, n.error()};
    // A read of 0 bytes would look like the end of the stream to a caller, so frames without
    // payload have to be passed over inside read_some, and the end has to come as an error.
    EXPECT_GT(*n, 0u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(AnyTlsRead, PayloadAcrossSplitFramesAndServerCommands) {
  base::Bytes big(5000);
  // The pattern repeats only every 256 bytes, so a piece that is lost, doubled or out of place
  // shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // Some frames are odd on purpose: the empty Psh must not cause an empty read, the Psh for stream
  // 42 is delivered like one for stream 1, and the unknown command 99 is skipped.
  auto wire = cat({frame(AnyTlsCommand::Waste, base::as_bytes("pad")), frame(AnyTlsCommand::SynAck),
                   frame(AnyTlsCommand::Settings, base::as_bytes("v=2"), 0), frame(AnyTlsCommand::Psh, {}),
                   frame(AnyTlsCommand::HeartRequest), frame(AnyTlsCommand::Psh, big, 42),
                   frame(AnyTlsCommand::HeartResponse), {99, 0, 0, 0, 1, 0, 0},
                   frame(AnyTlsCommand::Psh, base::as_bytes("tail")), frame(AnyTlsCommand::Fin)});
  auto script = std::make_shared<Script>();
  // Pieces that cut headers and data alike.
  for (std::size_t at = 0; at < wire.size();) {
    // The first piece is 5 bytes and cuts a 7-byte header; the later ones are up to 1500 bytes and
    // cut the big frame at offsets 1505, 3005 and 4505.
    std::size_t k = std::min<std::size_t>(at % 3 == 0 ? 5 : 1500, wire.size() - at);
    script->add_read(base::ByteView(wire).subspan(at, k));
    at += k;
  }
  AnyTlsStream<ScriptedStream> s(ScriptedStream(script), snapshot("stop=0"));
  base::Bytes first(4096);
  // The inner stream gives at most 1500 bytes at a time, so a read of 4096 shows that a frame is
  // gathered whole before any of it is handed out. The remaining 904 bytes wait for the next read.
  auto n = run(s.read_some(first));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4096u);  // a 5000-byte Psh frame over two reads
  // The request stands before the big frame, so this read has already passed it. Reading only sets
  // the flag; the answer is left to the writer.
  EXPECT_TRUE(s.heartbeat_due());
  auto [rest, end] = read_to_error(s, 4096);
  base::Bytes all(first.begin(), first.end());
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, cat({big, base::Bytes{'t', 'a', 'i', 'l'}}));
  EXPECT_EQ(end.kind(), base::IoErrorKind::Interrupted);
  EXPECT_EQ(end.display(), "failed to read data from inner stream");

  // The heartbeat is answered by the next unpadded write.
  ASSERT_TRUE(run(s.write_some(base::as_bytes("a"))));
  // Command 9 for stream 1 with no data is the heartbeat answer, placed behind the Psh frame.
  EXPECT_EQ(base::Bytes(script->written.end() - 7, script->written.end()), hex("09000000010000"));
  EXPECT_FALSE(s.heartbeat_due());
}

TEST(AnyTlsRead, EndsOfTheConnection) {
  struct Case {
    std::string_view name;
    std::function<void(Script&)> fill;
    base::IoErrorKind kind;
  };
  // Each case delivers "ok" before its end, because payload that has arrived must come out before
  // the error does. A Fin, an Alert and an inner end inside a frame all read as Interrupted, while
  // an error of the inner stream keeps its own kind.
  const Case cases[] = {
      {"fin", [](Script& sc) { sc.add_read(cat({frame(AnyTlsCommand::Psh, base::as_bytes("ok")),
                                                frame(AnyTlsCommand::Fin)})); },
       base::IoErrorKind::Interrupted},
      {"alert", [](Script& sc) { sc.add_read(cat({frame(AnyTlsCommand::Psh, base::as_bytes("ok")),
                                                  frame(AnyTlsCommand::Alert, base::as_bytes("nope"))})); },
       base::IoErrorKind::Interrupted},
      {"inner end inside a frame", [](Script& sc) { sc.add_read(cat({frame(AnyTlsCommand::Psh, base::as_bytes("ok")),
                                                                     hex("0200000001ffff00")})); },
       base::IoErrorKind::Interrupted},
      {"inner error", [](Script& sc) {
         sc.add_read(frame(AnyTlsCommand::Psh, base::as_bytes("ok")));
         sc.add_error(base::IoError(base::IoErrorKind::InvalidData, "bad record mac"));
       },
       base::IoErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>();
    c.fill(*script);
    AnyTlsStream<ScriptedStream> s(ScriptedStream(script), snapshot("stop=0"));
    auto [got, err] = read_to_error(s, 64);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ok") << c.name;
    EXPECT_EQ(err.kind(), c.kind) << c.name;
  }
}

TEST_F(ProcessScheme, UpdateFromTheServerReachesLaterConnectionsOnly) {
  auto script = std::make_shared<Script>();
  // The first update has a stop that is no number, the second is valid. The Psh after each gives
  // read_some a point to return at, so the effect of each update can be checked alone.
  script->add_read(cat({frame(AnyTlsCommand::UpdatePaddingScheme, base::as_bytes("stop=x\n0=1-1"), 0),
                        frame(AnyTlsCommand::Psh, base::as_bytes("1")),
                        frame(AnyTlsCommand::UpdatePaddingScheme, base::as_bytes("stop=5\n2=300-300"), 0),
                        frame(AnyTlsCommand::Psh, base::as_bytes("2"))}));
  AnyTlsStream<ScriptedStream> s(ScriptedStream(script), *current_padding_scheme());
  std::array<std::uint8_t, 8> buf{};
  // Returns at the first Psh although the later frames have arrived as well, so the second update
  // has not been applied yet.
  ASSERT_TRUE(run(s.read_some(buf)));
  EXPECT_EQ((*current_padding_scheme())->md5, "7df74b934eefa19f64e3b331b1172562");  // did not parse: kept
  ASSERT_TRUE(run(s.read_some(buf)));
  auto now = *current_padding_scheme();
  EXPECT_EQ(now->stop, 5u);
  EXPECT_EQ(now->raw, base::Bytes(base::as_bytes("stop=5\n2=300-300").begin(), base::as_bytes("stop=5\n2=300-300").end()));
  // This connection keeps the scheme it started with.
  ASSERT_TRUE(run(s.write_some(base::as_bytes("x"))));
  EXPECT_GE(script->written.size(), 480u);
}

}  // namespace
}  // namespace zelmio::core::outbound::anytls
