// ShadowTLS lines through the connect dispatcher: the loopback relay of
// tests/fixtures/shadowtls_server.py passes the handshake to a real openssl
// s_server and the data to the Shadowsocks server of ss_server.py, whose
// echo server answers. The relay's switches give each failure its text.

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/settings.h"
#include "core/outbound/connect.h"
#include "core/outbound/line_tls.h"
#include "tests/shadowsocks/ss_fixture.h"
#include "tests/support/block_on.h"
#include "tests/support/engine_context.h"
#include "tests/support/temp_dir.h"

namespace zelmio::tests {
namespace {

using namespace std::chrono_literals;
using core::common::Address;
using core::common::SocketAddrV4;
namespace ss = core::outbound::shadowsocks;

constexpr std::string_view kMethod = "chacha20-ietf-poly1305";
constexpr std::string_view kSsPassword = "ss password";
constexpr std::string_view kStlsPassword = "stls secret";

// A linear congruential generator with a fixed seed, so each run sends the same bytes. The
// arithmetic wraps at 32 bits and the byte comes from bits 16 to 23, as the low bits repeat after
// short periods: the first x is 1873839200, which gives 176. Lost or swapped pieces then show up
// in the comparison.
base::Bytes pattern(std::size_t n) {
  base::Bytes b(n);
  std::uint32_t x = 99;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

class ShadowTlsLine : public ::testing::Test {
 protected:
  // One folder serves the whole suite, so the CA path named in the settings stays valid for each
  // relay started. The settings go in before a test can build a line.
  static void SetUpTestSuite() {
    pki_ = new testing::TempDir("zelmio-stls");
    // The relay makes its CA in the folder on its first start; the engine
    // reads the file when it builds its first line configuration.
    base::install_settings(*base::Settings::parse(R"({"line_extra_roots_file":")" +
                                                  (pki_->path() / "ca.pem").string() + "\"}"));
  }
  // Puts default settings back, so suites that run later in the same process do not look for roots
  // in the deleted folder.
  static void TearDownTestSuite() {
    delete pki_;
    base::install_settings(base::Settings{});
  }

  void SetUp() override {
    std::string why;
    ss_ = SsFixture::start({"--method", std::string(kMethod), "--password", std::string(kSsPassword)}, &why);
    ASSERT_TRUE(ss_) << why;
  }

  // Starts a relay in front of this test's Shadowsocks server. A failed start is only recorded
  // here, because ASSERT cannot be used in a function that returns a value; callers must check the
  // pointer before use.
  std::unique_ptr<SsFixture> relay(int version, std::string fault = "none", std::string tickets = "2") {
    std::string why;
    auto r = SsFixture::start_script(
        "shadowtls_server.py",
        {"--version", std::to_string(version), "--password", std::string(kStlsPassword), "--pki-dir",
         pki_->path().string(), "--name", "camo.test", "--ss-port", std::to_string(ss_->port()), "--fault", fault,
         "--tickets", tickets},
        &why);
    EXPECT_TRUE(r) << why;
    return r;
  }

  // The address is the relay's, while the Shadowsocks password is that of the server behind it.
  // Any version other than 2 selects v3.
  ss::ShadowsocksServerConfig line(const SsFixture& relay, int version, std::string_view password = kStlsPassword,
                                   std::string_view sni = "camo.test") {
    auto c = ss::ss_server_config_new(SocketAddrV4{{127, 0, 0, 1}, relay.port()}, std::string(kSsPassword),
                                      *ss::ss_method_from_name(kMethod));
    EXPECT_TRUE(c);
    // With the defaults and version 3 this gives stls;stls-password=stls
    // secret;stls-sni=camo.test;stls-mode=v3.
    c->plugin = "stls;stls-password=" + std::string(password) + ";stls-sni=" + std::string(sni) +
                ";stls-mode=" + (version == 2 ? "v2" : "v3");
    return std::move(*c);
  }

  // Connects through the line to the echo server, sends data, half-closes
  // and reads the echo to its end.
  base::Result<base::Bytes> echo(const ss::ShadowsocksServerConfig& config, const base::Bytes& data) {
    Address dest = SocketAddrV4{{127, 0, 0, 1}, ss_->echo_port()};
    return testing::block_on(ex, [](core::outbound::OutboundSettings settings, Address dest,
                                    const base::Bytes& data) -> base::Task<base::Result<base::Bytes>> {
      auto s = co_await core::outbound::connect_outbound(testing::engine_context(1), std::move(settings),
                                                          std::move(dest));
      if (!s) co_return std::unexpected(s.error());
      if (auto w = co_await base::write_all(*s, data); !w) co_return std::unexpected(w.error());
      // The read loop below ends well only at end of stream, so the write side is closed first to
      // let the echo finish; the read side stays open.
      if (auto w = co_await s->shutdown_write(); !w) co_return std::unexpected(w.error());
      base::Bytes out;
      std::array<std::uint8_t, 16384> buf;
      for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) co_return std::unexpected(n.error());
        // A zero read is a proper end and returns what has arrived. A cut connection must come as
        // an error from read_some instead, or the truncate cases would see a short echo as
        // success.
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }(config, dest, data), 60s);
  }

  static inline testing::TempDir* pki_ = nullptr;
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
  std::unique_ptr<SsFixture> ss_;
};

TEST_F(ShadowTlsLine, BothVersionsCarryDataBothWays) {
  // 204803 bytes is no multiple of the 16384-byte read buffer in echo and needs at least 13 reads,
  // so the data has to be joined correctly across many pieces.
  auto data = pattern(200 * 1024 + 3);
  for (int version : {3, 2}) {
    for (const char* tickets : {"2", "0"}) {
      SCOPED_TRACE(::testing::Message() << "v" << version << " tickets " << tickets);
      auto r = relay(version, "none", tickets);
      ASSERT_TRUE(r);
      auto config = line(*r, version);
      // Each round opens a new connection with the same configuration, so the second shows that
      // the relay and the line can be used again.
      for (int round = 0; round < 2; ++round) {
        auto got = echo(config, data);
        ASSERT_TRUE(got) << got.error().display() << "\n" << r->transcript();
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 200 KiB of bytes.
        EXPECT_TRUE(*got == data) << got->size();
        ASSERT_TRUE(r->wait_line("DATA ")) << r->transcript();
      }
      auto hello = r->wait_line("HELLO ");
      ASSERT_TRUE(hello);
      EXPECT_EQ(hello->substr(hello->size() - 2), "ok");
      auto camouflage = r->wait_line("CAMOUFLAGE ");
      ASSERT_TRUE(camouflage);
      EXPECT_EQ(*camouflage, "CAMOUFLAGE finished TLSv1.3");
    }
  }
}

TEST_F(ShadowTlsLine, FailuresGiveTheirTexts) {
  // Each row departs from a working line in one point: the relay's fault, the password or the
  // name. text is only a part of the expected message.
  struct Case {
    int version;
    std::string fault;
    std::string password;
    std::string sni;
    std::string text;
  };
  const std::string pw(kStlsPassword);
  std::vector<Case> cases = {
      {3, "plain", pw, "camo.test", "shadow tls  protocal innner err:V3 strict limit"},
      {3, "none", "other secret", "camo.test", "shadow tls  protocal innner err:V3 strict limit"},
      // Records masked under a wrong tag reach the TLS client as they came.
      {3, "tamper-handshake", pw, "camo.test", "shadow tls  protocal innner err:hand shake failed"},
      {3, "tamper-data", pw, "camo.test", "appdata verify failed"},
      {3, "truncate-data", pw, "camo.test", "unexpected eof"},
      {2, "truncate-data", pw, "camo.test", "unexpected eof"},
      {3, "close-mid-handshake", pw, "camo.test", "shadow tls  protocal innner err:hand shake failed"},
      {2, "close-mid-handshake", pw, "camo.test", "shadow tls  protocal innner err:v2 hand shake failed"},
      {3, "oversized-handshake", pw, "camo.test", "shadow tls  protocal innner err:hand shake failed"},
      // A certificate for another name is a failed handshake too.
      {3, "none", pw, "other.test", "shadow tls  protocal innner err:hand shake failed"},
      {2, "none", pw, "other.test", "shadow tls  protocal innner err:v2 hand shake failed"},
      {3, "none", pw, "bad name", "not support protocal:sni wrong!"},
  };
  auto data = pattern(64 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "v" << c.version << " " << c.fault << " " << c.sni);
    auto r = relay(c.version, c.fault);
    ASSERT_TRUE(r);
    auto got = echo(line(*r, c.version, c.password, c.sni), data);
    ASSERT_FALSE(got) << r->transcript();
    // A substring match still keeps the versions apart: "err:hand shake failed" does not occur in
    // "err:v2 hand shake failed".
    EXPECT_NE(got.error().display().find(c.text), std::string::npos) << got.error().display();
    if (c.sni == "bad name") {
      // The name must be refused before the relay hears anything, so silence is the pass. Passing
      // costs the full wait, which is why it is kept to 300ms.
      EXPECT_FALSE(r->wait_line("HELLO ", 300ms)) << "a byte was sent";
    }
  }
}

}  // namespace
}  // namespace zelmio::tests
