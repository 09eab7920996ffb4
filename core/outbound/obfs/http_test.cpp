// The HTTP obfuscation wrapper: the request head byte for byte, the texts it
// refuses, and the reading of the server's response head over every way the
// transport can cut it.

#include "core/outbound/obfs/http.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/common/testing/scripted_stream.h"

namespace zelmio::core::outbound::obfs {
namespace {

using common::testing::run;
using common::testing::Script;
using common::testing::ScriptedStream;

std::string text_of(base::ByteView b) { return std::string(base::as_text(b)); }

ObfsHttpStream<ScriptedStream> make_stream(std::shared_ptr<Script> script, std::string_view host = "h.test",
                                           std::string_view path = "/") {
  auto s = obfs_http_stream_new(ScriptedStream(std::move(script)), host, path);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Reads until the end of the stream with a buffer of `buf_size`.
base::Result<std::string> read_to_end(ObfsHttpStream<ScriptedStream>& s, std::size_t buf_size) {
  // A read of 0 bytes counts as the end, so buf_size must be at least 1: read_some answers an
  // empty buffer with 0 at once.
  std::string out;
  base::Bytes buf(buf_size);
  for (;;) {
    auto n = run(s.read_some(buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(base::as_text(std::span(buf).first(*n)));
  }
}

TEST(ObfsHttpRequestHead, ByteForByteWithAGivenKey) {
  auto head = ObfsHttpRequestHead::prepare("cdn.example.com", "/chat?x=1");
  ASSERT_TRUE(head.has_value());
  std::array<std::uint8_t, 16> key;
  // The bytes 0xF0 to 0xFF are rich in one bits, so the encoding runs into the values 62 and 63,
  // the two characters in which the alphabets differ. The first three bytes, F0 F1 F2, become
  // "8PHy".
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(0xF0 + i);
  auto out = text_of(head->finish_with_key(key, base::as_bytes("DATA")));

  std::smatch m;
  // regex_match has to cover the whole text, so a stray byte before, between or after the fields
  // fails the test. The match refers into `out`, which must therefore stay alive and unchanged
  // while m is read.
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex("GET /chat\\?x=1 HTTP/1\\.1\r\n"
                                          "Host: cdn\\.example\\.com\r\n"
                                          "User-Agent: curl/7\\.([0-9]+)\\.([01])\r\n"
                                          "Upgrade: websocket\r\n"
                                          "Connection: Upgrade\r\n"
                                          "Sec-Websocket-Key: ([A-Za-z0-9_-]{22})==\r\n"
                                          "Content-Length: 4\r\n\r\nDATA")))
      << out;
  EXPECT_LE(std::stoi(m[1]), 50);
  // URL-safe alphabet: 0xF0.. encodes with "_" and "-" where standard has "/" and "+".
  EXPECT_EQ(m[3].str(), base::base64_encode_unpadded(key, base::Base64Alphabet::UrlSafe));
  // The literal pins the result independently of the encoder used above. 16 bytes are 128 bits: 21
  // characters carry 126 of them, and the last carries the remaining two, 11 padded to 110000,
  // which is "w".
  EXPECT_EQ(m[3].str(), "8PHy8_T19vf4-fr7_P3-_w");
}

TEST(ObfsHttpRequestHead, EmptyPathIsTheRoot) {
  auto head = ObfsHttpRequestHead::prepare("h", "");
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->text().starts_with("GET / HTTP/1.1\r\nHost: h\r\n"));
}

TEST(ObfsHttpRequestHead, ControlCharactersInHostOrPathAreRefused) {
  // The rows cover a line break, a lone line feed, a tab, a NUL and DEL, spread over both fields.
  // The NUL row gives its length, since a string built from the bare literal would end before the
  // NUL and hold just "h".
  for (auto [host, path] : std::vector<std::pair<std::string, std::string>>{
           {"h\r\nX-Injected: 1", "/"},
           {"h", "/\r\n\r\nGET /other"},
           {"h\n", "/"},
           {"h", "/\t"},
           {std::string("h\0", 2), "/"},
           {"h", "/\x7f"}}) {
    auto head = ObfsHttpRequestHead::prepare(host, path);
    ASSERT_FALSE(head) << host << path;
    EXPECT_EQ(head.error().kind(), base::IoErrorKind::InvalidInput);
    auto stream = obfs_http_stream_new(ScriptedStream(std::make_shared<Script>()), host, path);
    EXPECT_FALSE(stream) << "the wrapper builds no head from unchecked text";
  }
  // In UTF-8 these letters are bytes of 0x80 and up, which a comparison on signed char would
  // mistake for control characters.
  EXPECT_TRUE(ObfsHttpRequestHead::prepare("bücher.example", "/päth").has_value()) << "only control characters";
}

TEST(ObfsHttpRequestHead, UserAgentNumbersStayInRangeAndKeysAreFresh) {
  std::set<std::string> keys;
  std::set<int> minors;
  for (int i = 0; i < 300; ++i) {
    auto head = ObfsHttpRequestHead::prepare("h", "/");
    // With no data the request is still complete: the length is 0 and the text ends with the blank
    // line.
    auto out = text_of(*head->finish({}));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("curl/7\\.([0-9]+)\\.([01])\r\n")));
    minors.insert(std::stoi(m[1]));
    // 24 characters are the 22 of the encoded key plus the "==" behind them.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Sec-Websocket-Key: (\\S{24})\r\n")));
    keys.insert(m[1]);
  }
  // Two equal keys among 300 draws of 128 bits are practically impossible, so a smaller set means
  // that the key is not drawn anew for each request.
  EXPECT_EQ(keys.size(), 300u);
  EXPECT_LE(*minors.rbegin(), 50);
  // 300 draws over 51 values should hit nearly all of them; asking for more than 20 leaves a wide
  // margin, so chance does not fail the test.
  EXPECT_GT(minors.size(), 20u) << "the minor number is drawn, not fixed";
}

TEST(ObfsHttpStream, FirstWriteIsOneInnerWriteAndLaterWritesPassThrough) {
  auto script = std::make_shared<Script>();
  auto s = make_stream(script, "host.test", "/p");
  auto n = run(s.write_some(base::as_bytes("first")));
  ASSERT_TRUE(n && *n == 5);
  // Head and payload have to leave in a single transport write, not as two.
  ASSERT_EQ(script->write_sizes.size(), 1u);
  auto head = text_of(script->written);
  EXPECT_TRUE(head.ends_with("\r\nContent-Length: 5\r\n\r\nfirst")) << head;
  n = run(s.write_some(base::as_bytes("second")));
  ASSERT_TRUE(n && *n == 6);
  EXPECT_TRUE(text_of(script->written).ends_with("firstsecond")) << "no framing after the head";
  // The search starts where the first write ended, so the Content-Length of the head itself is not
  // found; one behind it would mean that the second write was framed too.
  EXPECT_EQ(text_of(script->written).find("Content-Length", head.size()), std::string::npos);
}

TEST(ObfsHttpStream, HeadSentThroughShortInnerWritesCountsAllTheData) {
  auto script = std::make_shared<Script>();
  // The head is far longer than 9 bytes, so write_some has to loop. The count it returns must be
  // the 7 payload bytes, neither the bytes sent in all nor the size of the last piece.
  script->max_write = 9;
  auto s = make_stream(script);
  auto n = run(s.write_some(base::as_bytes("payload")));
  ASSERT_TRUE(n && *n == 7);
  EXPECT_TRUE(text_of(script->written).ends_with("Content-Length: 7\r\n\r\npayload"));
}

TEST(ObfsHttpStream, InnerTakingNothingDuringTheHeadIsUnexpectedEof) {
  auto script = std::make_shared<Script>();
  // A transport that accepts 0 bytes makes no progress, and the sending loop would spin forever if
  // it did not treat this as an error.
  script->max_write = 0;
  auto s = make_stream(script);
  auto n = run(s.write_some(base::as_bytes("x")));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), base::IoErrorKind::UnexpectedEof);
}

TEST(ObfsHttpStream, ShutdownBeforeTheFirstWriteSendsNoHead) {
  auto script = std::make_shared<Script>();
  auto s = make_stream(script);
  ASSERT_TRUE(run(s.shutdown_write()).has_value());
  EXPECT_EQ(script->shutdowns, 1);
  EXPECT_TRUE(script->written.empty());
}

struct ResponseCase {
  const char* name;
  std::vector<std::string> segments;
  // The size of the caller's buffer, which matters only after the head; until then reads go into
  // the head buffer.
  std::size_t buf_size;
  std::string expect;  // data after the head, or the error text
  bool ok = true;
};

class ObfsHttpResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ObfsHttpResponse, ReadsTheDataBehindTheHead) {
  const auto& c = GetParam();
  auto script = std::make_shared<Script>();
  for (const auto& seg : c.segments) script->add_read(base::as_bytes(seg));
  auto s = make_stream(script);
  auto r = read_to_end(s, c.buf_size);
  if (c.ok) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.expect);
  } else {
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().kind(), base::IoErrorKind::Other);
    EXPECT_EQ(r.error().text(), c.expect);
  }
}

const std::string kHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
// A head whose blank line ends at byte 1000, then 500 bytes of data.
const std::string kLongHead = "HTTP/1.1 101 OK\r\nX: " + std::string(1000 - 17 - 3 - 4, 'a') + "\r\n\r\n";
// The 1000-byte head and the first 24 data bytes fill the 1024-byte buffer; the other 476 come
// straight from the transport. With a 7-byte buffer the 24 are handed over as 7, 7, 7 and 3, so
// the case crosses from buffered to direct reads.
const std::string kLongData(500, 'd');

// The size limit shows on the read_space call after the buffer has filled, so exactly 1024 bytes
// without a blank line are enough. With 600 and 600 the second read is offered the 424 bytes left,
// which fills the buffer in the same way. An end of stream before that point gives the other
// error, also when nothing came at all.
INSTANTIATE_TEST_SUITE_P(
    Cuts, ObfsHttpResponse,
    ::testing::Values(
        ResponseCase{"HeadAndDataInOneRead", {kHead + "server data"}, 64, "server data"},
        ResponseCase{"HeadAloneThenData", {kHead, "server data"}, 64, "server data"},
        ResponseCase{"BlankLineSplit", {"HTTP/1.1 101 X\r\n\r", "\nafter"}, 64, "after"},
        ResponseCase{"BlankLineSplitInTheMiddle", {"HTTP/1.1 101 X\r\n", "\r\nafter"}, 64, "after"},
        ResponseCase{"LongResponseHandedOverInSmallPieces", {kLongHead + kLongData}, 7, kLongData},
        ResponseCase{"StatusIsNotInspected", {"garbage\r\n\r\nok"}, 64, "ok"},
        ResponseCase{"HeadOnlyThenEnd", {kHead}, 64, ""},
        ResponseCase{"TooLarge", {std::string(1024, 'x')}, 64, "obfs response too large", false},
        ResponseCase{"TooLargeAcrossReads", {std::string(600, 'x'), std::string(600, 'x')}, 64,
                     "obfs response too large", false},
        ResponseCase{"TooShort", {std::string(500, 'x')}, 64, "obfs response too short", false},
        ResponseCase{"ClosedAtOnce", {}, 64, "obfs response too short", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObfsHttpStream, ReadErrorsOfTheInnerStreamPassUnchanged) {
  auto script = std::make_shared<Script>();
  // The partial head is committed first, so the error arrives on the second pass of the read loop.
  // It must come back with its own kind and text, not as a response that is too short.
  script->add_read(base::as_bytes("HTTP/1.1 101"));
  script->add_error(base::IoError(base::IoErrorKind::ConnectionReset, "reset"));
  auto s = make_stream(script);
  std::array<std::uint8_t, 16> buf;
  auto r = run(s.read_some(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::IoError(base::IoErrorKind::ConnectionReset, "reset"));
}

TEST(ObfsHttpStream, ReadsNeverAskForMoreThanTheHeadBufferHolds) {
  auto script = std::make_shared<Script>();
  script->add_read(base::as_bytes(std::string(1000, 'x')));
  script->add_read(base::as_bytes("\r\n\r\ntail"));
  auto s = make_stream(script);
  auto r = read_to_end(s, 4096);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "tail");
  ASSERT_GE(script->read_requests.size(), 2u);
  // While the head is awaited, the caller's 4096 bytes play no part: the first request is for all
  // 1024, the second for the 1024 - 1000 = 24 still free. Requests after the head use the caller's
  // buffer and are not checked here.
  EXPECT_EQ(script->read_requests[0], 1024u);
  EXPECT_EQ(script->read_requests[1], 24u);
}

}  // namespace
}  // namespace zelmio::core::outbound::obfs
