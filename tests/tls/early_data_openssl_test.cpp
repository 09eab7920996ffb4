// 0-RTT early data of our client, through the stream adapter, against
// `openssl s_server -early_data` on loopback. A first connection gets the
// ticket; the second resumes with it and writes before the handshake ends.
// A restarted server cannot open the ticket at all; refused data must still
// arrive, once, as ordinary data.

#include <gtest/gtest.h>

#include "tests/tls/openssl_test_util.h"
#include "tests/tls/tls_client_harness.h"
#include "tls/client/early_data.h"
#include "tls/crypto/test_support.h"

namespace zelmio::tests {
namespace {

using tls::EarlyDataState;
using tls::HandshakeShape;

// Filled in step by step by early_connection. When that returns early, the later fields keep these
// defaults, so error has to be checked before the rest means anything.
struct EarlyOutcome {
  std::string error;
  bool started_early = false;
  std::size_t early_taken = 0;
  std::uint64_t allowance_before = 0;
  EarlyDataState state = EarlyDataState::Disabled;
  std::optional<HandshakeShape> shape;
  std::string reply;
};

// The configuration is taken by value so that the coroutine's frame holds it across suspensions.
// Connection and TLS failures both come back as the Result's error; as_tuple makes the connect
// deliver its error code instead of throwing.
base::Task<base::Result<TlsTcpStream>> connect_early(std::shared_ptr<const tls::ClientConfig> config,
                                                     std::uint16_t port) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::fail_other("connect: " + ec.message());
  tls::TlsConnector connector{std::move(config), true};
  auto stream = co_await tls::tls_connect(connector, localhost_name(), core::common::TcpTransport(std::move(socket)));
  if (!stream) co_return std::unexpected(std::move(stream.error().error));
  co_return std::move(*stream);
}

// Plain s_server echoes nothing: the answer is typed on its console.
base::Task<void> exchange(TlsTcpStream& stream, OpensslServer& console, std::string_view text, std::string* reply,
                          std::string* error) {
  // Write, type, then read: the read waits for the console line, so typing has to come before it.
  // The reply includes its newline, hence the \"ok\\n\" the tests compare with. A failed write is
  // noted but does not stop the later steps.
  auto sent = co_await write_text(stream, text);
  if (!sent) *error = sent.error().display();
  console.type("ok\n");
  auto got = co_await read_until(stream, "\n");
  if (got) *reply = *got;
  else *error = got.error().display();
}

// Run for its side effect on the configuration, whose session store receives the ticket. Tickets
// reach the client after the handshake, so the exchange matters: reading the reply makes the
// client process what the server sent before it. The early connection must then be given the same
// configuration.
base::Task<void> first_connection(std::shared_ptr<const tls::ClientConfig> config, OpensslServer& server,
                                  std::string* error) {
  auto stream = co_await connect_tls(config, server.port());
  if (!stream) {
    *error = stream.error().display();
    co_return;
  }
  std::string reply;
  co_await exchange(*stream, server, "first\n", &reply, error);
  (void)co_await stream->shutdown();
}

base::Task<void> early_connection(std::shared_ptr<const tls::ClientConfig> config, OpensslServer& server,
                                  std::string early, EarlyOutcome* out) {
  auto stream = co_await connect_early(config, server.port());
  if (!stream) {
    out->error = stream.error().display();
    co_return;
  }
  // The flag and the allowance are sampled before the first write, since early writes use the
  // allowance up.
  out->started_early = stream->in_early_data();
  out->allowance_before = stream->connection().data().early_data_left;
  auto n = co_await stream->write_some(base::as_bytes(early));
  if (!n) {
    out->error = n.error().display();
    co_return;
  }
  out->early_taken = *n;
  // The rest of the text (beyond the allowance) and the handshake's end.
  auto rest = co_await base::write_all(*stream, base::as_bytes(early).subspan(*n));
  if (!rest) out->error = rest.error().display();
  auto flushed = co_await stream->flush();
  if (!flushed) out->error = flushed.error().display();
  // Read only after the flush: before the server has answered, it is not settled whether the early
  // data was accepted or what shape the handshake took.
  out->state = stream->connection().data().early_data_state;
  out->shape = stream->connection().data().handshake_shape;
  co_await exchange(*stream, server, "after\n", &out->reply, &out->error);
  (void)co_await stream->shutdown();
}

// Returns null when the pinned configuration cannot be made. The result is not const, so a test
// can still alter it before connecting, as the last one does with allow_early_data.
std::shared_ptr<tls::ClientConfig> early_config(const OpensslServer& server,
                                                std::shared_ptr<RecordingKeyLog> key_log = nullptr) {
  auto config = pinned_config(server.cert_der());
  if (!config) return nullptr;
  config->allow_early_data = true;
  if (key_log) config->key_log = std::move(key_log);
  return config;
}

TEST(TlsEarlyDataOpenssl, AcceptedDataArrivesBeforeTheHandshakeEnds) {
  auto server = start_server({"ec", {"-tls1_3", "-early_data", "-no_anti_replay"}, true});
  ASSERT_TRUE(server);
  auto key_log = std::make_shared<RecordingKeyLog>();
  auto config = early_config(*server, key_log);
  std::string error;
  ASSERT_TRUE(run_bounded(first_connection(config, *server, &error)));
  ASSERT_EQ(error, "") << server->log();

  EarlyOutcome out;
  ASSERT_TRUE(run_bounded(early_connection(config, *server, "zero round trip\n", &out)));
  EXPECT_EQ(out.error, "") << server->log();
  EXPECT_TRUE(out.started_early);
  EXPECT_EQ(out.allowance_before, 16384u) << "s_server's default max_early_data";
  // The text is 16 bytes with its newline, well under the allowance of 16384, so a single write
  // takes all of it.
  EXPECT_EQ(out.early_taken, 16u);
  EXPECT_EQ(out.state, EarlyDataState::AcceptedFinished);
  EXPECT_EQ(out.shape, HandshakeShape::Resumed);
  EXPECT_EQ(out.reply, "ok\n");
  EXPECT_TRUE(server_printed(*server, "Early data received")) << server->log();
  EXPECT_TRUE(server_printed(*server, "zero round trip\n")) << server->log();
  EXPECT_TRUE(server_printed(*server, "after\n")) << server->log();

  // The early traffic secret is the server's own.
  std::string server_keys = lower(file_text(server->keylog_path()));
  int early_lines = 0;
  for (const auto& line : key_log->lines()) {
    if (line.rfind("CLIENT_EARLY_TRAFFIC_SECRET ", 0) != 0) continue;
    ++early_lines;
    EXPECT_NE(server_keys.find(lower(line)), std::string::npos) << line << "\n" << server_keys;
  }
  // Both connections write to this key log, but the first has no ticket and so no early secret;
  // the one line must come from the second.
  EXPECT_EQ(early_lines, 1);
}

TEST(TlsEarlyDataOpenssl, OnlyTheTicketsAllowanceGoesOutEarly) {
  auto server = start_server({"ec", {"-tls1_3", "-early_data", "-no_anti_replay", "-max_early_data", "10"}, false});
  ASSERT_TRUE(server);
  auto config = early_config(*server);
  std::string error;
  ASSERT_TRUE(run_bounded(first_connection(config, *server, &error)));
  ASSERT_EQ(error, "") << server->log();

  EarlyOutcome out;
  ASSERT_TRUE(run_bounded(early_connection(config, *server, "0123456789abcdef\n", &out)));
  EXPECT_EQ(out.error, "") << server->log();
  EXPECT_EQ(out.allowance_before, 10u);
  EXPECT_EQ(out.early_taken, 10u);
  EXPECT_EQ(out.state, EarlyDataState::AcceptedFinished);
  // The first ten bytes travel as early data and the last seven as ordinary data, so the server
  // may print other text between them; they are looked for separately.
  EXPECT_TRUE(server_printed(*server, "0123456789")) << server->log();
  EXPECT_TRUE(server_printed(*server, "abcdef\n")) << server->log();
}

// A restarted server (same certificate, new ticket keys) cannot open the
// ticket: the handshake is a full one and the refused data must still
// arrive, once, as ordinary data. Asked for another group as well, it
// refuses by a HelloRetryRequest first.
TEST(TlsEarlyDataOpenssl, RefusedDataIsSentAgainAsOrdinaryData) {
  tls::testing::ScratchDir pki("zelmio-early-data");
  // Made once, outside the loop, because the client pins the certificate: with the same one before
  // and after the restart, the ticket keys are what the new server lacks.
  ASSERT_TRUE(pki.run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout key.pem -out cert.pem "
                      "2>/dev/null"));
  std::string cert = (pki.path() / "cert.pem").string();
  std::string key = (pki.path() / "key.pem").string();
  struct Case {
    const char* name;
    std::vector<std::string> restarted_args;
    tls::HandshakeShape shape;
  };
  const Case cases[] = {
      {"the ticket is refused", {"-tls1_3", "-early_data", "-no_anti_replay"}, HandshakeShape::Full},
      {"a retry is asked for first",
       {"-tls1_3", "-early_data", "-no_anti_replay", "-groups", "P-384"},
       HandshakeShape::FullAfterRetry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto server = OpensslServer::start_with_cert(cert, key, {"-tls1_3", "-early_data", "-no_anti_replay"}, &error);
    ASSERT_TRUE(server) << error;
    auto config = early_config(*server);
    ASSERT_TRUE(run_bounded(first_connection(config, *server, &error)));
    ASSERT_EQ(error, "") << server->log();
    // The old process is gone before the new one starts. The configuration stays, and with it the
    // ticket; early_connection asks the new server for its port.
    server.reset();
    server = OpensslServer::start_with_cert(cert, key, c.restarted_args, &error);
    ASSERT_TRUE(server) << error;

    EarlyOutcome out;
    ASSERT_TRUE(run_bounded(early_connection(config, *server, "refused once\n", &out)));
    EXPECT_EQ(out.error, "") << server->log();
    EXPECT_TRUE(out.started_early);
    // All 13 bytes count as taken, even though the server refuses them later: at the time of the
    // write its answer is not known.
    EXPECT_EQ(out.early_taken, 13u);
    EXPECT_EQ(out.state, EarlyDataState::Rejected);
    EXPECT_EQ(out.shape, c.shape);
    EXPECT_EQ(out.reply, "ok\n");
    // \"after\" is sent last, so waiting for it before copying the log ensures that a second copy
    // of the refused text would already be there.
    EXPECT_TRUE(server_printed(*server, "after\n")) << server->log();
    std::string log = server->log();
    // The first and last match being equal rules out a second copy, but it also holds when there
    // is no match at all; the next check excludes that.
    EXPECT_EQ(log.find("refused once\n"), log.rfind("refused once\n")) << "sent again exactly once:\n" << log;
    EXPECT_NE(log.find("refused once\n"), std::string::npos) << log;
  }
}

TEST(TlsEarlyDataOpenssl, NoEarlyDataWithoutTheConfigurationsConsent) {
  auto server = start_server({"ec", {"-tls1_3", "-early_data", "-no_anti_replay"}, false});
  ASSERT_TRUE(server);
  auto config = early_config(*server);
  // Only the client's consent is withdrawn. The server still offers early data, and the handshake
  // is still resumed below, which shows that the ticket itself goes on being used.
  config->allow_early_data = false;
  std::string error;
  ASSERT_TRUE(run_bounded(first_connection(config, *server, &error)));
  ASSERT_EQ(error, "") << server->log();
  EarlyOutcome out;
  ASSERT_TRUE(run_bounded(early_connection(config, *server, "late\n", &out)));
  EXPECT_EQ(out.error, "") << server->log();
  EXPECT_FALSE(out.started_early);
  EXPECT_EQ(out.state, EarlyDataState::Disabled);
  EXPECT_EQ(out.shape, HandshakeShape::Resumed);
  EXPECT_TRUE(server_printed(*server, "late\n")) << server->log();
}

}  // namespace
}  // namespace zelmio::tests
