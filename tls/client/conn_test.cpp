// The record-processing loop as bytes in, bytes and state out: record
// limits, joined and split records, interleaved alerts, empty records, the
// change-cipher-spec allowance, close_notify discarding the rest, and the
// stored error after a failure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/client/conn.h"
#include "tls/crypto/default/provider.h"
#include "tls/msgs/test_util.h"
#include "tls/keys/tls13_key_schedule.h"

namespace zelmio::tls {
namespace {

using msgs::testing::hex;
using msgs::testing::hex_of;

// Writes down what reaches it; application data goes to the application.
struct Log {
  // Entries read "hs:<type>:<size>", "data:<text>" or "ccs", in arrival order, so one vector
  // comparison checks the kinds, the contents and the order of what was delivered.
  std::vector<std::string> seen;
};

// It returns itself from every accepted message, so the connection keeps one and the same state
// object until it fails. The log is borrowed and must outlive the state.
class RecordingState final : public HandshakeState {
 public:
  explicit RecordingState(Log* log) : log_(log) {}
  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self, HandshakeContext& cx,
                                                            msgs::TlsMessage m) override {
    // The size is that of the encoded message with its 4-byte header, so an empty ServerHelloDone
    // logs 4 and a Finished with a 12-byte body logs 16.
    if (auto* hs = std::get_if<msgs::HandshakeMessage>(&m.payload)) {
      log_->seen.push_back("hs:" + debug_name(hs->parsed.type()) + ":" + std::to_string(hs->encoded.size()));
    } else if (auto* data = std::get_if<msgs::ApplicationDataPayload>(&m.payload)) {
      log_->seen.push_back("data:" + std::string(base::as_text(data->bytes.bytes())));
      cx.common.take_received_plaintext(data->bytes.bytes());
    } else if (std::holds_alternative<msgs::ChangeCipherSpecPayload>(m.payload)) {
      log_->seen.push_back("ccs");
    }
    // The message is logged before it is refused. On this path `self` is not returned, so the
    // state is destroyed when the call ends.
    if (refuse_) {
      return tls_fail(inappropriate_handshake_message(m.payload, {ContentType::Handshake}, {HandshakeType::Finished}));
    }
    return self;
  }
  bool refuse_ = false;

 private:
  Log* log_;
};

class BytesReader final : public TlsReader {
 public:
  explicit BytesReader(base::Bytes data) : data_(std::move(data)) {}
  // Gives as much as fits and 0 once the data is used up. An empty window while bytes remain is
  // reported as WouldBlock, because 0 would be taken for the transport's end.
  base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), data_.size() - at_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    if (n == 0 && at_ < data_.size()) return base::fail(base::IoErrorKind::WouldBlock, "would block");
    return n;
  }

 private:
  base::Bytes data_;
  std::size_t at_ = 0;
};

// Five header bytes and then the payload, with version and length in big-endian order: a payload
// of 18432 bytes gets the length bytes 48 00. The length field has 16 bits, so a payload must stay
// below 65536 bytes for the header to match it.
base::Bytes record(std::uint8_t type, base::ByteView payload, std::uint16_t version = 0x0303) {
  base::Bytes r = {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
                   static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}
base::Bytes operator+(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A ServerHelloDone (empty body) and a Finished with a 12-byte body.
const base::Bytes kDone = hex("0e000000");
// Type 0x14 and the 3-byte length 0x00000c, then 12 body bytes: 16 in all. The tests cut it at
// chosen offsets.
const base::Bytes kFinished = hex("14 00000c 000102030405060708090a0b");

// Hands records on as they came: stands in for a record key.
class PassThroughDecrypter final : public RecordDecrypter {
 public:
  // The payload is passed on as the same view into the receive buffer and the sequence number is
  // ignored, so a test can take the path of protected records with readable bytes.
  TlsResult<PlainMessage> decrypt_record(InboundRecord record, std::uint64_t) override {
    return PlainMessage{record.type, record.version, record.payload};
  }
};

// `log` is declared before `conn` so that it is destroyed after it: the state inside the
// connection holds a pointer to the log.
struct Fixture {
  Log log;
  RecordingState* state;
  std::unique_ptr<ClientConnection> conn;
  explicit Fixture(bool tls13 = false, bool traffic = false) {
    auto s = std::make_unique<RecordingState>(&log);
    // Taken before ownership moves into the connection. It stays valid only while the connection
    // has not failed, since an error takes the state's place.
    state = s.get();
    CommonState common;
    if (tls13) common.version = ProtocolVersion::Tls13;
    else common.version = ProtocolVersion::Tls12;
    conn = std::make_unique<ClientConnection>(std::move(common), std::move(s));
    if (traffic) conn->common().start_traffic(nullptr);
  }
  // Feeds all bytes (in reads of up to 4096) and processes after each read.
  TlsResult<IoStatus> feed(const base::Bytes& bytes) {
    BytesReader reader(bytes);
    // This is the result when there is nothing to read, so feeding no bytes still returns a valid
    // status.
    TlsResult<IoStatus> last = conn->common().current_io_state();
    while (true) {
      auto n = conn->read_tls(reader);
      // A failed read ends the loop just as the end of the bytes does and is not returned. Tests
      // of read errors therefore call read_tls themselves.
      if (!n || *n == 0) break;
      last = conn->process_new_packets();
      // Stops at the first failure with the rest of the input unread, which keeps the buffer as
      // the failure left it.
      if (!last) return last;
    }
    return last;
  }
  // Takes the chunks out of the send queue, so a second call shows only what was queued since. An
  // alert record reads as type 15, version 0303, length 0002, level and description:
  // "15030300020232;" is a fatal decode_error (0x32 is 50).
  std::string alerts() {
    std::string out;
    while (auto c = conn->common().tls_out.pop_front_chunk()) out += hex_of(*c) + ";";
    return out;
  }
};

TEST(RecordLoop, JoinedAndSplitHandshakeMessages) {
  {
    Fixture f;
    // One record of 4 + 16 bytes must come out as two messages.
    ASSERT_TRUE(f.feed(record(22, kDone + kFinished)));
    EXPECT_EQ(f.log.seen, (std::vector<std::string>{"hs:ServerHelloDone:4", "hs:Finished:16"}));
    EXPECT_EQ(f.conn->receive_buffer().used, 0u);
  }
  {
    Fixture f;
    base::ByteView fin(kFinished);
    // Pieces of 3, 6 and 7 bytes. The first ends inside the 4-byte message header, so not even the
    // length is known; after the second the length of 12 is known but only 9 of 16 bytes are
    // there; the third completes the message.
    auto r1 = record(22, fin.first(3)), r2 = record(22, fin.subspan(3, 6)), r3 = record(22, fin.subspan(9));
    ASSERT_TRUE(f.feed(r1));
    EXPECT_FALSE(f.conn->common().handshake_aligned);
    ASSERT_TRUE(f.feed(r2));
    EXPECT_FALSE(f.conn->common().handshake_aligned);
    // A partial message must not reach the state, whatever part of it has arrived.
    EXPECT_TRUE(f.log.seen.empty());
    ASSERT_TRUE(f.feed(r3));
    EXPECT_TRUE(f.conn->common().handshake_aligned);
    EXPECT_EQ(f.log.seen, (std::vector<std::string>{"hs:Finished:16"}));
    EXPECT_EQ(f.conn->receive_buffer().used, 0u);
  }
}

// `error` is compared as a whole value, and `alert` with everything in the send queue, so an
// additional or missing alert fails the case as well.
struct FailureCase {
  const char* name;
  base::Bytes input;
  bool tls13;
  TlsError error;
  std::string alert;  // hex of the queued alert record, or empty
};

TEST(RecordLoop, FailuresTheirAlertsAndTheStoredError) {
  auto im = [](InvalidMessageKind k) { return TlsError::invalid_message(k); };
  auto pm = [](PeerMisbehaved p) { return TlsError::peer_misbehaved(p); };
  const std::string decode_error = "1503030002022f;";
  (void)decode_error;
  // One byte more than kMaxRecordPayload (18431), so the header alone is enough for the refusal.
  base::Bytes too_big(18432, 0), empty;
  // The first case feeds a single byte: the type is refused before the header is complete. The
  // payloads of 18431 and 18432 bytes fail differently, since the larger one breaks the header
  // limit while the smaller passes it and then breaks the 16384-byte limit for unprotected
  // records. In the expected alerts 0x16 is record_overflow, 0x0a unexpected_message and 0x2f
  // illegal_parameter.
  std::vector<FailureCase> cases = {
      {"content type 25 from the first byte", hex("19"), false, im(InvalidMessageKind::InvalidContentType),
       "150303000202" "32;"},
      {"version 0x0400", record(23, hex("00"), 0x0400), false, im(InvalidMessageKind::UnknownProtocolVersion),
       "15030300020232;"},
      {"empty handshake record", record(22, empty), false, im(InvalidMessageKind::InvalidEmptyPayload),
       "15030300020232;"},
      {"payload of 18432", record(23, too_big), false, im(InvalidMessageKind::MessageTooLarge), "15030300020232;"},
      // RFC 8446 5.1: an unprotected record carries at most 2^14 bytes.
      {"unprotected payload of 16385", record(23, base::Bytes(16385, 0)), false,
       TlsError(TlsError::Kind::PeerSentOversizedRecord), "15030300020216;"},
      {"unprotected payload of 18431", record(22, base::Bytes(18431, 0)), false,
       TlsError(TlsError::Kind::PeerSentOversizedRecord), "15030300020216;"},
      {"alert inside a split handshake message",
       record(22, base::ByteView(kFinished).first(5)) + record(21, hex("0100")), false,
       pm(PeerMisbehaved::MessageInterleavedWithHandshakeMessage), ""},
      {"a handshake message declaring 65536 bytes", record(22, hex("14010000")), false,
       im(InvalidMessageKind::HandshakePayloadTooLarge), ""},
      {"third compatibility change_cipher_spec",
       record(20, hex("01")) + record(20, hex("01")) + record(20, hex("01")), true,
       pm(PeerMisbehaved::IllegalMiddleboxChangeCipherSpec), ""},
      {"change_cipher_spec of byte 2 in TLS 1.3", record(20, hex("02")), true,
       pm(PeerMisbehaved::IllegalMiddleboxChangeCipherSpec), "1503030002020a;"},
      {"fatal alert", record(21, hex("0228")), false, TlsError::alert_received(AlertDescription::HandshakeFailure),
       ""},
      {"alert with level 3", record(21, hex("0328")), false,
       TlsError::alert_received(AlertDescription::HandshakeFailure), "1503030002022f;"},
      {"alert of three bytes", record(21, hex("010000")), false,
       TlsError::invalid_message(InvalidMessage::trailing_data("AlertMessagePayload")), "15030300020232;"},
  };
  base::Bytes empties;
  // kMaxEmptyFragments is 32, so the last of these 33 records is the first one too many.
  for (int i = 0; i < 33; ++i) empties = empties + record(23, empty);
  cases.push_back({"33rd empty record", empties, false, pm(PeerMisbehaved::TooManyEmptyFragments), ""});
  base::Bytes warnings;
  // Level 1 with description 0x28 (40, handshake_failure). Four of these are accepted on TLS 1.2,
  // as AcceptedEdges checks, so the fifth fails.
  for (int i = 0; i < 5; ++i) warnings = warnings + record(21, hex("0128"));
  cases.push_back({"fifth warning alert", warnings, false, pm(PeerMisbehaved::TooManyWarningAlertsReceived), ""});
  cases.push_back({"TLS 1.3 warning other than user_canceled", record(21, hex("0128")), true,
                   TlsError::alert_received(AlertDescription::HandshakeFailure), "15030300020232;"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because the counts of empty records, warnings and
    // change_cipher_spec records belong to the connection.
    Fixture f(c.tls13);
    auto r = f.feed(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error().debug_text();
    EXPECT_EQ(f.alerts(), c.alert);
    // Final: the same error again, the buffer untouched.
    auto used = f.conn->receive_buffer().used;
    // The alerts were drained above, and this call must find the stored error without consuming
    // any buffered bytes.
    auto again = f.conn->process_new_packets();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), c.error);
    EXPECT_EQ(f.conn->receive_buffer().used, used);
  }
}

TEST(RecordLoop, AcceptedEdges) {
  {
    // 32 empty application-data records, a non-empty one, 32 more.
    Fixture f(false, true);
    base::Bytes in;
    // Together with the second loop this makes 64 empty records, far above the limit of 32. They
    // pass because the non-empty record between them ends the run: the limit is on consecutive
    // records.
    for (int i = 0; i < 32; ++i) in = in + record(23, {});
    in = in + record(23, base::as_bytes("x"));
    for (int i = 0; i < 32; ++i) in = in + record(23, {});
    ASSERT_TRUE(f.feed(in));
  }
  {
    // 2^14 + 2047 bytes pass the header check of a protected record...
    Fixture f;
    // An active decrypter makes the record count as protected. Without one, a payload of this size
    // is refused as oversized, as the failure cases show.
    f.conn->common().records.set_decrypter(std::make_unique<PassThroughDecrypter>(), DirectionState::Active);
    base::Bytes big(18431, 'a');
    auto r = f.feed(record(23, big));
    ASSERT_TRUE(r);
    // ...and 2^14 bytes that of an unprotected one.
    Fixture g;
    ASSERT_TRUE(g.feed(record(23, base::Bytes(16384, 'a'))));
  }
  {
    Fixture f;
    // An unknown minor version under major version 3 is accepted, while 0x0400 is refused in the
    // failure cases.
    ASSERT_TRUE(f.feed(record(23, base::as_bytes("v"), 0x0399)));
  }
  {
    // Four warnings are tolerated on TLS 1.2; user_canceled on TLS 1.3.
    Fixture f;
    base::Bytes in;
    for (int i = 0; i < 4; ++i) in = in + record(21, hex("0128"));
    ASSERT_TRUE(f.feed(in));
    Fixture g(true);
    // 0x5a is 90, user_canceled. Any other description tried at warning level, such as 0x28 above,
    // ends a TLS 1.3 connection.
    ASSERT_TRUE(g.feed(record(21, hex("015a"))));
  }
  {
    // Two compatibility change_cipher_spec records are dropped in TLS 1.3;
    // after the handshake one reaches the state.
    Fixture f(true);
    ASSERT_TRUE(f.feed(record(20, hex("01")) + record(20, hex("01"))));
    EXPECT_TRUE(f.log.seen.empty());
    // The second argument starts the traffic phase, where the connection no longer drops the
    // record itself.
    Fixture g(true, true);
    ASSERT_TRUE(g.feed(record(20, hex("01"))));
    EXPECT_EQ(g.log.seen, (std::vector<std::string>{"ccs"}));
  }
}

TEST(RecordLoop, CloseNotifyDiscardsTheRest) {
  Fixture f(false, true);
  // All three records arrive in one read, so "two" is already in the receive buffer when the
  // close_notify (description 0) is processed.
  auto in = record(23, base::as_bytes("one")) + record(21, hex("0100")) + record(23, base::as_bytes("two"));
  auto r = f.feed(in);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->peer_closed);
  // Only the 3 bytes of "one" count; data received before the close stays readable.
  EXPECT_EQ(r->plaintext_bytes_ready, 3u);
  EXPECT_EQ(f.log.seen, (std::vector<std::string>{"data:one"}));
  EXPECT_EQ(f.conn->receive_buffer().used, 0u);
  BytesReader more(record(23, base::as_bytes("three")));
  // The reader still holds bytes and never returns 0 in that case, so the 0 comes from the
  // connection, which reads nothing more after close_notify.
  EXPECT_EQ(*f.conn->read_tls(more), 0u);
  // A close_notify of level fatal after the handshake is the end of data too.
  Fixture g(false, true);
  auto r2 = g.feed(record(21, hex("0200")));
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->peer_closed);
}

TEST(RecordLoop, RenegotiationRequestsAndRefusedMessages) {
  Fixture f(false, true);
  // Type 0 with an empty body is a HelloRequest. The connection answers the first one itself with
  // a warning, 0x64 being 100.
  ASSERT_TRUE(f.feed(record(22, hex("00000000"))));
  EXPECT_EQ(f.alerts(), "15030300020164;");  // warning no_renegotiation
  // The second request on the same connection exceeds the allowance and is fatal.
  auto r = f.feed(record(22, hex("00000000")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TlsError::peer_misbehaved(PeerMisbehaved::TooManyRenegotiationRequests));

  Fixture g;
  // Must be set before feeding: the failure destroys the state this pointer refers to.
  g.state->refuse_ = true;
  auto refused = g.feed(record(22, kDone));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            TlsError::inappropriate_handshake_message({HandshakeType::Finished}, HandshakeType::ServerHelloDone));
  // A refusal by the state still queues a fatal alert, here unexpected_message (0x0a).
  EXPECT_EQ(g.alerts(), "1503030002020a;");
}

TEST(RecordLoop, ReadLimitsAndProtectedRecords) {
  Fixture f(true, true);
  // Exactly 16384 waiting bytes still allow a read; the one byte added below goes over the limit.
  f.conn->common().take_received_plaintext(base::Bytes(16384, 1));
  BytesReader r1(record(23, base::as_bytes("x")));
  EXPECT_TRUE(f.conn->read_tls(r1));
  f.conn->common().take_received_plaintext(base::Bytes(1, 1));
  // The first read already emptied the reader, so a plain read would give 0. The error shows that
  // the waiting plaintext is checked first.
  auto full = f.conn->read_tls(r1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "received plaintext buffer full");

  // TLS 1.3 with keys: a forged record is refused with bad_record_mac, and a
  // 2-byte alert before any decrypted record passes as plaintext.
  const auto& suite = crypto::default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  // Both ends are keyed from this one secret, so what `sender` protects opens in `g`. It has 32
  // bytes, the output size of SHA-256.
  HashBlock secret(base::Bytes(32, 5));
  Fixture g(true);
  tls13::tls13_install_decrypter(suite, secret, g.conn->common().records);
  tls13::tls13_install_encrypter(suite, secret, g.conn->common().records);
  // Must come before `wire` is fed: the plaintext alert passes only while no record has been
  // decrypted.
  ASSERT_TRUE(g.feed(record(21, hex("015a"))));
  CommonState sender;
  tls13::tls13_install_encrypter(suite, secret, sender.records);
  sender.send_msg(msgs::TlsMessage{ProtocolVersion::Tls13, msgs::HandshakeFlight{kDone}}, true);
  auto wire = *sender.tls_out.pop_front_chunk();
  ASSERT_TRUE(g.feed(wire));
  EXPECT_EQ(g.log.seen, (std::vector<std::string>{"hs:ServerHelloDone:4"}));
  auto forged = wire;
  // The last byte of an AES-GCM record belongs to its authentication tag, so a single changed bit
  // there makes the check fail.
  forged.back() ^= 1;
  auto r = g.feed(forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TlsError::Kind::DecryptError);
  // The alert is protected now: one ApplicationData record.
  EXPECT_TRUE(g.alerts().starts_with("17030300"));
}

TEST(ChunkVecBuffer, LimitsConsumeAndVectoredWrites) {
  ChunkVecBuffer b(16384);
  b.append(base::Bytes(16384, 0));
  // A buffer filled exactly to its limit is not full; it is full from one byte above.
  EXPECT_FALSE(b.is_full());
  b.append(base::Bytes(1, 0));
  EXPECT_TRUE(b.is_full());
  ChunkVecBuffer o(65536);
  o.append(base::Bytes(65000, 0));
  // 65536 - 65000 leaves room for 536 of the 1000 bytes.
  EXPECT_EQ(o.apply_limit(1000), 536u);
  // append does not enforce the limit, so the buffer now holds 70000 bytes. The room left must
  // then be 0 and not a wrapped subtraction.
  o.append(base::Bytes(5000, 0));
  EXPECT_EQ(o.apply_limit(10), 0u);
  // An empty chunk is not stored, so the count stays at the two appended above.
  o.append({});
  EXPECT_EQ(o.chunk_count(), 2u);

  ChunkVecBuffer c;
  c.append(base::Bytes(5, 1));
  c.append(base::Bytes(7, 2));
  // 2 + 3 bytes use up the first chunk, which is then dropped. The 4 below take part of the second
  // and leave 3 of its 7.
  c.consume(2);
  c.consume(3);
  EXPECT_EQ(c.chunk_count(), 1u);
  EXPECT_EQ(c.front_chunk().size(), 7u);
  c.consume(4);
  EXPECT_EQ(c.front_chunk().size(), 3u);
  // Only 3 bytes remain, so consuming 4 must abort. The death test runs in a child process and
  // leaves `c` as it was.
  EXPECT_DEATH(c.chunk_buffer_consume(4), "");

  // Claims to have written everything offered plus `extra`, which lets a test report more bytes
  // than it was given.
  struct Writer final : TlsWriter {
    std::size_t offered_chunks = 0, extra = 0;
    base::Result<std::size_t> write_vectored(std::span<const base::ByteView> s) override {
      offered_chunks = s.size();
      std::size_t n = 0;
      for (auto v : s) n += v.size();
      return n + extra;
    }
  } w;
  ChunkVecBuffer q;
  // One call offers at most 64 chunks: 64 * 10 = 640 bytes go out and 36 chunks stay.
  for (int i = 0; i < 100; ++i) q.append(base::Bytes(10, 0));
  EXPECT_EQ(*q.chunk_buffer_write_to(w), 640u);
  EXPECT_EQ(w.offered_chunks, 64u);
  EXPECT_EQ(q.chunk_count(), 36u);
  w.extra = 10;
  // The writer is offered the remaining 360 bytes and claims 370. That is an error, and the buffer
  // is empty afterwards.
  auto bad = q.chunk_buffer_write_to(w);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "illegal write_vectored return value (370 > 360)");
  EXPECT_TRUE(q.is_empty());
}

TEST(DeframerBuffer, ReadsGrowWhileFilledUpToTheLimitsAndTheStorageIsKept) {
  // Fills each window completely, so the recorded window sizes show how much room every read was
  // given.
  struct Fill final : TlsReader {
    std::size_t last_window = 0;
    std::uint8_t next = 0;
    base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
      last_window = out.size();
      for (auto& b : out) b = next++;
      return out.size();
    }
  } reader;
  DeframerBuffer b;
  std::vector<std::size_t> windows;
  while (true) {
    auto n = deframer_buffer_read(b, reader, false);
    if (!n) {
      EXPECT_EQ(n.error().text(), "message buffer full");
      break;
    }
    windows.push_back(reader.last_window);
  }
  // The window doubles while reads fill it: 4096 + 8192 + 16384 + 32768 = 61440. The last one is
  // cut to the 4096 bytes left below 65536.
  EXPECT_EQ(windows, (std::vector<std::size_t>{4096, 8192, 16384, 32768, 4096}));
  EXPECT_EQ(b.used, kMaxReceiveBuffered);
  // A handshake message being joined has its own limit.
  EXPECT_FALSE(deframer_buffer_read(b, reader, true));
  // Set by hand to one byte below the limit. The reader fills its whole window, so ending exactly
  // at the limit shows that the window was one byte.
  b.used = kMaxJoinedHandshake - 1;
  EXPECT_TRUE(deframer_buffer_read(b, reader, true));
  EXPECT_EQ(b.used, kMaxJoinedHandshake);
  // Emptied, the grown storage stays and the next read may fill all of it.
  b.discard(b.used);
  ASSERT_TRUE(deframer_buffer_read(b, reader, false));
  EXPECT_EQ(reader.last_window, kMaxReceiveBuffered);
  EXPECT_EQ(b.buf.size(), kMaxReceiveBuffered);
}

TEST(DeframerBuffer, ConsumingMovesNothingAndARefillKeepsTheRestInOrder) {
  // Each byte is its position in the stream modulo 256, so a lost, repeated or reordered byte
  // shows up by its value.
  struct Counting final : TlsReader {
    std::uint8_t next = 0;
    std::size_t step = 0;
    base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
      std::size_t n = std::min(out.size(), step);
      for (std::size_t i = 0; i < n; ++i) out[i] = next++;
      return n;
    }
  } reader;
  DeframerBuffer b;
  reader.step = 3000;
  ASSERT_TRUE(deframer_buffer_read(b, reader, false));
  const std::uint8_t* front = b.filled().data();
  b.discard(1000);
  // The rest stays where it is.
  EXPECT_EQ(b.filled().data(), front + 1000);
  // 1000 % 256 is 232, the value of the first byte not yet consumed.
  EXPECT_EQ(b.filled()[0], static_cast<std::uint8_t>(1000 % 256));
  // The next read needs more room than the tail has: the rest moves to the
  // front and the new bytes follow it.
  reader.step = 4096;
  ASSERT_TRUE(deframer_buffer_read(b, reader, false));
  ASSERT_EQ(b.used, 2000u + 4096u);
  // The sequence must run on across the seam: the kept bytes end at i = 1999, and the first new
  // one, at i = 2000, is 3000 % 256 = 184.
  for (std::size_t i = 0; i < b.used; ++i) {
    ASSERT_EQ(b.filled()[i], static_cast<std::uint8_t>((1000 + i) % 256)) << i;
  }
  b.discard(b.used);
  EXPECT_EQ(b.used, 0u);
  // Emptying the buffer also resets its start, so the next read has the whole storage available.
  EXPECT_EQ(b.start, 0u);
}

}  // namespace
}  // namespace zelmio::tls
