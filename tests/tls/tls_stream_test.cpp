// The stream adapter over a scripted in-memory transport whose far end is
// the test server: how a handshake ends when the peer goes away, alerts,
// transports that take nothing, the clean and the unclean end of a stream,
// close_notify on shutdown, and small records leaving together.

#include <gtest/gtest.h>

#include <deque>
#include <functional>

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

using Stream = tls::TlsStream<ScriptedTransport>;

const ServerIdentity& identity() {
  static const std::optional<ServerIdentity> id = make_server_identity();
  if (!id) std::abort();
  return *id;
}

// The test server answers the ClientHello with a whole handshake, then
// whatever `after` adds under its application key.
void serve(Wire& wire, const std::function<void(FakeTls13Server&)>& after) {
  auto server = std::make_shared<FakeTls13Server>(identity());
  wire.on_write = [server, after](Wire& w, base::ByteView data) {
    if (w.writes != 1) return;
    if (!server->read_client_hello(data)) return;
    auto sh = server->server_hello();
    server->send_plain(tls::msgs::HandshakeMessagePayload{sh});
    server->send_ccs();
    server->enter_handshake_keys();
    server->send_authentication();
    server->enter_traffic_keys();
    if (after) after(*server);
    w.incoming.push_back(server->take_output());
  };
}

struct Connected {
  std::optional<Stream> stream;
  std::optional<base::IoError> error;
  std::optional<tls::TlsError> tls_error;
  bool transport_back = false;
};

base::Task<void> connect(std::shared_ptr<Wire> wire, Connected* out) {
  tls::TlsConnector connector{pinned_config(identity().cert_der)};
  tls::ServerName name = localhost_name();
  ScriptedTransport transport(wire);
  auto stream = co_await tls::tls_connect(connector, std::move(name), std::move(transport));
  if (stream) {
    out->stream.emplace(std::move(*stream));
  } else {
    out->error = stream.error().error;
    out->tls_error = stream.error().tls_error;
    out->transport_back = true;
  }
}

TEST(TlsStream, PeerGoneDuringTheHandshakeIsTlsHandshakeEof) {
  auto wire = std::make_shared<Wire>();
  Connected c;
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
  Connected c;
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
  Connected c;
  ASSERT_TRUE(run_bounded(connect(wire, &c)));
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->kind(), base::IoErrorKind::InvalidData);
  EXPECT_EQ(c.tls_error, tls::TlsError::alert_received(tls::AlertDescription::HandshakeFailure));
}

TEST(TlsStream, TransportThatTakesNothingIsWriteZero) {
  auto wire = std::make_shared<Wire>();
  wire->zero_writes = true;
  Connected c;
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
  Connected c;
  ASSERT_TRUE(run_bounded(connect(wire, &c)));
  ASSERT_TRUE(c.stream) << (c.error ? c.error->display() : "");
  Reads r;
  ASSERT_TRUE(run_bounded(read_all(*c.stream, &r)));
  EXPECT_FALSE(r.error);
  // One record per read, then the clean end, which stays.
  EXPECT_EQ(r.data, (std::vector<std::string>{"one", "two", ""}));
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
  Connected c;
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
  Connected c;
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

}  // namespace
}  // namespace zelmio::tests
