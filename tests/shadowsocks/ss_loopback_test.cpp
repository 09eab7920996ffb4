// The Shadowsocks client stream, alone and over the HTTP obfuscation, against
// an independent loopback server (tests/fixtures/ss_server.py) that relays to
// its own echo server: bytes both ways for every method family and every
// AEAD-2022 method, and the errors of a server that breaks the protocol on
// purpose. After an error the stream is dropped and the server must see the
// connection end.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_error.h"
#include "core/common/stream.h"
#include "core/outbound/obfs/http.h"
#include "core/outbound/shadowsocks/config.h"
#include "core/outbound/shadowsocks/tcprelay/client_stream.h"
#include "tests/shadowsocks/ss_fixture.h"

namespace zelmio::tests {
namespace {

namespace asio = boost::asio;
using core::common::Address;
using core::common::AnyStream;
using core::outbound::shadowsocks::ShadowsocksServerConfig;
namespace ss = core::outbound::shadowsocks;
namespace tcprelay = core::outbound::shadowsocks::tcprelay;

constexpr auto kDeadline = std::chrono::seconds(60);

std::string b64_key(std::size_t len, std::uint8_t seed) {
  base::Bytes k(len);
  for (std::size_t i = 0; i < len; ++i) k[i] = static_cast<std::uint8_t>(seed * 37 + i);
  return base::base64_encode(k);
}

base::Bytes pattern(std::size_t n, std::uint8_t seed) {
  base::Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

// A line as both sides see it: the client's password (identity keys first
// for the multi-user methods) and the server's arguments.
struct Line {
  std::string method;
  std::string client_password;
  std::vector<std::string> server_args;
};

Line line_for(const std::string& method, int identity_keys = 0) {
  bool is2022 = method.starts_with("2022-");
  std::size_t key_len = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
  std::string user = is2022 ? b64_key(key_len, 1) : "line password";
  Line line{method, {}, {"--method", method, "--password", user}};
  if (identity_keys > 0) {
    line.server_args.push_back("--identity-keys");
    for (int i = 0; i < identity_keys; ++i) {
      auto ik = b64_key(key_len, static_cast<std::uint8_t>(10 + i));
      line.client_password += ik + ":";
      line.server_args.push_back(ik);
    }
    // A second user the server knows, so that finding the user matters.
    line.server_args.insert(line.server_args.end(), {"--extra-user", b64_key(key_len, 2)});
  }
  line.client_password += user;
  return line;
}

struct Obfs {
  std::string host = "cdn.loopback.test";
  std::string path = "/ws/chat";
};

// Connects to the server and stacks the streams the way the connect
// dispatcher does: TCP, then the obfuscation when the line asks for it, then
// Shadowsocks.
base::Task<base::Result<AnyStream>> open_line(std::uint16_t port, const ShadowsocksServerConfig& config,
                                              Address target, std::optional<Obfs> obfs) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::io_error(ec));
  core::common::TcpTransport tcp(std::move(socket));
  if (obfs) {
    auto wrapped = core::outbound::obfs::obfs_http_stream_new(std::move(tcp), obfs->host, obfs->path);
    if (!wrapped) co_return std::unexpected(wrapped.error());
    auto stream = tcprelay::ss_crypto_stream_new(std::move(*wrapped), config, std::move(target));
    if (!stream) co_return std::unexpected(stream.error());
    co_return AnyStream(std::move(*stream));
  }
  auto stream = tcprelay::ss_crypto_stream_new(std::move(tcp), config, std::move(target));
  if (!stream) co_return std::unexpected(stream.error());
  co_return AnyStream(std::move(*stream));
}

// Reads until the end of the stream or an error.
base::Task<base::Result<base::Bytes>> read_to_end(AnyStream& s) {
  base::Bytes out;
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Runs one coroutine on a private io_context; fails the test when it does
// not finish by the deadline.
template <class T>
std::optional<T> run_bounded(base::Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (!e) out.emplace(std::move(v));
  });
  io.run_for(kDeadline);
  EXPECT_TRUE(out.has_value()) << "did not finish in time";
  return out;
}

class LoopbackLine {
 public:
  explicit LoopbackLine(const Line& line, std::vector<std::string> extra = {}) {
    auto args = line.server_args;
    args.insert(args.end(), extra.begin(), extra.end());
    std::string why;
    fixture_ = SsFixture::start(args, &why);
    EXPECT_TRUE(fixture_) << why;
    if (!fixture_) return;
    auto c = ss::ss_server_config_new(core::common::SocketAddrV4{{127, 0, 0, 1}, fixture_->port()},
                                      line.client_password, *ss::ss_method_from_name(line.method));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    if (c) config_ = std::move(*c);
  }
  bool ok() const { return fixture_ && config_; }
  SsFixture& fixture() { return *fixture_; }
  const ShadowsocksServerConfig& config() const { return *config_; }
  Address echo() const { return core::common::SocketAddrV4{{127, 0, 0, 1}, fixture_->echo_port()}; }

 private:
  std::unique_ptr<SsFixture> fixture_;
  std::optional<ShadowsocksServerConfig> config_;
};

// Sends a small first write, a large one and a last byte, half-closes, and
// reads the echo to its end.
base::Task<base::Result<base::Bytes>> echo_exchange(AnyStream& s, const base::Bytes& big) {
  if (auto ok = co_await base::write_all(s, base::as_bytes("hello")); !ok) co_return std::unexpected(ok.error());
  if (auto ok = co_await base::write_all(s, big); !ok) co_return std::unexpected(ok.error());
  if (auto ok = co_await base::write_all(s, base::as_bytes("!")); !ok) co_return std::unexpected(ok.error());
  if (auto ok = co_await s.shutdown_write(); !ok) co_return std::unexpected(ok.error());
  co_return co_await read_to_end(s);
}

// The whole echo exchange over a fresh connection, bounded in time.
std::optional<base::Result<base::Bytes>> echo_through(LoopbackLine& line, const base::Bytes& data,
                                                      std::optional<Address> target = std::nullopt,
                                                      std::optional<Obfs> obfs = std::nullopt) {
  return run_bounded([](LoopbackLine& line, Address target, std::optional<Obfs> obfs,
                        const base::Bytes& data) -> base::Task<base::Result<base::Bytes>> {
    auto s = co_await open_line(line.fixture().port(), line.config(), std::move(target), std::move(obfs));
    if (!s) co_return std::unexpected(s.error());
    co_return co_await echo_exchange(*s, data);
    // The stream is dropped here, whatever the outcome.
  }(line, target.value_or(line.echo()), std::move(obfs), data));
}

// One request without half-closing, then the answer to its end: for servers
// that may close before the client has written everything.
std::optional<base::Result<base::Bytes>> request_then_read(LoopbackLine& line) {
  return run_bounded([](LoopbackLine& line) -> base::Task<base::Result<base::Bytes>> {
    auto s = co_await open_line(line.fixture().port(), line.config(), line.echo(), std::nullopt);
    if (!s) co_return std::unexpected(s.error());
    if (auto ok = co_await base::write_all(*s, base::as_bytes("request")); !ok) {
      co_return std::unexpected(ok.error());
    }
    co_return co_await read_to_end(*s);
  }(line));
}

struct EchoCase {
  std::string method;
  int identity_keys = 0;
  bool obfs = false;
  bool domain_target = false;
};

std::string case_name(const ::testing::TestParamInfo<EchoCase>& info) {
  std::string n = info.param.method;
  for (auto& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  if (info.param.identity_keys) n += "_ipsk" + std::to_string(info.param.identity_keys);
  if (info.param.obfs) n += "_obfs";
  if (info.param.domain_target) n += "_domain";
  return n;
}

class ShadowsocksEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(ShadowsocksEcho, BytesComeBackWholeAndInOrder) {
  const auto& c = GetParam();
  std::vector<std::string> extra;
  if (c.obfs) extra.push_back("--obfs");
  LoopbackLine line(line_for(c.method, c.identity_keys), extra);
  ASSERT_TRUE(line.ok());
  // Enough to cross several chunks of every family; less for the server's
  // own ChaCha8, which is slow in Python.
  auto big = pattern(c.method.find("chacha8") != std::string::npos ? 20000 : 70000, 3);
  Address target = c.domain_target ? Address(core::common::DomainName{"localhost", line.fixture().echo_port()})
                                   : line.echo();
  std::optional<Obfs> obfs;
  if (c.obfs) obfs = Obfs{};

  auto got = echo_through(line, big, target, obfs);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << (*got).error().display() << "\n" << line.fixture().transcript();

  base::Bytes expected = base::to_bytes("hello");
  expected.insert(expected.end(), big.begin(), big.end());
  expected.push_back('!');
  EXPECT_EQ(**got, expected);

  auto request = line.fixture().wait_line("REQUEST ");
  ASSERT_TRUE(request) << line.fixture().transcript();
  EXPECT_TRUE(request->ends_with(" " + target.to_string())) << *request;
  if (c.obfs) {
    auto head = line.fixture().wait_line("OBFS ");
    ASSERT_TRUE(head) << line.fixture().transcript();
    EXPECT_TRUE(head->starts_with("OBFS 1 /ws/chat cdn.loopback.test curl/7.")) << *head;
  }
  EXPECT_TRUE(line.fixture().wait_line("CLOSED ")) << line.fixture().transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ShadowsocksEcho,
    ::testing::Values(EchoCase{"none"}, EchoCase{"table"}, EchoCase{"rc4-md5"}, EchoCase{"aes-128-ctr"},
                      EchoCase{"aes-256-cfb"}, EchoCase{"aes-192-cfb8"}, EchoCase{"aes-256-ofb"},
                      EchoCase{"camellia-128-cfb"}, EchoCase{"chacha20-ietf"}, EchoCase{"aes-128-gcm"},
                      EchoCase{"aes-256-gcm"}, EchoCase{"chacha20-ietf-poly1305", 0, false, true},
                      EchoCase{"2022-blake3-aes-128-gcm"}, EchoCase{"2022-blake3-aes-128-gcm", 2},
                      EchoCase{"2022-blake3-aes-256-gcm"}, EchoCase{"2022-blake3-aes-256-gcm", 1},
                      EchoCase{"2022-blake3-chacha20-poly1305"}, EchoCase{"2022-blake3-chacha8-poly1305"},
                      // Behind the obfuscation head: one method of each family.
                      EchoCase{"none", 0, true}, EchoCase{"aes-128-ctr", 0, true},
                      EchoCase{"chacha20-ietf-poly1305", 0, true},
                      EchoCase{"2022-blake3-aes-256-gcm", 1, true, true},
                      EchoCase{"2022-blake3-chacha20-poly1305", 0, true}),
    case_name);

TEST(ShadowsocksRelay, OneReadAndOneWriteInFlightOnTheSameStream) {
  // More than the socket buffers hold: written without reading at the same
  // time, the echo would stall both sides.
  for (std::string method : {"aes-128-gcm", "2022-blake3-aes-256-gcm"}) {
    LoopbackLine line(line_for(method));
    ASSERT_TRUE(line.ok());
    auto data = pattern(3 << 20, 5);
    auto got = run_bounded([](LoopbackLine& line, const base::Bytes& data) -> base::Task<base::Result<base::Bytes>> {
      auto s = co_await open_line(line.fixture().port(), line.config(), line.echo(), std::nullopt);
      if (!s) co_return std::unexpected(s.error());
      std::optional<base::IoError> write_error;
      bool writer_done = false;
      auto writer = [](AnyStream& s, const base::Bytes& data, std::optional<base::IoError>& err,
                       bool& done) -> base::Task<void> {
        auto ok = co_await base::write_all(s, data);
        if (ok) ok = co_await s.shutdown_write();
        if (!ok) err = ok.error();
        done = true;
      };
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, writer(*s, data, write_error, writer_done), asio::detached);
      auto echoed = co_await read_to_end(*s);
      // The writer uses the stream: it must end before the stream goes.
      if (!writer_done) s->close();
      asio::steady_timer wait(ex);
      while (!writer_done) {
        wait.expires_after(std::chrono::milliseconds(5));
        co_await wait.async_wait(asio::use_awaitable);
      }
      if (write_error) co_return std::unexpected(*write_error);
      co_return echoed;
    }(line, data));
    ASSERT_TRUE(got.has_value()) << method;
    ASSERT_TRUE(got->has_value()) << method << ": " << got->error().display();
    EXPECT_TRUE(**got == data) << method << ": " << (*got)->size() << " bytes came back";
  }
}

// ---------------------------------------------------------------------------
// A server that breaks the protocol

struct FaultCase {
  const char* name;
  std::string method;
  std::vector<std::string> server_args;
  // Empty: the exchange succeeds. Otherwise the start of the error text the
  // read ends with.
  std::string error;
  base::IoErrorKind kind = base::IoErrorKind::Other;
  bool obfs = false;
};

class ShadowsocksFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ShadowsocksFault, GivesTheErrorAndTheConnectionCloses) {
  const auto& c = GetParam();
  LoopbackLine line(line_for(c.method), c.server_args);
  ASSERT_TRUE(line.ok());
  std::optional<Obfs> obfs;
  if (c.obfs) obfs = Obfs{};
  auto data = pattern(3000, 9);

  auto got = echo_through(line, data, std::nullopt, obfs);
  ASSERT_TRUE(got.has_value());
  if (c.error.empty()) {
    ASSERT_TRUE(got->has_value()) << got->error().display() << "\n" << line.fixture().transcript();
    EXPECT_EQ((*got)->size(), 3000u + 6);
  } else {
    ASSERT_FALSE(got->has_value()) << "the read should have failed\n" << line.fixture().transcript();
    EXPECT_EQ(got->error().kind(), c.kind);
    EXPECT_TRUE(got->error().display().starts_with(c.error)) << got->error().display();
  }
  EXPECT_TRUE(line.fixture().wait_line("CLOSED 1")) << line.fixture().transcript();
}

const std::string kSalt = "received TCP response header with unmatched salt";

INSTANTIATE_TEST_SUITE_P(
    Faults, ShadowsocksFault,
    ::testing::Values(
        FaultCase{"AeadForgedChunk", "aes-256-gcm", {"--fault", "bad-tag"}, "decrypt data failed"},
        FaultCase{"AeadTruncatedChunk", "aes-128-gcm", {"--fault", "truncate"}, "early eof",
                  base::IoErrorKind::UnexpectedEof},
        FaultCase{"AeadLengthTooLarge", "chacha20-ietf-poly1305", {"--fault", "big-length"},
                  "buffer size too large (0x4000), AEAD encryption protocol requires buffer to be smaller than "
                  "0x3FFF, the higher two bits must be set to zero"},
        FaultCase{"AeadZeroChunkSkipped", "aes-128-gcm", {"--fault", "zero-chunk"}, ""},
        FaultCase{"AeadForgedChunkBehindObfs", "aes-128-gcm", {"--fault", "bad-tag", "--obfs"}, "decrypt data failed",
                  base::IoErrorKind::Other, true},
        FaultCase{"Ss2022WrongSaltEcho", "2022-blake3-aes-128-gcm", {"--fault", "salt-echo"}, kSalt},
        // The client's clock reads at the same time as the server's or
        // later, so +30 always passes and -31 always fails; the exact
        // boundaries both ways are in the unit tests with a fixed clock.
        FaultCase{"Ss2022Skew30Passes", "2022-blake3-aes-256-gcm", {"--skew", "30"}, ""},
        FaultCase{"Ss2022SkewMinus31Fails", "2022-blake3-chacha20-poly1305", {"--skew", "-31"}, "invalid timestamp"},
        FaultCase{"Ss2022HeaderSplitAcrossSegments", "2022-blake3-aes-128-gcm", {"--fault", "split-header"}, ""},
        FaultCase{"Ss2022HeaderSplitBehindObfs", "2022-blake3-aes-256-gcm", {"--fault", "split-header", "--obfs"}, "",
                  base::IoErrorKind::Other, true},
        FaultCase{"Ss2022HeaderTooShort", "2022-blake3-aes-128-gcm", {"--fault", "short-header"},
                  "header too short, expecting 59 bytes, but found 58 bytes"},
        FaultCase{"Ss2022WrongStreamType", "2022-blake3-aes-256-gcm", {"--fault", "bad-type"},
                  "invalid stream type, expecting 0x1, but found 0x0"},
        FaultCase{"Ss2022ForgedChunk", "2022-blake3-chacha8-poly1305", {"--fault", "bad-tag"}, "decrypt data failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShadowsocksFault, Ss2022TimestampTextShowsBothTimesAndTheDifference) {
  LoopbackLine line(line_for("2022-blake3-aes-128-gcm"), {"--skew", "-100"});
  ASSERT_TRUE(line.ok());
  auto got = echo_through(line, base::to_bytes("x"));
  ASSERT_TRUE(got && !got->has_value());
  unsigned long long ts = 0, now = 0;
  long long diff = 0;
  ASSERT_EQ(std::sscanf(got->error().text().c_str(), "invalid timestamp %llu - now %llu = %lld", &ts, &now, &diff), 3)
      << got->error().text();
  EXPECT_EQ(static_cast<long long>(ts) - static_cast<long long>(now), diff);
  EXPECT_LE(diff, -100);
}

TEST(ShadowsocksFault, Ss2022CloseBeforeAnsweringIsTheEndNotAnError) {
  LoopbackLine line(line_for("2022-blake3-aes-256-gcm"), {"--fault", "close-before-answer"});
  ASSERT_TRUE(line.ok());
  auto got = request_then_read(line);
  ASSERT_TRUE(got && got->has_value()) << (got && !got->has_value() ? got->error().display() : "");
  EXPECT_TRUE((*got)->empty());
  EXPECT_TRUE(line.fixture().wait_line("REQUEST 1"));
}

TEST(ShadowsocksFault, Ss2022ReplayedResponseIsRefused) {
  // The server answers the second connection with the first one's recorded
  // response, which echoes the first connection's salt.
  LoopbackLine line(line_for("2022-blake3-aes-128-gcm"), {"--fault", "replay"});
  ASSERT_TRUE(line.ok());
  auto exchange = [&line]() { return echo_through(line, base::to_bytes("payload")); };
  auto first = exchange();
  ASSERT_TRUE(first && first->has_value()) << line.fixture().transcript();
  ASSERT_TRUE(line.fixture().wait_line("CLOSED 1"));
  auto second = exchange();
  ASSERT_TRUE(second && !second->has_value());
  EXPECT_EQ(second->error().text(), kSalt);
  EXPECT_TRUE(line.fixture().wait_line("CLOSED 2"));
}

TEST(ShadowsocksFault, WrongKeyIsRefusedByTheServerAndReadsAsTheEnd) {
  // The client has another user key than the server knows: the server cannot
  // open the request and closes without answering.
  auto line = line_for("2022-blake3-aes-128-gcm");
  line.client_password = b64_key(16, 77);
  LoopbackLine loop(line);
  ASSERT_TRUE(loop.ok());
  auto got = request_then_read(loop);
  ASSERT_TRUE(got.has_value());
  if (*got) {
    EXPECT_TRUE((*got)->empty());
  }
  EXPECT_TRUE(loop.fixture().wait_line("REJECT 1")) << loop.fixture().transcript();
}

TEST(ShadowsocksFault, UnknownIdentityKeyIsRefusedByTheServer) {
  auto line = line_for("2022-blake3-aes-256-gcm", 1);
  // Another first identity key than the server's.
  line.client_password = b64_key(32, 99) + line.client_password.substr(line.client_password.find(':'));
  LoopbackLine loop(line);
  ASSERT_TRUE(loop.ok());
  auto got = request_then_read(loop);
  ASSERT_TRUE(got.has_value());
  auto reject = loop.fixture().wait_line("REJECT 1");
  ASSERT_TRUE(reject) << loop.fixture().transcript();
  EXPECT_NE(reject->find("identity"), std::string::npos) << *reject;
}

}  // namespace
}  // namespace zelmio::tests
