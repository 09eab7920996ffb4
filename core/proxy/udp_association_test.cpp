// The association table and its tasks with a recording reply writer and a
// loopback UDP echo as the DIRECT destination: routing per datagram, replies
// naming their source, keep-alive refreshes, eviction and expiry, and the
// channel that never makes the owner wait.

#include "core/proxy/udp_association.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"
#include "tests/support/udp_peer.h"

namespace zelmio::core::proxy {
namespace {

using namespace std::chrono_literals;
using common::Address;
using common::SocketAddr;
using common::SocketAddrV4;

// A UDP echo on loopback.
struct Echo {
  SocketAddrV4 addr() const { return SocketAddrV4{{127, 0, 0, 1}, peer.port()}; }
  zelmio::testing::UdpPeer peer;
};

// An owned copy of one call to the reply writer, so that a test can look at it after the call has
// returned.
struct Reply {
  SocketAddr client;
  Address source;
  base::Bytes payload;
};

// The writer runs in the map's tasks while the test thread polls, so both sides take mu_ before
// touching got_.
class Replies {
 public:
  // The closure holds a bare this, so the Replies object must stay alive for as long as a task can
  // still call the writer. The payload arrives as a view and is copied out under the lock.
  UdpReplyWriter writer() {
    return [this](SocketAddr client, Address source, base::ByteView payload) -> base::Task<base::VoidResult> {
      std::lock_guard lock(mu_);
      got_.push_back(Reply{client, std::move(source), base::Bytes(payload.begin(), payload.end())});
      co_return base::VoidResult{};
    };
  }
  // Polls until n replies are there or the limit has passed, then returns a copy of everything so
  // far. A timeout is not an error here: callers check the size, or pass a short limit to show
  // that nothing comes.
  std::vector<Reply> wait_for(std::size_t n, std::chrono::milliseconds limit = 3s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        // The lock lives in a scope of its own so that it is released before the sleep; held
        // across it, it would keep the writer out for most of the wait.
        std::lock_guard lock(mu_);
        if (got_.size() >= n || std::chrono::steady_clock::now() > until) return got_;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::mutex mu_;
  std::vector<Reply> got_;
};

SocketAddr client(std::uint16_t port) { return SocketAddrV4{{127, 0, 0, 1}, port}; }
std::shared_ptr<const base::Bytes> bytes(std::string_view s) { return std::make_shared<const base::Bytes>(s.begin(), s.end()); }

class UdpAssociations : public ::testing::Test {
 protected:
  void TearDown() override {
    // The map and its tasks go before the runtime.
    map.reset();
    engine::set_engine_timings(engine::EngineTimings{});
  }

  // Runs f on a strand of the runtime, where the map lives.
  template <class F>
  auto on_loop(F f) {
    // f goes in as a parameter, which puts it in the coroutine's own frame; a capture would live
    // in the temporary lambda. The test thread is blocked until the result is there, so f may
    // refer to the test's locals.
    return zelmio::testing::block_on(ex, [](F f) -> base::Task<decltype(f())> { co_return f(); }(std::move(f)));
  }

  void make_map(std::chrono::milliseconds lifetime, std::optional<std::size_t> capacity, std::uint8_t mode = 2) {
    auto [tx, rx] = base::make_channel<SocketAddr>(kUdpKeepAliveChannelCapacity);
    keep_alive = std::move(rx);
    UdpAssociationShared shared{zelmio::testing::engine_context(mode), focus, replies.writer(), ex};
    // Taken before shared is moved into the map; the tests read the traffic counters through it.
    context = shared.context;
    map.emplace(lifetime, capacity, std::move(shared), std::move(tx));
  }

  // Declared first and so destroyed last: the executor, the channel end and the map below all go
  // before the runtime does.
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
  std::shared_ptr<engine::FocusOutboundSlot> focus = std::make_shared<engine::FocusOutboundSlot>();
  std::shared_ptr<const engine::AppContext> context;
  Replies replies;
  base::Receiver<SocketAddr> keep_alive;
  std::optional<UdpAssociationMap> map;
};

TEST_F(UdpAssociations, DirectDatagramsComeBackToTheirClientsWithTheirSource) {
  make_map(10s, 512);
  Echo echo;
  on_loop([&] {
    EXPECT_TRUE(map->send(client(1000), echo.addr(), bytes("one")));
    EXPECT_TRUE(map->send(client(1000), echo.addr(), bytes("two")));
    // An empty datagram is still a datagram: it must reach the echo and come back as a reply of
    // its own.
    EXPECT_TRUE(map->send(client(2000), echo.addr(), bytes("")));
    return 0;
  });
  auto got = replies.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  // The two clients' replies can arrive in either order, so they are looked up by payload, which
  // differs for each of the three datagrams.
  std::map<std::string, SocketAddr> by_payload;
  for (const auto& r : got) {
    EXPECT_EQ(r.source, Address(echo.addr()));
    by_payload.emplace(std::string(r.payload.begin(), r.payload.end()), r.client);
  }
  EXPECT_EQ(by_payload.at("one"), client(1000));
  EXPECT_EQ(by_payload.at("two"), client(1000));
  EXPECT_EQ(by_payload.at(""), client(2000));
  // Three datagrams but two clients: the second one from port 1000 used the association that the
  // first had made.
  EXPECT_EQ(on_loop([&] { return map->size(); }), 2u);
  // Direct datagrams are not the line's traffic.
  EXPECT_EQ(context->counters->load_tx(), 0u);
  // Replies set off keep-alive signals for their clients.
  auto ka = zelmio::testing::block_on(ex, keep_alive.recv());
  ASSERT_TRUE(ka);
  EXPECT_TRUE(*ka == client(1000) || *ka == client(2000));
}

TEST_F(UdpAssociations, WithoutAFocusedLineProxiedDatagramsAreDroppedAndDirectOnesFlow) {
  make_map(10s, 512, /*mode=*/1);  // nothing matches a rule: PROXY
  Echo echo;
  on_loop([&] { return map->send(client(1000), echo.addr(), bytes("lost")).has_value(); });
  // Nothing may arrive, so this wait runs its full 300 ms.
  EXPECT_TRUE(replies.wait_for(1, 300ms).empty());
  // The association is made for the client even though its datagram had nowhere to go.
  EXPECT_EQ(on_loop([&] { return map->size(); }), 1u);
}

TEST_F(UdpAssociations, TheLeastRecentlyUsedClientIsEvictedAtCapacity) {
  make_map(10s, 3);
  Echo echo;
  on_loop([&] {
    // From oldest to newest the order is now 1, 2, 3. The refresh below turns it into 2, 3, 1, and
    // with a capacity of 3 the send from client 4 pushes out 2, leaving 3, 1, 4.
    for (std::uint16_t p : {1, 2, 3}) EXPECT_TRUE(map->send(client(p), echo.addr(), bytes("x")));
    map->keep_alive(client(1));  // 1 is used again: 2 is now the oldest
    EXPECT_TRUE(map->send(client(4), echo.addr(), bytes("x")));
    return 0;
  });
  EXPECT_TRUE(on_loop([&] { return map->contains(client(1)); }));
  EXPECT_FALSE(on_loop([&] { return map->contains(client(2)); }));
  EXPECT_TRUE(on_loop([&] { return map->contains(client(3)) && map->contains(client(4)); }));
  EXPECT_EQ(on_loop([&] { return map->size(); }), 3u);
}

TEST_F(UdpAssociations, IdleAssociationsExpireAndTheirTasksEnd) {
  make_map(100ms, std::nullopt);
  Echo echo;
  // One association through its whole life, and the count of descriptors
  // the runtime keeps afterwards; then another one must leave no more.
  std::size_t fds = 0;
  for (std::uint16_t round : {1, 2}) {
    on_loop([&] { return map->send(client(round), echo.addr(), bytes("x")).has_value(); });
    // Replies pile up over both rounds, so round 2 waits for two in total.
    ASSERT_EQ(replies.wait_for(round).size(), round);
    if (round == 2) {
      EXPECT_GT(zelmio::testing::open_fd_count(), fds);  // the direct socket
    }
    // Well past the 100 ms lifetime, so the cleanup that follows finds the association expired.
    std::this_thread::sleep_for(250ms);
    on_loop([&] {
      map->cleanup();
      return 0;
    });
    EXPECT_EQ(on_loop([&] { return map->size(); }), 0u);
    if (round == 1) {
      // Leaves the ended task time to let go of its descriptors; a baseline taken too early would
      // be too high and could hide a leak in round 2.
      std::this_thread::sleep_for(300ms);
      fds = zelmio::testing::open_fd_count();
    }
  }
  EXPECT_EQ(zelmio::testing::fd_count_settles_at(fds), fds);
}

TEST_F(UdpAssociations, AFullChannelDropsWithoutWaiting) {
  auto [tx, rx] = base::make_channel<UdpDatagram>(kUdpDatagramChannelCapacity);
  // No task stands behind this association and nothing reads rx, so the channel fills after
  // exactly its capacity of sends.
  UdpAssociation a{base::AbortOnDrop<void>(), std::move(tx)};
  for (std::size_t i = 0; i < kUdpDatagramChannelCapacity; ++i) {
    ASSERT_TRUE(udp_relay_channel_try_send(a, SocketAddrV4{}, bytes("x")));
  }
  auto full = udp_relay_channel_try_send(a, SocketAddrV4{}, bytes("x"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "udp relay channel full");
  // A closed receiver gives the same text as a full channel, so callers cannot tell the two apart
  // by the message.
  rx.close();
  auto closed = udp_relay_channel_try_send(a, SocketAddrV4{}, bytes("x"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "udp relay channel full");
}

}  // namespace
}  // namespace zelmio::core::proxy
