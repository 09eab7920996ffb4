// Shadowsocks UDP through the outbound datagram layer against the
// independent loopback server (tests/fixtures/ss_server.py): every method
// family and every AEAD-2022 method, identity headers, packet ids, payload
// counting, and the server's broken answers (forged, replayed, stale, of the
// wrong type or for another session).

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/common/time_limit.h"
#include "core/context/context.h"
#include "core/outbound/datagram.h"
#include "tests/shadowsocks/ss_fixture.h"
#include "tests/support/block_on.h"
#include "tests/support/engine_context.h"

namespace zelmio::tests {
namespace {

using namespace std::chrono_literals;
using core::common::Address;
using core::common::SocketAddrV4;
namespace ss = core::outbound::shadowsocks;
namespace ob = core::outbound;

// Builds a repeatable key: byte i is seed + i, cut to eight bits, then base64. Seed 37 with length
// 16 gives the bytes 37 to 52. Another seed gives another key, which the identity test needs to
// tell its two keys apart.
std::string b64_key(std::size_t len, std::uint8_t seed = 37) {
  base::Bytes k(len);
  for (std::size_t i = 0; i < len; ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return base::base64_encode(k);
}

// AEAD-2022 methods take a base64 key of the cipher's exact key length as password, 16 bytes for
// aes-128 and 32 for the others used here, while the older methods accept free text. The aes-128
// name has to be tested before the prefix, which it matches too.
std::string password_for(const std::string& method) {
  if (method == "2022-blake3-aes-128-gcm") return b64_key(16);
  if (method.starts_with("2022-")) return b64_key(32);
  return "line password";
}

struct Line {
  std::unique_ptr<SsFixture> server;
  ss::ShadowsocksServerConfig config;
};

// password: the line's; server_password: the fixture's, when it differs
// (the user key alone, beside its identity keys).
std::optional<Line> start_line(const std::string& method, std::vector<std::string> extra, std::string password,
                               std::string* why, std::string server_password = {}) {
  std::vector<std::string> args{"--method", method, "--password",
                                server_password.empty() ? password : server_password};
  args.insert(args.end(), extra.begin(), extra.end());
  auto server = SsFixture::start(args, why);
  if (!server) return std::nullopt;
  // The port is known only once the fixture runs, so the server starts before the configuration is
  // built. The client gets the full password here, even where the server was given another one.
  auto c = ss::ss_server_config_new(SocketAddrV4{{127, 0, 0, 1}, server->port()}, password,
                                    *ss::ss_method_from_name(method));
  if (!c) {
    *why = c.error();
    return std::nullopt;
  }
  return Line{std::move(server), std::move(*c)};
}

// replies[i] and sources[i] belong to payload i, since the exchange stops at the first one that
// fails. A failed open or send fills error as well; fewer replies than payloads with no error
// means the wait ran out.
struct Exchange {
  std::vector<base::Bytes> replies;
  std::vector<Address> sources;
  std::optional<base::IoError> error;  // of the receive that ended the exchange
};

// Opens the path, then sends each payload and waits (up to `wait`) for one
// reply to it.
Exchange exchange(const base::Executor& ex, std::shared_ptr<const core::engine::AppContext> ctx,
                  ss::ShadowsocksServerConfig config, Address target, std::vector<base::Bytes> payloads,
                  std::chrono::milliseconds wait = 5s) {
  return testing::block_on(ex, [](std::shared_ptr<const core::engine::AppContext> ctx,
                                  ss::ShadowsocksServerConfig config, Address target,
                                  std::vector<base::Bytes> payloads, std::chrono::milliseconds wait)
                                   -> base::Task<Exchange> {
    Exchange out;
    auto opened = co_await ob::open_outbound_datagram(ob::OutboundSettings(std::move(config)), ctx);
    if (!opened) {
      out.error = opened.error();
      co_return out;
    }
    // Traffic is counted into the caller's context, which is how the tests can read the totals
    // after this coroutine has ended.
    ob::MonSocket mon{std::move(*opened), ctx->counters};
    base::Bytes buf;
    for (const auto& p : payloads) {
      auto sent = co_await ob::outbound_datagram_send(mon, target, p);
      if (!sent) {
        out.error = sent.error();
        co_return out;
      }
      // The result has two layers: the outer one is empty when the time limit hits, the inner one
      // holds the receive's own error.
      auto got = co_await core::common::within(wait, ob::outbound_datagram_recv(mon, buf));
      // Ends the whole exchange, so later payloads are not sent and a silent server costs one
      // wait, not one per payload.
      if (!got) co_return out;  // nothing delivered in time
      if (!*got) {
        out.error = got->error();
        co_return out;
      }
      // buf is reused by the next receive, so the reply is copied out, cut to the reported length.
      // An empty datagram still adds an empty entry.
      out.replies.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*got)->len));
      out.sources.push_back((*got)->source);
    }
    co_return out;
  }(std::move(ctx), std::move(config), std::move(target), std::move(payloads), wait), 60s);
}

class ShadowsocksUdp : public ::testing::Test {
 protected:
  // Declared before ex, which is taken from it: members are initialised in this order and
  // destroyed in reverse.
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
};

TEST_F(ShadowsocksUdp, EveryFamilyReachesTheEchoAndCountsPayloadOnly) {
  const char* methods[] = {"none", "table", "rc4-md5", "aes-256-cfb", "chacha20-ietf", "aes-128-gcm",
                           "aes-256-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm",
                           "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                           "2022-blake3-chacha8-poly1305"};
  // The sizes add up to 1200 + 0 + 2 = 1202, the total expected of both counters below. The empty
  // payload checks that a zero-length datagram comes back as a reply of its own.
  const std::vector<base::Bytes> payloads = {base::Bytes(1200, 0x5a), base::Bytes{}, base::Bytes{'h', 'i'}};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    std::string why;
    auto line = start_line(method, {}, password_for(method), &why);
    ASSERT_TRUE(line) << why;
    auto ctx = testing::engine_context(1);
    Address echo = SocketAddrV4{{127, 0, 0, 1}, line->server->udp_echo_port()};
    auto got = exchange(ex, ctx, line->config, echo, payloads);
    // Checked before the count, so that a real error shows its text; a timeout leaves error unset
    // and shows up as a missing reply in the next check.
    ASSERT_FALSE(got.error) << got.error->display() << "\n" << line->server->transcript();
    ASSERT_EQ(got.replies.size(), payloads.size()) << line->server->transcript();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(got.replies[i], payloads[i]);
      EXPECT_EQ(got.sources[i], echo);
    }
    // Any header, address or tag counted along with the payloads would push the totals past 1202.
    EXPECT_EQ(ctx->counters->load_tx(), 1202u);
    EXPECT_EQ(ctx->counters->load_rx(), 1202u);
    // AEAD-2022 packets count from 2 within the session.
    auto first = line->server->wait_line("UDP ");
    ASSERT_TRUE(first);
    bool is2022 = std::string_view(method).starts_with("2022-");
    EXPECT_TRUE(first->ends_with(is2022 ? " 2" : " -")) << *first;
    if (is2022) {
      auto second = line->server->wait_line("UDP ");
      ASSERT_TRUE(second);
      EXPECT_TRUE(second->ends_with(" 3")) << *second;
    }
  }
}

TEST_F(ShadowsocksUdp, IdentityHeadersNameTheUser) {
  auto ipsk = b64_key(16, 1);
  auto user = b64_key(16, 90);
  std::string why;
  // The client's password joins identity key and user key with a colon; the server gets the user
  // key as its password and the identity key through its own switch.
  auto line = start_line("2022-blake3-aes-128-gcm", {"--identity-keys", ipsk}, ipsk + ":" + user, &why, user);
  ASSERT_TRUE(line) << why;
  ASSERT_EQ(line->config.identity_keys->size(), 1u);
  auto ctx = testing::engine_context(1);
  Address echo = SocketAddrV4{{127, 0, 0, 1}, line->server->udp_echo_port()};
  auto got = exchange(ex, ctx, line->config, echo, {base::Bytes{1, 2, 3}});
  ASSERT_FALSE(got.error) << got.error->display() << "\n" << line->server->transcript();
  ASSERT_EQ(got.replies.size(), 1u) << line->server->transcript();
  EXPECT_EQ(got.replies[0], (base::Bytes{1, 2, 3}));
}

TEST_F(ShadowsocksUdp, BrokenServerPackets) {
  const auto method = std::string("2022-blake3-chacha20-poly1305");
  struct Case {
    std::vector<std::string> fault;
    std::string error;  // empty: the bad packet is dropped and the wait goes on
    std::size_t replies;
  } cases[] = {
      {{"--udp-fault", "bad-tag"}, "shadowsocks udp recv err:decrypt payload error", 0},
      {{"--udp-fault", "bad-type"}, "shadowsocks udp recv err:invalid socket type, expecting 0x1, but found 0x0", 0},
      {{"--skew", "-45"}, "shadowsocks udp recv err:invalid timestamp", 0},
      // The second copy of every reply is dropped: each send still gets its
      // own reply.
      {{"--udp-fault", "replay"}, "", 3},
      // Replies to another client session never arrive.
      {{"--udp-fault", "wrong-session"}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.back());
    std::string why;
    auto line = start_line(method, c.fault, password_for(method), &why);
    ASSERT_TRUE(line) << why;
    auto ctx = testing::engine_context(1);
    Address echo = SocketAddrV4{{127, 0, 0, 1}, line->server->udp_echo_port()};
    // The short wait matters for the wrong-session row, which is expected to end by timeout: after
    // 700ms the exchange gives up on 'a' and does not send 'b' or 'c'.
    auto got = exchange(ex, ctx, line->config, echo, {base::Bytes{'a'}, base::Bytes{'b'}, base::Bytes{'c'}}, 700ms);
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << got.error->display();
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_TRUE(got.error->display().starts_with(c.error)) << got.error->display();
    }
    ASSERT_EQ(got.replies.size(), c.replies);
    // Payload i is the single byte 'a' + i. Were a replayed copy let through, the receive after
    // sending 'b' would return the second 'a' and index 1 would differ.
    for (std::size_t i = 0; i < got.replies.size(); ++i) EXPECT_EQ(got.replies[i], (base::Bytes{std::uint8_t('a' + i)}));
    // Each reply is one byte, so the received total equals the number of replies; rejected and
    // duplicate packets must add nothing.
    EXPECT_EQ(ctx->counters->load_rx(), c.replies);
  }
}

// No server is started: the refusal has to come from opening the path, before anything would need
// to answer on port 1.
TEST_F(ShadowsocksUdp, AnyTlsLinesCarryNoUdp) {
  auto ctx = testing::engine_context(1);
  ob::AnyTlsSettings a{"c", base::SecretString("pw"), "sni", std::nullopt, SocketAddrV4{{127, 0, 0, 1}, 1}};
  auto r = testing::block_on(ex, ob::open_outbound_datagram(ob::OutboundSettings(std::move(a)), ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "anytls udp not support");
}

}  // namespace
}  // namespace zelmio::tests
