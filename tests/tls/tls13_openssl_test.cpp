// Our TLS 1.3 client, through the stream adapter, against `openssl s_server`
// on loopback: full handshakes over each group, suite and certificate type
// with data both ways and the traffic secrets both ends derived; a
// HelloRetryRequest; ALPN with the exporter; resumption with a ticket; key
// updates from both sides with data flowing; megabytes both ways through a
// small send buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include <boost/asio/strand.hpp>

#include "tests/tls/openssl_test_util.h"
#include "tests/tls/tls_client_harness.h"
#include "tls/crypto/backend/provider.h"

namespace zelmio::tests {
namespace {

using tls::CipherSuite;
using tls::NamedGroup;

// Most tests run one client coroutine against an `openssl s_server` with run_bounded, then compare
// what it stored through its out pointers with what the server echoed, printed or logged.
// Coroutines report errors as text and the test bodies do the asserting. The two tests with
// concurrent traffic run an io_context of their own: a start coroutine connects, places the stream
// in an optional that outlives it, and spawns a reader and a writer on that stream. Whichever of
// those two ends last stops the context, and a time limit ends the run if one of them hangs.
struct HandshakeCase {
  const char* name;
  const char* key;
  // Server and client spell the same group differently, so this and client_group must agree, as
  // must suite_name and suite.
  const char* server_group;
  NamedGroup client_group;
  const char* suite_name;
  CipherSuite suite;
};

class FullHandshake : public ::testing::TestWithParam<HandshakeCase> {};

// The results go out through pointers, so the caller's variables must live until the coroutine is
// done. After a failed handshake only the error is set.
base::Task<void> echo_once(std::shared_ptr<const tls::ClientConfig> config, std::uint16_t port, std::string* reply,
                           std::optional<CipherSuite>* suite, std::string* error) {
  auto stream = co_await connect_tls(config, port);
  if (!stream) {
    *error = stream.error().display();
    co_return;
  }
  if (auto s = stream->connection().common().suite) *suite = s->suite();
  auto sent = co_await write_text(*stream, "hello from zelmio\n");
  if (!sent) *error = sent.error().display();
  auto got = co_await read_until(*stream, "\n");
  if (got) *reply = *got;
  else *error = got.error().display();
  (void)co_await stream->shutdown();
}

TEST_P(FullHandshake, EchoesDataAndDerivesTheServersSecrets) {
  const HandshakeCase& c = GetParam();
  // One group and one suite leave the server no choice, so a completed handshake shows that this
  // pair works.
  auto server = start_server(
      {c.key, {"-rev", "-tls1_3", "-groups", c.server_group, "-ciphersuites", c.suite_name}, true});
  ASSERT_TRUE(server);
  // The client offers the server's group alone, so its first key share fits and no retry comes in
  // between.
  auto config = pinned_config(server->cert_der(), provider_with_groups({c.client_group}));
  ASSERT_TRUE(config);
  auto keys = std::make_shared<RecordingKeyLog>();
  config->key_log = keys;

  std::string reply, error;
  std::optional<CipherSuite> suite;
  ASSERT_TRUE(run_bounded(echo_once(config, server->port(), &reply, &suite, &error))) << server->log();
  EXPECT_EQ(error, "") << server->log();
  // The server reverses the text and leaves the newline at the end.
  EXPECT_EQ(reply, "oimlez morf olleh\n");
  EXPECT_EQ(suite, c.suite);

  std::string server_keys = lower(file_text(server->keylog_path()));
  auto ours = keys->lines();
  // The count is fixed so that the loop below cannot pass on an empty or shortened log.
  ASSERT_EQ(ours.size(), 5u);
  // Whole lines are compared, label included, with both sides lowered because the two logs may
  // differ in letter case.
  for (const auto& line : ours) EXPECT_NE(server_keys.find(lower(line)), std::string::npos) << line << "\n" << server_keys;
}

// Six rows stand in for the full product of groups, suites and certificate types: every value
// appears twice, and no two of them meet more than once.
INSTANTIATE_TEST_SUITE_P(
    GroupsSuitesAndKeys, FullHandshake,
    ::testing::Values(
        HandshakeCase{"X25519_Aes128_Ecdsa", "ec", "X25519", NamedGroup::X25519, "TLS_AES_128_GCM_SHA256",
                      CipherSuite::TLS13_AES_128_GCM_SHA256},
        HandshakeCase{"P256_Aes256_Rsa", "rsa", "P-256", NamedGroup::secp256r1, "TLS_AES_256_GCM_SHA384",
                      CipherSuite::TLS13_AES_256_GCM_SHA384},
        HandshakeCase{"P384_Chacha_Ed25519", "ed25519", "P-384", NamedGroup::secp384r1, "TLS_CHACHA20_POLY1305_SHA256",
                      CipherSuite::TLS13_CHACHA20_POLY1305_SHA256},
        HandshakeCase{"X25519_Aes256_Ed25519", "ed25519", "X25519", NamedGroup::X25519, "TLS_AES_256_GCM_SHA384",
                      CipherSuite::TLS13_AES_256_GCM_SHA384},
        HandshakeCase{"P384_Aes128_Rsa", "rsa", "P-384", NamedGroup::secp384r1, "TLS_AES_128_GCM_SHA256",
                      CipherSuite::TLS13_AES_128_GCM_SHA256},
        HandshakeCase{"P256_Chacha_Ecdsa", "ec", "P-256", NamedGroup::secp256r1, "TLS_CHACHA20_POLY1305_SHA256",
                      CipherSuite::TLS13_CHACHA20_POLY1305_SHA256}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- HelloRetryRequest, ALPN and the exporter, resumption ----------------------------

struct Outcome {
  std::string error;
  std::string reply;
  std::optional<tls::HandshakeShape> shape;
  // Empty when no protocol was agreed, which differs from an agreed but empty name.
  std::optional<base::Bytes> alpn;
  base::Bytes exported;
  std::optional<tls::NamedGroup> group;
};

// With a console, the server is in its plain mode and gets its answer typed.
base::Task<void> session(std::shared_ptr<const tls::ClientConfig> config, std::uint16_t port,
                         std::optional<std::vector<base::Bytes>> alpn, Outcome* out,
                         OpensslServer* console = nullptr) {
  auto stream = co_await connect_tls(config, port, std::move(alpn));
  if (!stream) {
    out->error = stream.error().display();
    co_return;
  }
  auto& conn = stream->connection();
  out->shape = conn.data().handshake_shape;
  out->alpn = stream->alpn_protocol();
  out->group = conn.data().kx_group;
  // The length is set before the export because the exporter fills the span it is given; 16
  // matches the server's -keymatexportlen. A refused export clears it again, so the size check in
  // the test fails.
  out->exported.resize(16);
  auto label = base::as_bytes("EXPERIMENTAL-zelmio");
  if (!conn.export_keying_material(out->exported, label, std::nullopt)) out->exported.clear();
  auto sent = co_await write_text(*stream, "abc\n");
  if (!sent) out->error = sent.error().display();
  if (console) console->type("cba\n");
  auto got = co_await read_until(*stream, "\n");
  if (got) out->reply = *got;
  else out->error = got.error().display();
  (void)co_await stream->shutdown();
}

TEST(TlsClientOpenssl, HelloRetryRequestForAGroupWeDidNotShareFirst) {
  // The server takes P-384 only. Our first ClientHello names that group but carries no share for
  // it, so the server asks for one, and the shape becomes FullAfterRetry instead of Full.
  auto server = start_server({"ec", {"-rev", "-tls1_3", "-groups", "P-384"}, false});
  ASSERT_TRUE(server);
  auto config = pinned_config(server->cert_der());
  Outcome out;
  ASSERT_TRUE(run_bounded(session(config, server->port(), std::nullopt, &out)));
  EXPECT_EQ(out.error, "") << server->log();
  EXPECT_EQ(out.reply, "cba\n");
  EXPECT_EQ(out.shape, tls::HandshakeShape::FullAfterRetry);
  EXPECT_EQ(out.group, NamedGroup::secp384r1);
}

TEST(TlsClientOpenssl, AlpnIsNegotiatedAndTheExporterAgreesWithTheServer) {
  auto server = start_server(
      {"ec", {"-tls1_3", "-alpn", "h2,http/1.1", "-keymatexport", "EXPERIMENTAL-zelmio", "-keymatexportlen", "16"},
       false});
  ASSERT_TRUE(server);
  auto config = pinned_config(server->cert_der());
  Outcome out;
  // The first protocol is one the server does not have, so the test also covers skipping an entry;
  // "http/1.1" is the only name in both lists.
  std::vector<base::Bytes> offer{base::Bytes{'x', '-', 'n', 'o', 'n', 'e'}, base::Bytes{'h', 't', 't', 'p', '/', '1', '.', '1'}};
  ASSERT_TRUE(run_bounded(session(config, server->port(), offer, &out, server.get())));
  EXPECT_EQ(out.error, "") << server->log();
  EXPECT_EQ(out.reply, "cba\n");
  EXPECT_TRUE(server_printed(*server, "abc\n")) << server->log();
  ASSERT_TRUE(out.alpn);
  EXPECT_EQ(base::as_text(*out.alpn), "http/1.1");
  ASSERT_EQ(out.exported.size(), 16u);
  std::string upper_hex = base::hex_encode(out.exported);
  // s_server prints the value in capitals. The unsigned char parameter keeps toupper away from
  // negative values.
  std::transform(upper_hex.begin(), upper_hex.end(), upper_hex.begin(), [](unsigned char ch) { return std::toupper(ch); });
  EXPECT_TRUE(server_printed(*server, "Keying material: " + upper_hex)) << server->log();
}

TEST(TlsClientOpenssl, SecondConnectionResumesWithTheFirstOnesTicket) {
  auto server = start_server({"ec", {"-rev", "-tls1_3"}, false});
  ASSERT_TRUE(server);
  // One config serves both connections, because the ticket from the first is kept with it.
  auto config = pinned_config(server->cert_der());
  Outcome first, second;
  // In TLS 1.3 tickets come after the handshake, so the first session has to read something to
  // take them in. Waiting for the echoed line does that, as the server sends its tickets ahead of
  // it.
  ASSERT_TRUE(run_bounded(session(config, server->port(), std::nullopt, &first)));
  EXPECT_EQ(first.error, "") << server->log();
  EXPECT_EQ(first.shape, tls::HandshakeShape::Full);
  ASSERT_TRUE(run_bounded(session(config, server->port(), std::nullopt, &second)));
  EXPECT_EQ(second.error, "") << server->log();
  EXPECT_EQ(second.shape, tls::HandshakeShape::Resumed);
  EXPECT_EQ(second.reply, "cba\n");
}

// ---- the backend provider's hybrid group against a server without it -------------------

// s_server knows no X25519MLKEM768: it takes the X25519 half we send beside
// the hybrid share, or, when it wants another group, asks for one.
TEST(TlsClientOpenssl, BackendProviderReachesAServerWithoutTheHybridGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    tls::HandshakeShape shape;
    NamedGroup group;
  };
  auto provider = std::make_shared<tls::CryptoProvider>(tls::crypto::backend_crypto_provider());
  // With its default groups the server can use the X25519 share at once. Limited to P-256 it finds
  // no share it can use, and the handshake takes one more round.
  for (const Case& c : {Case{"X25519 half", {"-rev", "-tls1_3"}, tls::HandshakeShape::Full, NamedGroup::X25519},
                        Case{"retry for P-256", {"-rev", "-tls1_3", "-groups", "P-256"},
                             tls::HandshakeShape::FullAfterRetry, NamedGroup::secp256r1}}) {
    SCOPED_TRACE(c.name);
    auto server = start_server({"ec", c.args, false});
    ASSERT_TRUE(server);
    auto config = pinned_config(server->cert_der(), provider);
    ASSERT_TRUE(config);
    Outcome out;
    ASSERT_TRUE(run_bounded(session(config, server->port(), std::nullopt, &out)));
    EXPECT_EQ(out.error, "") << server->log();
    EXPECT_EQ(out.reply, "cba\n");
    EXPECT_EQ(out.shape, c.shape);
    EXPECT_EQ(out.group, c.group);
  }
}

// ---- key updates ------------------------------------------------------------------------

base::Task<void> key_updates(std::shared_ptr<const tls::ClientConfig> config, OpensslServer* server,
                             std::vector<std::string>* got, std::string* error) {
  auto stream = co_await connect_tls(config, server->port());
  if (!stream) {
    *error = stream.error().display();
    co_return;
  }
  // Each console line is sent to us; a lone "k" or "K" updates the
  // server's keys (and with "K" asks us to update ours).
  for (const char* command : {"k\n", "K\n"}) {
    // The server prints the same message for each update, so the wait is for its nth appearance.
    // `got` grows by one line per command, which gives 1 for "k" and 2 for "K".
    std::size_t updates = got->size() + 1;
    server->type(command);
    if (!server_printed(*server, "SSL_do_handshake -> 1", updates)) {
      *error = "server did not update its keys";
      co_return;
    }
    // Gives "after k\n" and "after K\n". Text longer than the lone letter is sent as data and not
    // taken as a command.
    std::string line = "after " + std::string(1, command[0]) + "\n";
    server->type(line);
    // The key update was sent before this line, so the line can be decrypted only if our reading
    // keys have moved on.
    auto r = co_await read_until(*stream, "\n");
    if (!r) {
      *error = r.error().display();
      co_return;
    }
    got->push_back(*r);
    // Our answer to "K" leaves with this write.
    auto w = co_await write_text(*stream, "client " + std::string(1, command[0]) + "\n");
    if (!w) *error = w.error().display();
  }
  // And our own update, asking the server to follow.
  auto refreshed = stream->connection().refresh_traffic_keys();
  if (!refreshed) *error = refreshed.error().display();
  // The update goes out ahead of this text, so the server prints the line only if it has switched
  // its reading keys.
  auto w = co_await write_text(*stream, "client after own update\n");
  if (!w) *error = w.error().display();
  server->type("after client update\n");
  // The server answers our request with an update of its own before it sends the typed line, so
  // this read checks the other direction.
  auto r = co_await read_until(*stream, "\n");
  if (r) got->push_back(*r);
  else *error = r.error().display();
  (void)co_await stream->shutdown();
}

TEST(TlsClientOpenssl, KeyUpdatesFromBothSidesKeepDataFlowing) {
  auto server = start_server({"ec", {"-tls1_3"}, false});
  ASSERT_TRUE(server);
  auto config = pinned_config(server->cert_der());
  std::vector<std::string> got;
  std::string error;
  ASSERT_TRUE(run_bounded(key_updates(config, server.get(), &got, &error)));
  EXPECT_EQ(error, "") << server->log();
  EXPECT_EQ(got, (std::vector<std::string>{"after k\n", "after K\n", "after client update\n"}));
  // The lines appear in the server's output only after it has decrypted them, which covers the
  // client's writing keys after each of the three updates.
  for (const char* line : {"client k\n", "client K\n", "client after own update\n"}) {
    EXPECT_TRUE(server_printed(*server, line)) << line << server->log();
  }
}

// ---- one strand, two coroutines ---------------------------------------------------------

constexpr int kLines = 300;

base::Task<void> write_lines(TlsTcpStream* stream, std::string* error) {
  for (int i = 0; i < kLines; ++i) {
    std::string line(static_cast<std::size_t>(i % 97) + 1, static_cast<char>('a' + i % 26));
    auto w = co_await write_text(*stream, line + "\n");
    if (!w) {
      *error = w.error().display();
      co_return;
    }
  }
}

// A read may end in the middle of a line, so the bytes are collected as they come and newlines are
// counted per chunk until all lines are in. A read of 0 bytes means that the stream ended first,
// and counts as an error.
base::Task<void> read_lines(TlsTcpStream* stream, std::string* got, std::string* error) {
  int lines = 0;
  std::uint8_t buf[1000];
  while (lines < kLines) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) {
      *error = n ? "early end" : n.error().display();
      co_return;
    }
    got->append(reinterpret_cast<const char*>(buf), *n);
    lines += static_cast<int>(std::count(buf, buf + *n, '\n'));
  }
}

TEST(TlsClientOpenssl, ReaderAndWriterCoroutinesOnOneStrandOverFourThreads) {
  auto server = start_server({"ec", {"-rev", "-tls1_3"}, false});
  ASSERT_TRUE(server);
  auto config = pinned_config(server->cert_der());
  boost::asio::io_context io;
  // Four threads run the context, and the strand keeps the reader and the writer from running at
  // the same moment. They share one stream without a lock, so both have to be spawned on it.
  auto strand = boost::asio::make_strand(io);
  // Kept outside the coroutines because start ends right after spawning the two that go on using
  // the stream.
  std::optional<TlsTcpStream> stream;
  std::string got, read_error, write_error, connect_error;
  // Atomic, so that the count does not depend on which thread runs the completion handler.
  std::atomic<int> finished{0};
  // An exception also counts as an end, so the run stops promptly; the comparison of the text then
  // shows what was lost.
  auto done = [&io, &finished](std::exception_ptr) {
    if (++finished == 2) io.stop();
  };
  auto start = [&]() -> base::Task<void> {
    auto s = co_await connect_tls(config, server->port());
    if (!s) {
      connect_error = s.error().display();
      io.stop();
      co_return;
    }
    stream.emplace(std::move(*s));
    boost::asio::co_spawn(strand, read_lines(&*stream, &got, &read_error), done);
    boost::asio::co_spawn(strand, write_lines(&*stream, &write_error), done);
  };
  boost::asio::co_spawn(strand, start(), boost::asio::detached);
  std::vector<std::thread> threads;
  // The limit ends the threads even if a coroutine hangs, and finished then stays below 2.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run_for(std::chrono::seconds(30)); });
  // The joins come before any check because the strings and the optional are written on these
  // threads.
  for (auto& t : threads) t.join();
  ASSERT_EQ(connect_error, "");
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(read_error, "");
  EXPECT_EQ(write_error, "");
  std::string expected;
  for (int i = 0; i < kLines; ++i) {
    expected += std::string(static_cast<std::size_t>(i % 97) + 1, static_cast<char>('a' + i % 26)) + "\n";
  }
  EXPECT_EQ(got, expected);
}

// ---- bulk through a small send buffer ----------------------------------------------------

// Lines of many lengths, each of one letter: a record lost, repeated or
// out of order shows in the lines the server sends back.
std::string bulk_lines(std::size_t total) {
  std::string out;
  for (std::size_t i = 0; out.size() < total; ++i) {
    // Lengths run from 1 to 9000: i = 1 gives 1238, and i = 8 gives 9896 % 9000 + 1 = 897. The
    // last line is written out whole, so the result may be somewhat longer than `total`.
    out += std::string((i * 1237) % 9000 + 1, static_cast<char>('a' + i % 26)) + "\n";
  }
  return out;
}

base::Task<void> write_bulk(TlsTcpStream* stream, const std::string* text, std::string* error) {
  // Large writes, so that records queue up and leave in gathered writes
  // that the small buffer takes only in part.
  std::span<const std::uint8_t> rest = base::as_bytes(*text);
  while (!rest.empty()) {
    std::size_t n = std::min<std::size_t>(rest.size(), 300000);
    // Two spans make the write a gathered one. An odd size puts the extra byte in the second half:
    // 5 splits into 2 and 3.
    base::ByteView halves[] = {rest.first(n / 2), rest.subspan(n / 2, n - n / 2)};
    auto w = co_await stream->write_vectored(halves);
    // The write is expected to take everything it is given, so a smaller count is reported as an
    // error and not retried with the remainder.
    if (!w || *w != n) {
      *error = w ? "short write" : w.error().display();
      co_return;
    }
    rest = rest.subspan(n);
  }
}

base::Task<void> read_bulk(TlsTcpStream* stream, std::size_t want, std::string* got, std::string* error) {
  std::vector<std::uint8_t> buf(64 * 1024);
  // Counts bytes and not lines, as the length of the echo is known: reversing keeps it the same.
  while (got->size() < want) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) {
      *error = n ? "early end" : n.error().display();
      co_return;
    }
    got->append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(TlsClientOpenssl, MegabytesBothWaysThroughASmallSendBufferArriveWholeAndInOrder) {
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    auto server = start_server({"ec", {"-rev", "-tls1_3", "-ciphersuites", suite}, false});
    ASSERT_TRUE(server);
    auto config = pinned_config(server->cert_der());
    // 3 << 20 is 3145728 bytes, the least the text will hold. It is declared ahead of the context
    // because the writer keeps a pointer to it.
    const std::string text = bulk_lines(3 << 20);
    std::string got, read_error, write_error, connect_error;
    boost::asio::io_context io;
    std::optional<TlsTcpStream> stream;
    // A plain int is enough here, since a single thread runs this context.
    int finished = 0;
    auto done = [&io, &finished](std::exception_ptr) {
      if (++finished == 2) io.stop();
    };
    auto start = [&]() -> base::Task<void> {
      auto s = co_await connect_tls(config, server->port());
      if (!s) {
        connect_error = s.error().display();
        io.stop();
        co_return;
      }
      stream.emplace(std::move(*s));
      boost::system::error_code ec;
      // A small buffer makes the socket accept only part of a large write, so the stream has to
      // keep the remainder and go on later. The error code is ignored because a refusal would only
      // make the test milder.
      stream->transport().socket().set_option(boost::asio::socket_base::send_buffer_size(4096), ec);
      // The reader has to run beside the writer. The server echoes while it reads, and if nobody
      // took the echo the buffers on both sides would fill and the writing would stall.
      boost::asio::co_spawn(io, read_bulk(&*stream, text.size(), &got, &read_error), done);
      boost::asio::co_spawn(io, write_bulk(&*stream, &text, &write_error), done);
    };
    boost::asio::co_spawn(io, start(), boost::asio::detached);
    io.run_for(std::chrono::seconds(60));
    ASSERT_EQ(connect_error, "");
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(read_error, "");
    EXPECT_EQ(write_error, "");
    // Every line is one letter, so reversed it reads the same.
    EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes back";
  }
}

}  // namespace
}  // namespace zelmio::tests
