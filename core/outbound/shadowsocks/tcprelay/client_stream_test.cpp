// The asynchronous Shadowsocks stream over a scripted transport: how it
// reads and writes the transport (partial writes, writes that take nothing,
// segment boundaries, how many transport reads a small caller buffer costs),
// error passing, and stacking over the obfuscation wrapper.

#include "core/outbound/shadowsocks/tcprelay/client_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/testing/scripted_stream.h"
#include "core/outbound/obfs/http.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {
namespace {

using common::testing::run;
using common::testing::Script;
using common::testing::ScriptedStream;
using M = ShadowsocksMethod;

// Builds a config for any method. AEAD-2022 methods take the password as base64 of a key with
// exactly the method's key length, so it is generated from method_key_len; the other methods
// accept plain text.
ShadowsocksServerConfig config_for(M method) {
  std::string password = is_aead2022(method) ? base::base64_encode(base::Bytes(method_key_len(method), 9)) : "pw";
  auto c = ss_server_config_new(common::DomainName{"server.test", 8388}, password, method);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// An IPv4 target encodes to seven bytes: type 1, four address bytes and two port bytes. The sizes
// computed in the tests below rely on that 7.
common::Address target() { return common::SocketAddrV4{{127, 0, 0, 1}, 80}; }

// The script is shared, not handed over: the test keeps its own pointer and can queue reads,
// change limits and inspect written bytes while the stream owns the transport.
ShadowsocksClientStream<ScriptedStream> make_stream(const ShadowsocksServerConfig& config,
                                                    std::shared_ptr<Script> script) {
  auto s = ss_crypto_stream_new(ScriptedStream(std::move(script)), config, target());
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Plays the server with the client's own encoder, since request and response chunks have the same
// form. The fixed salt comes first in the output, then one sealed chunk per element, provided an
// element is at most 16383 bytes.
base::Bytes aead_response(const ShadowsocksServerConfig& config, std::initializer_list<base::ByteView> chunks) {
  auto enc = AeadEncoder::create(config.method, base::view(config.key), base::Bytes(method_salt_len(config.method), 3));
  base::Bytes out;
  for (auto c : chunks) EXPECT_TRUE(enc->encode(c, out).has_value());
  return out;
}

// With the transport taking at most 7 bytes per write, a sealed chunk needs many transport writes.
// The stream has to send the rest of a chunk itself, because the caller only learns plaintext
// counts and could not resume in the middle of a sealed block.
TEST(ShadowsocksClientStream, PartialTransportWritesStillDeliverEveryChunkWhole) {
  auto config = config_for(M::Aes128Gcm);
  auto script = std::make_shared<Script>();
  script->max_write = 7;
  auto stream = make_stream(config, script);
  base::Bytes data(20000, 0x5A);
  auto first = run(stream.write_some(data));
  ASSERT_TRUE(first.has_value());
  // The header write reports the caller's 20000 bytes, not the 7 address bytes sealed in front of
  // them. Together they are 20007 bytes, which go out as chunks of 16383 and 3624.
  EXPECT_EQ(*first, 20000u);
  auto second = run(stream.write_some(data));
  ASSERT_TRUE(second.has_value());
  // After the header, a write seals a single chunk and reports what fitted, so the caller has to
  // offer the remaining 3617 bytes again.
  EXPECT_EQ(*second, 16383u);

  // What went out is salt + two header chunks + one chunk, whatever the cuts.
  std::size_t addr = 7;
  // In numbers: 16 + 16417 + 3658 + 16417 = 36508 bytes. Sealing a chunk again after a short write
  // would make this larger.
  EXPECT_EQ(script->written.size(), 16 + (18 + 16383 + 16) + (18 + (addr + 20000 - 16383) + 16) + (18 + 16383 + 16));
  auto salt = stream.codec().sent_salt();
  // The receiving side's cipher is rebuilt from the shared key and the salt that was sent. Blocks
  // open only in the order they were sealed, so the loop below must alternate length and payload
  // without skipping one.
  auto cipher = AeadCipher::for_salt(M::Aes128Gcm, base::view(config.key), salt);
  base::ByteView wire = base::ByteView(script->written).subspan(16);
  std::size_t plain = 0;
  while (!wire.empty()) {
    // A length block is a two-byte big-endian length and a 16-byte tag. It is copied because
    // open_next decrypts in place and the recorded wire is only viewed.
    base::Bytes len(wire.begin(), wire.begin() + 18);
    ASSERT_TRUE(cipher->open_next(len).has_value());
    std::size_t n = base::load_be16(len.data());
    base::Bytes body(wire.begin() + 18, wire.begin() + 18 + static_cast<std::ptrdiff_t>(n + 16));
    ASSERT_TRUE(cipher->open_next(body).has_value());
    plain += n;
    wire = wire.subspan(18 + n + 16);
  }
  // 7 + 20000 + 16383 = 36390: the address is part of the plaintext even though no write count
  // includes it.
  EXPECT_EQ(plain, addr + 20000 + 16383);
}

// A transport whose writes take a few bytes each and, once, stall until
// cancelled.
class StallingStream {
 public:
  // stall_at is compared with the total written so far. With 30 and ten bytes per write, three
  // writes pass and the fourth one waits.
  explicit StallingStream(std::shared_ptr<Script> script, std::size_t stall_at)
      : script_(std::move(script)), stall_at_(stall_at) {}

  // Reports the end of the stream at once; the test using this transport only writes.
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t>) { co_return std::size_t{0}; }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    if (script_->written.size() >= stall_at_ && !stalled_) {
      // Set before the wait, because the wait ends by an exception. Set afterwards, it would stay
      // false and the next call would stall again.
      stalled_ = true;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
      // Cancelling the timer makes use_awaitable throw out of this coroutine before the insert
      // below, so an abandoned write has taken none of its data.
      co_await t.async_wait(boost::asio::use_awaitable);  // throws when cancelled
    }
    // Ten bytes at most, so that the stall falls inside a sealed chunk and not between two of
    // them.
    std::size_t n = std::min<std::size_t>(data.size(), 10);
    script_->written.insert(script_->written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  base::Task<base::VoidResult> shutdown_write() { co_return base::VoidResult{}; }
  void close() {}

 private:
  // Shared with the test, which reads the written bytes after the stream has taken ownership of
  // this object.
  std::shared_ptr<Script> script_;
  std::size_t stall_at_;
  bool stalled_ = false;
};

// A cancelled write leaves a sealed chunk partly sent. The stream must keep the unsent rest,
// because a receiver that has seen the first 30 bytes can only continue with exactly the bytes
// that follow them.
TEST(ShadowsocksClientStream, AWriteAbandonedHalfWayIsFinishedByTheNextCall) {
  auto config = config_for(M::Aes128Gcm);
  auto script = std::make_shared<Script>();
  auto made = ss_crypto_stream_new(StallingStream(script, 30), config, target());
  ASSERT_TRUE(made.has_value());
  auto& stream = *made;
  base::Bytes data(100, 0x33);

  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  bool abandoned = false;
  // The completion handler receives a non-null exception_ptr when the coroutine ended by throwing,
  // which tells an abandoned write from one that returned an error value.
  boost::asio::co_spawn(io, stream.write_some(data),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr e, base::Result<std::size_t>) { abandoned = !!e; }));
  // Long enough for the write to reach the stall, and far shorter than the 30 second timer, so the
  // write is still pending when the signal is emitted.
  io.run_for(std::chrono::milliseconds(50));
  // Coroutines started by co_spawn react only to terminal cancellation by default; a weaker type
  // would be filtered out and the write would go on waiting.
  cancel.emit(boost::asio::cancellation_type::terminal);
  // The pending timer kept the context from running out of work, so it can run on without a
  // restart. This call returns as soon as the cancelled write has completed.
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(abandoned);
  // Three writes of ten bytes: the 16-byte salt and 14 bytes of the length block, so the cut lies
  // within a sealed block.
  EXPECT_EQ(script->written.size(), 30u);

  // Offers the same data again, as a caller would that does not know how far the cancelled write
  // got. The stream sends the remaining 127 of 157 bytes instead of sealing the data a second
  // time.
  auto again = run(stream.write_some(data));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 100u) << "the abandoned first write's count";
  EXPECT_EQ(script->written.size(), 16 + 18 + 7 + 100 + 16u) << "the same output, once";
  auto cipher = AeadCipher::for_salt(M::Aes128Gcm, base::view(config.key), stream.codec().sent_salt());
  // Bytes 16 to 34 hold the length block, which was sent in two parts around the cancellation.
  // That it opens shows the parts join without a gap or a repeat.
  base::Bytes len(script->written.begin() + 16, script->written.begin() + 34);
  EXPECT_TRUE(cipher->open_next(len).has_value());
  base::Bytes body(script->written.begin() + 34, script->written.end());
  EXPECT_TRUE(cipher->open_next(body).has_value());
}

TEST(ShadowsocksClientStream, ATransportTakingNothingIsUnexpectedEof) {
  // One method from each family: no cipher, stream cipher, AEAD and AEAD-2022. A transport that
  // accepts zero bytes would make a retry loop spin for ever, so the stream has to turn it into an
  // error.
  for (M method : {M::None, M::Aes128Ctr, M::Aes128Gcm, M::Blake3Aes128Gcm2022}) {
    auto script = std::make_shared<Script>();
    script->max_write = 0;
    auto stream = make_stream(config_for(method), script);
    auto r = run(stream.write_some(base::as_bytes("data")));
    ASSERT_FALSE(r) << method_facts(method).name;
    EXPECT_EQ(r.error().kind(), base::IoErrorKind::UnexpectedEof);
  }
}

TEST(ShadowsocksClientStream, TransportErrorsPassUnchanged) {
  auto script = std::make_shared<Script>();
  // The queued error answers the next read, while write_error applies to writes. The two differ so
  // that the test can tell which direction an error came from.
  script->add_error(base::IoError(base::IoErrorKind::ConnectionReset, "reset by peer"));
  script->write_error = base::IoError(base::IoErrorKind::BrokenPipe, "broken");
  auto stream = make_stream(config_for(M::Chacha20IetfPoly1305), script);
  std::array<std::uint8_t, 16> buf;
  auto r = run(stream.read_some(buf));
  ASSERT_FALSE(r);
  // Compares the whole error, kind and text, so a wrapper that added its own wording would be
  // noticed.
  EXPECT_EQ(r.error(), base::IoError(base::IoErrorKind::ConnectionReset, "reset by peer"));
  // The earlier read failure does not replace the write's own error: the write still reaches the
  // transport and reports BrokenPipe.
  auto w = run(stream.write_some(base::as_bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), base::IoErrorKind::BrokenPipe);
}

// A chunk can only be verified as a whole, so the stream must hold the decrypted rest for a caller
// with a small buffer and serve later reads from it.
TEST(ShadowsocksClientStream, SmallCallerBufferTakesAChunkOverManyReadsWithoutTransportReads) {
  auto config = config_for(M::Aes256Gcm);
  base::Bytes hundred(100);
  // Distinct byte values make a repeated, skipped or reordered piece show up in the final
  // comparison.
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<std::uint8_t>(i);
  auto script = std::make_shared<Script>();
  script->add_read(aead_response(config, {hundred}));
  auto stream = make_stream(config, script);

  base::Bytes got;
  std::array<std::uint8_t, 10> buf;
  auto r = run(stream.read_some(buf));
  ASSERT_TRUE(r && *r == 10);
  got.insert(got.end(), buf.begin(), buf.end());
  std::size_t transport_reads = script->read_requests.size();
  EXPECT_EQ(transport_reads, 2u) << "the salt exactly, then one read for both blocks of the chunk";
  ASSERT_EQ(script->read_requests.size(), 2u);
  // The salt of this method is 32 bytes. The request is for exactly that many, though the script
  // has the whole response ready.
  EXPECT_EQ(script->read_requests[0], 32u);
  EXPECT_GE(script->read_requests[1], 18 + 100 + 16u) << "room for the whole chunk";
  // Nine more reads of ten bytes finish the 100-byte chunk; the request count compared afterwards
  // shows that they came from memory.
  for (int i = 1; i < 10; ++i) {
    r = run(stream.read_some(buf));
    ASSERT_TRUE(r && *r == 10);
    got.insert(got.end(), buf.begin(), buf.end());
  }
  EXPECT_EQ(script->read_requests.size(), transport_reads);
  EXPECT_EQ(got, hundred);
  // The script has nothing left and the last chunk was complete, so the end is reported as zero
  // bytes and not as an error.
  r = run(stream.read_some(buf));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u) << "then the clean end";
}

// A burst of full chunks is read into room for several of them; once the
// burst has been handed out and the stream is quiet, reads go back to a
// small buffer, so an idle connection holds no large one.
TEST(ShadowsocksClientStream, BurstsAreReadWholeAndQuietStreamsReadSmall) {
  auto config = config_for(M::Aes128Gcm);
  // 16383 (0x3FFF) is the largest payload an AEAD chunk may carry.
  base::Bytes full(16383, 0x11);
  // One response: a burst of four full chunks, then, after a pause, a small one.
  base::Bytes wire = aead_response(config, {full, full, full, full, base::as_bytes("tail")});
  // A full chunk takes 16417 bytes on the wire, so the burst with its salt is 65684 bytes.
  const std::size_t chunk = 18 + 16383 + 16;
  const std::size_t burst = 16 + 4 * chunk;
  auto script = std::make_shared<Script>();
  // Only the burst is queued for now. The small chunk was sealed in the same run because its place
  // in the cipher's sequence follows the four full ones.
  script->add_read(base::ByteView(wire).first(burst));
  auto stream = make_stream(config, script);

  base::Bytes got;
  std::vector<std::uint8_t> buf(64 * 1024);
  // Stops by count at 65532 bytes. One read more would find the script empty and take that for the
  // end of the stream.
  while (got.size() < 4 * full.size()) {
    auto r = run(stream.read_some(buf));
    ASSERT_TRUE(r && *r > 0);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  EXPECT_EQ(got, base::Bytes(4 * full.size(), 0x11));
  // The three requests are the salt, a first small read, and the larger read that follows once the
  // small one came back full.
  ASSERT_GE(script->read_requests.size(), 3u);
  EXPECT_LT(script->read_requests[1], chunk) << "the first read after the salt is small";
  EXPECT_GE(script->read_requests[2], 2 * chunk) << "a read that filled its room brings room for several chunks";

  script->add_read(base::ByteView(wire).subspan(burst));
  auto reads_before = script->read_requests.size();
  auto r = run(stream.read_some(buf));
  ASSERT_TRUE(r && *r == 4);
  EXPECT_EQ(base::as_text(std::span(buf).first(4)), "tail");
  // Without a new request, back() would still name a read from the burst and the size check below
  // would prove nothing.
  ASSERT_GT(script->read_requests.size(), reads_before);
  EXPECT_LT(script->read_requests.back(), chunk) << "a quiet stream reads into the small buffer again";
}

TEST(ShadowsocksClientStream, StreamCipherReadsLandInTheCallersBuffer) {
  auto config = config_for(M::Chacha20Ietf);
  // The IV travels unencrypted in front of the response. It is queued as a read of its own, so the
  // two transport requests can be told apart.
  base::Bytes iv(12, 4);
  auto enc = StreamCipher::create(M::Chacha20Ietf, CipherDirection::Encrypt, base::view(config.key), iv);
  base::Bytes body = base::to_bytes("answer");
  ASSERT_TRUE(enc->apply(body).has_value());
  auto script = std::make_shared<Script>();
  script->add_read(iv);
  script->add_read(body);
  auto stream = make_stream(config, script);
  std::array<std::uint8_t, 64> buf;
  auto r = run(stream.read_some(buf));
  ASSERT_TRUE(r && *r == 6);
  EXPECT_EQ(base::as_text(std::span(buf).first(6)), "answer");
  // The second request has the size of the caller's 64-byte buffer: the ciphertext is read
  // straight into it and decrypted there, with no intermediate buffer.
  EXPECT_EQ(script->read_requests, (std::vector<std::size_t>{12, 64}));
}

// Shutting down the write side closes only that direction of the transport. The AEAD form has no
// end marker, so the byte count must not change, and reading goes on.
TEST(ShadowsocksClientStream, ShutdownHalfClosesAndTheResponseIsStillRead) {
  auto config = config_for(M::Aes128Gcm);
  auto script = std::make_shared<Script>();
  script->add_read(aead_response(config, {base::as_bytes("late"), base::as_bytes(" answer")}));
  auto stream = make_stream(config, script);
  ASSERT_TRUE(run(stream.write_some(base::as_bytes("request"))).has_value());
  std::size_t written = script->written.size();
  ASSERT_TRUE(run(stream.shutdown_write()).has_value());
  EXPECT_EQ(script->shutdowns, 1);
  EXPECT_EQ(script->written.size(), written) << "no closing chunk";
  std::string got;
  std::array<std::uint8_t, 64> buf;
  // Reads until zero bytes arrive, since one read may return less than both chunks.
  for (;;) {
    auto r = run(stream.read_some(buf));
    ASSERT_TRUE(r.has_value());
    if (*r == 0) break;
    got.append(base::as_text(std::span(buf).first(*r)));
  }
  EXPECT_EQ(got, "late answer");
}

TEST(ShadowsocksClientStream, NoneWritesTheTransportDirectlyAfterTheHeader) {
  auto script = std::make_shared<Script>();
  script->add_read(base::to_bytes("pong"));
  auto stream = make_stream(config_for(M::None), script);
  ASSERT_TRUE(run(stream.write_some(base::as_bytes("ping"))).has_value());
  // Lowered only after the first write, so that the address and "ping" went out whole and only the
  // plain write is cut short.
  script->max_write = 2;
  auto r = run(stream.write_some(base::as_bytes("more")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2u) << "a short transport write is reported as it is";
  base::Bytes expected{1, 127, 0, 0, 1, 0, 80};
  // Only "mo" of "more" follows. With no sealed block to finish, the stream can leave the rest to
  // the caller.
  expected.insert(expected.end(), {'p', 'i', 'n', 'g', 'm', 'o'});
  EXPECT_EQ(script->written, expected);
  std::array<std::uint8_t, 8> buf;
  auto n = run(stream.read_some(buf));
  ASSERT_TRUE(n && *n == 4);
}

TEST(ShadowsocksClientStream, Aead2022EndBeforeAnswerIsCleanAndAStrangeSaltIsRefused) {
  auto config = config_for(M::Blake3Aes128Gcm2022);
  {
    // An empty script ends before any response byte. For AEAD-2022 this is a clean end, reported
    // as zero bytes.
    auto script = std::make_shared<Script>();
    auto stream = make_stream(config, script);
    std::array<std::uint8_t, 8> buf;
    auto r = run(stream.read_some(buf));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
  }
  // A header that echoes a salt we never sent.
  base::Bytes salt(16, 1), echoed(16, 2);
  auto cipher = AeadCipher::for_salt(config.method, base::view(config.key), salt);
  base::Bytes wire = salt;
  // Marks where the header plaintext starts; the salt before it stays unencrypted and must not be
  // sealed.
  std::size_t at = wire.size();
  // The stream made by make_stream runs on the real clock, so the header needs the current time to
  // pass the timestamp check and get as far as the salt comparison.
  auto now = *base::unix_seconds();
  wire.push_back(1);
  for (int i = 7; i >= 0; --i) wire.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
  wire.insert(wire.end(), echoed.begin(), echoed.end());
  // The length of the first payload, "hi", is part of the header, so that payload has no length
  // block of its own.
  base::append_be16(wire, 2);
  // Makes room for the tag, which seal_next puts in the last 16 bytes of the span it is given.
  wire.resize(wire.size() + 16);
  ASSERT_TRUE(cipher->seal_next(std::span(wire).subspan(at)).has_value());
  at = wire.size();
  wire.insert(wire.end(), {'h', 'i'});
  wire.resize(wire.size() + 16);
  ASSERT_TRUE(cipher->seal_next(std::span(wire).subspan(at)).has_value());
  // The header arrives in three segments.
  auto script = std::make_shared<Script>();
  // The salt and header take 59 bytes. The cuts at 10 and 50 fall inside the salt and inside the
  // sealed header, so the stream has to collect all three segments.
  script->add_read(base::ByteView(wire).first(10));
  script->add_read(base::ByteView(wire).subspan(10, 40));
  script->add_read(base::ByteView(wire).subspan(50));
  auto stream = make_stream(config, script);
  std::array<std::uint8_t, 8> buf;
  // The stream drew its own salt when it was created, so it can compare the echo although nothing
  // has been written yet.
  auto r = run(stream.read_some(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "received TCP response header with unmatched salt");
}

TEST(ShadowsocksClientStream, OverObfuscationTheFirstWriteCarriesHeadAndFirstChunk) {
  auto config = config_for(M::Aes128Gcm);
  auto script = std::make_shared<Script>();
  auto head_reply = std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  auto body = aead_response(config, {base::as_bytes("through obfs")});
  // The HTTP reply head and the first Shadowsocks bytes arrive in one read, so the wrapper has to
  // hand on what follows the head instead of dropping it.
  base::Bytes reply = base::to_bytes(head_reply);
  reply.insert(reply.end(), body.begin(), body.end());
  script->add_read(reply);
  auto obfs = obfs::obfs_http_stream_new(ScriptedStream(script), "cdn.test", "/ws");
  ASSERT_TRUE(obfs.has_value());
  auto stream = ss_crypto_stream_new(std::move(*obfs), config, target());
  ASSERT_TRUE(stream.has_value());
  common::AnyStream any(std::move(*stream));

  ASSERT_TRUE(run(base::write_all(any, base::as_bytes("hello"))).has_value());
  ASSERT_EQ(script->write_sizes.size(), 1u) << "head, salt and first chunk in one transport write";
  auto text = std::string(base::as_text(script->written));
  EXPECT_TRUE(text.starts_with("GET /ws HTTP/1.1\r\nHost: cdn.test\r\n")) << text;
  // Salt 16, length block 18, address 7, "hello" 5 and tag 16 make 62. The wrapper must announce
  // exactly this as Content-Length, so it has to see the whole first output in one write.
  std::size_t first_len = 16 + 18 + 7 + 5 + 16;
  EXPECT_NE(text.find("\r\nContent-Length: " + std::to_string(first_len) + "\r\n\r\n"), std::string::npos);

  std::array<std::uint8_t, 64> buf;
  auto n = run(any.read_some(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(base::as_text(std::span(buf).first(*n)), "through obfs");
}

}  // namespace
}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
