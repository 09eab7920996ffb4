// The stream adapter over a scripted in-memory transport whose far end is
// the test server: how a handshake ends when the peer goes away, alerts,
// transports that take nothing, the clean and the unclean end of a stream,
// close_notify on shutdown, small records leaving together; the peer's
// records cut into reads every which way; queued records leaving in one
// gathered write, also to a peer that takes a little at a time.

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "tls/keys/tls13_key_schedule.h"

#include "tests/tls/fake_server.h"
#include "tests/tls/tls_client_harness.h"

namespace zelmio::tests {
namespace {

struct Wire {
  std::deque<base::Bytes> incoming;
  base::Bytes written;
  std::size_t writes = 0;
  bool zero_writes = false;
  bool shut = false;
  // Called with each write; may queue the far end's answer.
  std::function<void(Wire&, base::ByteView)> on_write;
};

// Reads give what is queued and then the end of the stream.
class ScriptedTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    if (wire_->incoming.empty()) co_return std::size_t{0};
    auto& front = wire_->incoming.front();
    std::size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) wire_->incoming.pop_front();
    co_return n;
  }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    if (wire_->zero_writes) co_return std::size_t{0};
    wire_->written.insert(wire_->written.end(), data.begin(), data.end());
    ++wire_->writes;
    if (wire_->on_write) wire_->on_write(*wire_, data);
    co_return data.size();
  }
  base::Task<base::VoidResult> shutdown_write() {
    wire_->shut = true;
    co_return base::VoidResult{};
  }
  void close() {}

 private:
  std::shared_ptr<Wire> wire_;
};

// The same with a gathered write, which takes at most `*take` bytes a call
// (a peer that reads slowly).
class GatheringTransport : public ScriptedTransport {
 public:
  GatheringTransport(std::shared_ptr<Wire> wire, const std::size_t* take, std::vector<std::size_t>* calls)
      : ScriptedTransport(wire), wire_(std::move(wire)), take_(take), calls_(calls) {}
  base::Task<base::Result<std::size_t>> write_vectored(std::span<const base::ByteView> slices) {
    calls_->push_back(slices.size());
    std::size_t taken = 0;
    for (base::ByteView slice : slices) {
      std::size_t k = std::min(slice.size(), *take_ - taken);
      wire_->written.insert(wire_->written.end(), slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(k));
      taken += k;
      if (taken == *take_) break;
    }
    ++wire_->writes;
    if (wire_->on_write) wire_->on_write(*wire_, base::ByteView(wire_->written).last(taken));
    co_return taken;
  }

 private:
  std::shared_ptr<Wire> wire_;
  const std::size_t* take_;
  std::vector<std::size_t>* calls_;
};

using Stream = tls::TlsStream<ScriptedTransport>;

const ServerIdentity& identity() {
  static const std::optional<ServerIdentity> id = make_server_identity();
  if (!id) std::abort();
  return *id;
}

// Reads the ClientHello and answers it with the whole handshake up to the
// server's application keys; false when the hello could not be read.
bool answer_hello(FakeTls13Server& server, base::ByteView client_hello) {
  if (!server.read_client_hello(client_hello)) return false;
  server.send_plain(tls::msgs::HandshakeMessagePayload{server.server_hello()});
  server.send_ccs();
  server.enter_handshake_keys();
  server.send_authentication();
  server.enter_traffic_keys();
  return true;
}

// The test server answers the ClientHello with a whole handshake, then
// whatever `after` adds under its application key.
void serve(Wire& wire, const std::function<void(FakeTls13Server&)>& after) {
  auto server = std::make_shared<FakeTls13Server>(identity());
  wire.on_write = [server, after](Wire& w, base::ByteView data) {
    if (w.writes != 1 || !answer_hello(*server, data)) return;
    if (after) after(*server);
    w.incoming.push_back(server->take_output());
  };
}

template <class T = ScriptedTransport>
struct Connected {
  std::optional<tls::TlsStream<T>> stream;
  std::optional<base::IoError> error;
  std::optional<tls::TlsError> tls_error;
  bool transport_back = false;
};

template <class T>
base::Task<void> connect_over(T transport, Connected<T>* out) {
  tls::TlsConnector connector{pinned_config(identity().cert_der)};
  tls::ServerName name = localhost_name();
  auto stream = co_await tls::tls_connect(connector, std::move(name), std::move(transport));
  if (stream) {
    out->stream.emplace(std::move(*stream));
  } else {
    out->error = stream.error().error;
    out->tls_error = stream.error().tls_error;
    out->transport_back = true;
  }
}

base::Task<void> connect(std::shared_ptr<Wire> wire, Connected<>* out) {
  co_await connect_over(ScriptedTransport(std::move(wire)), out);
}

TEST(TlsStream, PeerGoneDuringTheHandshakeIsTlsHandshakeEof) {
  auto wire = std::make_shared<Wire>();
  Connected<> c;
  ASSERT_TRUE(run_bounded(connect(wire, &c)));
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->kind(), base::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(c.error->text(), "tls handshake eof");
  EXPECT_TRUE(c.transport_back);
  EXPECT_GT(wire->written.size(), 0u);  // the ClientHello left
}

TEST(TlsStream, OurLastFlightLeavesInOneWrite) {
  auto wire = std::make_shared<Wire>();
  serve(*wire, {});
  Connected<> c;
  ASSERT_TRUE(run_bounded(connect(wire, &c)));
  ASSERT_TRUE(c.stream) << (c.error ? c.error->display() : "");
  // The ClientHello, then the compatibility ChangeCipherSpec and the
  // Finished together.
  EXPECT_EQ(wire->writes, 2u);
  EXPECT_TRUE(c.stream->connection().common().tls_out.is_empty());
}

TEST(TlsStream, FatalAlertDuringTheHandshakeIsInvalidData) {
  auto wire = std::make_shared<Wire>();
  wire->incoming.push_back(base::Bytes{21, 3, 3, 0, 2, 2, 40});
  Connected<> c;
  ASSERT_TRUE(run_bounded(connect(wire, &c)));
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->kind(), base::IoErrorKind::InvalidData);
  EXPECT_EQ(c.tls_error, tls::TlsError::alert_received(tls::AlertDescription::HandshakeFailure));
}

TEST(TlsStream, TransportThatTakesNothingIsWriteZero) {
  auto wire = std::make_shared<Wire>();
  wire->zero_writes = true;
  Connected<> c;
  ASSERT_TRUE(run_bounded(connect(wire, &c)));
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->kind(), base::IoErrorKind::WriteZero);
}

struct Reads {
  std::vector<std::string> data;
  std::optional<base::IoError> error;
};

base::Task<void> read_all(Stream& stream, Reads* out) {
  std::uint8_t buf[64];
  for (int i = 0; i < 8; ++i) {
    auto n = co_await stream.read_some(buf);
    if (!n) {
      out->error = n.error();
      co_return;
    }
    out->data.emplace_back(reinterpret_cast<const char*>(buf), *n);
    if (*n == 0) co_return;
  }
}

TEST(TlsStream, CleanEndAfterCloseNotifyAndOurCloseNotifyOnShutdown) {
  auto wire = std::make_shared<Wire>();
  serve(*wire, [](FakeTls13Server& s) {
    s.send_application_data(base::as_bytes("one"));
    s.send_application_data(base::as_bytes("two"));
    s.send_encrypted_bytes(base::Bytes{1, 0}, tls::ContentType::Alert);
  });
  Connected<> c;
  ASSERT_TRUE(run_bounded(connect(wire, &c)));
  ASSERT_TRUE(c.stream) << (c.error ? c.error->display() : "");
  Reads r;
  ASSERT_TRUE(run_bounded(read_all(*c.stream, &r)));
  EXPECT_FALSE(r.error);
  // Both records of the one transport read at once, then the clean end,
  // which stays.
  EXPECT_EQ(r.data, (std::vector<std::string>{"onetwo", ""}));
  Reads again;
  ASSERT_TRUE(run_bounded(read_all(*c.stream, &again)));
  EXPECT_EQ(again.data, (std::vector<std::string>{""}));

  std::size_t before = wire->written.size();
  bool shut = false;
  auto shutdown = [](Stream* s, bool* ok) -> base::Task<void> { *ok = static_cast<bool>(co_await s->shutdown()); };
  ASSERT_TRUE(run_bounded(shutdown(&*c.stream, &shut)));
  EXPECT_TRUE(shut);
  EXPECT_TRUE(wire->shut);
  EXPECT_GT(wire->written.size(), before);  // close_notify
  before = wire->written.size();
  ASSERT_TRUE(run_bounded(shutdown(&*c.stream, &shut)));
  EXPECT_EQ(wire->written.size(), before);  // only once
}

TEST(TlsStream, EndWithoutCloseNotifyIsAnErrorAfterTheData) {
  auto wire = std::make_shared<Wire>();
  serve(*wire, [](FakeTls13Server& s) { s.send_application_data(base::as_bytes("data")); });
  Connected<> c;
  ASSERT_TRUE(run_bounded(connect(wire, &c)));
  ASSERT_TRUE(c.stream);
  Reads r;
  ASSERT_TRUE(run_bounded(read_all(*c.stream, &r)));
  EXPECT_EQ(r.data, (std::vector<std::string>{"data"}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), base::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error->text(), "peer closed connection without sending TLS close_notify");
}

TEST(TlsStream, WritesGoOutAsRecordsAndAWriteTakingNothingIsWriteZero) {
  auto wire = std::make_shared<Wire>();
  serve(*wire, {});
  Connected<> c;
  ASSERT_TRUE(run_bounded(connect(wire, &c)));
  ASSERT_TRUE(c.stream);
  struct Result {
    base::Result<std::size_t> empty = 0, some = 0, vectored = 0, refused = 0;
  } res;
  auto writes = [](Stream* s, Wire* w, Result* r) -> base::Task<void> {
    std::span<const std::uint8_t> nothing;
    r->empty = co_await s->write_some(nothing);
    r->some = co_await s->write_some(base::as_bytes("abc"));
    base::ByteView slices[] = {base::as_bytes("de"), {}, base::as_bytes("fgh")};
    r->vectored = co_await s->write_vectored(slices);
    w->zero_writes = true;
    r->refused = co_await s->write_some(base::as_bytes("x"));
  };
  std::size_t before = wire->written.size();
  ASSERT_TRUE(run_bounded(writes(&*c.stream, wire.get(), &res)));
  EXPECT_EQ(res.empty, 0u);
  EXPECT_EQ(res.some, 3u);
  EXPECT_EQ(res.vectored, 5u);
  // Two records of 3 and 5 bytes, each with a 5-byte header, inner type and tag.
  EXPECT_EQ(wire->written.size() - before, 2 * (5 + 1 + 16) + 8u);
  ASSERT_FALSE(res.refused);
  EXPECT_EQ(res.refused.error().kind(), base::IoErrorKind::WriteZero);
}

// ---- the peer's records cut into reads ------------------------------------------------

// The test server finishes the handshake in one read; what `after` adds
// arrives afterwards in reads of at most `step` bytes each.
void serve_in_steps(Wire& wire, std::size_t step, const std::function<void(FakeTls13Server&)>& after) {
  auto server = std::make_shared<FakeTls13Server>(identity());
  wire.on_write = [server, after, step](Wire& w, base::ByteView data) {
    if (w.writes != 1 || !answer_hello(*server, data)) return;
    w.incoming.push_back(server->take_output());
    after(*server);
    base::Bytes rest = server->take_output();
    for (std::size_t at = 0; at < rest.size(); at += step) {
      std::size_t end = std::min(rest.size(), at + step);
      w.incoming.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(at),
                              rest.begin() + static_cast<std::ptrdiff_t>(end));
    }
  };
}

std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

struct Drained {
  std::string data;
  std::size_t reads = 0;
  std::optional<base::IoError> error;
  bool clean_end = false;
};

base::Task<void> drain(tls::TlsStream<ScriptedTransport>& stream, std::size_t buf_size, Drained* out) {
  std::vector<std::uint8_t> buf(buf_size);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await stream.read_some(buf);
    if (!n) {
      out->error = n.error();
      co_return;
    }
    if (*n == 0) {
      out->clean_end = true;
      co_return;
    }
    ++out->reads;
    out->data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

struct SplitCase {
  const char* name;
  std::size_t step;      // transport bytes per read
  std::size_t buf_size;  // the reader's buffer
};

// Records of 3 bytes, 16 KiB (more than a first read's 4 KiB) and 5000
// bytes, then close_notify, whatever the reads cut through: a record
// header, a tag, several records at once, close_notify behind data.
TEST(TlsStreamReads, EveryCutOfThePeersRecordsGivesTheSameBytesAndACleanEnd) {
  const std::vector<std::string> records = {pattern(3, 1), pattern(16384, 2), pattern(5000, 3)};
  std::string expected;
  for (const auto& r : records) expected += r;
  const SplitCase cases[] = {
      {"one byte a read", 1, 64 * 1024},
      {"inside headers and tags", 7, 64 * 1024},
      {"a little under a record", 16000, 64 * 1024},
      {"everything at once", 1 << 20, 64 * 1024},
      {"everything at once, small reader", 1 << 20, 100},
      {"uneven reads, small reader", 4099, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = std::make_shared<Wire>();
    serve_in_steps(*wire, c.step, [&](FakeTls13Server& s) {
      for (const auto& r : records) s.send_application_data(base::as_bytes(r));
      s.send_encrypted_bytes(base::Bytes{1, 0}, tls::ContentType::Alert);
    });
    Connected<> conn;
    ASSERT_TRUE(run_bounded(connect(wire, &conn)));
    ASSERT_TRUE(conn.stream) << (conn.error ? conn.error->display() : "");
    Drained d;
    ASSERT_TRUE(run_bounded(drain(*conn.stream, c.buf_size, &d)));
    EXPECT_FALSE(d.error) << d.error->display();
    EXPECT_TRUE(d.clean_end);
    EXPECT_EQ(d.data, expected);
  }
}

TEST(TlsStreamReads, SeveralRecordsOfOneReadFillOneLargeBuffer) {
  auto wire = std::make_shared<Wire>();
  serve_in_steps(*wire, 1 << 20, [](FakeTls13Server& s) {
    for (int i = 0; i < 3; ++i) s.send_application_data(base::as_bytes(pattern(10000, i)));
    s.send_encrypted_bytes(base::Bytes{1, 0}, tls::ContentType::Alert);
  });
  Connected<> conn;
  ASSERT_TRUE(run_bounded(connect(wire, &conn)));
  ASSERT_TRUE(conn.stream);
  Drained d;
  ASSERT_TRUE(run_bounded(drain(*conn.stream, 64 * 1024, &d)));
  EXPECT_TRUE(d.clean_end);
  EXPECT_EQ(d.data.size(), 30000u);
  // The transport read that carried them all took a 4 KiB first step and
  // larger ones after; the records it completed left in as few reads.
  EXPECT_LE(d.reads, 3u);
  // The receive buffer is kept for the next read, not given back.
  EXPECT_GE(conn.stream->connection().receive_buffer().buf.size(), tls::kReadStep);
}

// Data opened before a failure reaches the reader; the failure follows,
// with the alert it earned sent to the peer.
TEST(TlsStreamReads, DataBeforeABadRecordIsDeliveredThenTheErrorAndOurAlert) {
  struct Case {
    const char* name;
    bool tamper;  // else a fatal alert from the peer
  };
  for (const Case& c : {Case{"tampered record", true}, Case{"peer's fatal alert", false}}) {
    SCOPED_TRACE(c.name);
    auto wire = std::make_shared<Wire>();
    auto server = std::make_shared<FakeTls13Server>(identity());
    wire->on_write = [server, c](Wire& w, base::ByteView data) {
      if (w.writes != 1 || !answer_hello(*server, data)) return;
      w.incoming.push_back(server->take_output());
      server->send_application_data(base::as_bytes("before"));
      if (c.tamper) {
        server->send_application_data(base::as_bytes("spoiled"));
      } else {
        server->send_encrypted_bytes(base::Bytes{2, 40}, tls::ContentType::Alert);
      }
      base::Bytes rest = server->take_output();
      if (c.tamper) rest.back() ^= 1;
      w.incoming.push_back(std::move(rest));
    };
    Connected<> conn;
    ASSERT_TRUE(run_bounded(connect(wire, &conn)));
    ASSERT_TRUE(conn.stream);
    std::size_t before = wire->written.size();
    Drained d;
    ASSERT_TRUE(run_bounded(drain(*conn.stream, 64 * 1024, &d)));
    EXPECT_EQ(d.data, "before");
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind(), base::IoErrorKind::InvalidData);
    const tls::TlsError* stored = conn.stream->connection().error();
    ASSERT_TRUE(stored);
    if (c.tamper) {
      EXPECT_EQ(stored->kind(), tls::TlsError::Kind::DecryptError);
      EXPECT_EQ(server->client_alert(base::ByteView(wire->written).subspan(before)),
                tls::AlertDescription::BadRecordMac);
    } else {
      EXPECT_EQ(*stored, tls::TlsError::alert_received(tls::AlertDescription::HandshakeFailure));
    }
    // The failure stays, without another transport read.
    Drained again;
    ASSERT_TRUE(run_bounded(drain(*conn.stream, 64, &again)));
    EXPECT_TRUE(again.error);
  }
}

// ---- queued records leave gathered -----------------------------------------------------

// The client's application data in `bytes` (records under its first
// application key), opened with the server's copy of that key.
std::optional<std::string> client_plaintext(const FakeTls13Server& server, base::ByteView bytes) {
  auto opener = tls::tls13::derive_traffic_secret(server.suite(), server.client_traffic_secret());
  std::string out;
  std::uint64_t seq = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 5) return std::nullopt;
    std::size_t len = static_cast<std::size_t>(bytes[at + 3] << 8 | bytes[at + 4]);
    if (at + 5 + len > bytes.size()) return std::nullopt;
    base::Bytes payload(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    auto opened = opener->decrypt_record(tls::InboundRecord{tls::ContentType::ApplicationData,
                                                            tls::ProtocolVersion::Tls12, payload},
                                         seq++);
    if (!opened || opened->type != tls::ContentType::ApplicationData) return std::nullopt;
    out.append(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size());
    at += 5 + len;
  }
  return out;
}

TEST(TlsStreamWrites, QueuedRecordsLeaveInGatheredWritesWholeAndInOrder) {
  struct Case {
    const char* name;
    std::size_t take;  // bytes the peer takes per call
  };
  for (const Case& c : {Case{"a peer that takes everything", SIZE_MAX}, Case{"a peer that reads slowly", 1000}}) {
    SCOPED_TRACE(c.name);
    auto wire = std::make_shared<Wire>();
    auto server = std::make_shared<FakeTls13Server>(identity());
    wire->on_write = [server](Wire& w, base::ByteView data) {
      if (w.writes != 1 || !answer_hello(*server, data)) return;
      w.incoming.push_back(server->take_output());
    };
    std::vector<std::size_t> calls;
    // The handshake goes at full speed: the test server reads the
    // ClientHello from one write.
    std::size_t take = SIZE_MAX;
    Connected<GatheringTransport> conn;
    ASSERT_TRUE(run_bounded(connect_over(GatheringTransport(wire, &take, &calls), &conn)));
    take = c.take;
    ASSERT_TRUE(conn.stream) << (conn.error ? conn.error->display() : "");
    std::size_t before = wire->written.size();
    calls.clear();
    const std::string first = pattern(200000, 5), second = pattern(10, 6);
    base::Result<std::size_t> wrote = 0, wrote_small = 0;
    auto writes = [&](tls::TlsStream<GatheringTransport>* s) -> base::Task<void> {
      base::ByteView two[] = {base::as_bytes(first).first(70000), base::as_bytes(first).subspan(70000)};
      wrote = co_await s->write_vectored(two);
      wrote_small = co_await s->write_some(base::as_bytes(second));
    };
    ASSERT_TRUE(run_bounded(writes(&*conn.stream)));
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, first.size());
    EXPECT_EQ(wrote_small, second.size());
    auto plain = client_plaintext(*server, base::ByteView(wire->written).subspan(before));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(*plain == first + second);
    EXPECT_TRUE(conn.stream->connection().common().tls_out.is_empty());
    // 200000 bytes are 13 records: with a peer that takes everything they
    // leave four to a call, the most the record queue holds at once.
    if (c.take == SIZE_MAX) {
      EXPECT_LT(calls.size(), 13u);
      EXPECT_EQ(*std::max_element(calls.begin(), calls.end()), 4u);
    }
  }
}

}  // namespace
}  // namespace zelmio::tests
