/*
 * Checks the text of the engine events and how the event output behaves with no client, with one
 * client and with a full channel. The channel tests play the session themselves: they put a sender
 * into ServiceShared and keep the receiver to look at what arrived.
 */
#include <gtest/gtest.h>

#include <future>

#include "base/runtime.h"
#include "tests/support/block_on.h"
#include "service/event_output.h"

namespace zelmio::service {
namespace {

namespace ev = core::engine::event;
using namespace std::chrono_literals;

// Fields go into the text unescaped, so tag "a|b" with delay 0 gives "Ping tag:a|b,delay:0|". The
// Flow rows pin the number types: id takes -1, rx the largest unsigned 64-bit value.
TEST(EventText, EveryVariant) {
  struct Case {
    core::engine::EngineEvent e;
    const char* text;
  } cases[] = {
      {ev::Connected{}, "Connected|"},
      {ev::Started{}, "Started|"},
      {ev::ChangeLine{"hk"}, "CHANGE_LINE_hk|"},
      {ev::Flow{7, 0, 1048576}, "Flow id:7,rx:0,tx:1048576|"},
      {ev::Flow{-1, 18446744073709551615ull, 1}, "Flow id:-1,rx:18446744073709551615,tx:1|"},
      {ev::Sync{12, -3, 0}, "Sync id:12,flow:-3,pflow:0|"},
      {ev::Ping{"s_5", -2}, "Ping tag:s_5,delay:-2|"},
      {ev::Ping{"a|b", 0}, "Ping tag:a|b,delay:0|"},
      {ev::Tracking{"dns", "x"}, "Tracking:{scope:\"dns\",value:\"x\"}|"},
      {ev::Terminal{}, "Terminal|"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text(c.e), c.text);
}

using ::zelmio::testing::block_on;

TEST(PipeEventOutput, DropsWithoutClientAndQueuesInOrderWithOne) {
  auto rt = std::move(*base::Runtime::create());
  auto texts = block_on(*rt, []() -> base::Task<std::vector<std::string>> {
    auto shared = std::make_shared<ServiceShared>();
    PipeEventOutput out(shared);
    co_await out.send_event(ev::Started{});  // nobody connected: gone at once
    auto [tx, rx] = base::make_channel<SessionItem>(kSessionChannelCapacity);
    shared->sender = tx;
    // From here events go through the copy in shared.
    tx.reset();
    co_await out.send_event(ev::Flow{1, 2, 3});
    co_await out.send_event(ev::Terminal{});
    std::vector<std::string> got;
    while (auto item = rx.try_recv()) got.push_back(item->msg->text);
    co_return got;
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"Flow id:1,rx:2,tx:3|", "Terminal|"}));
}

// Twelve pings meet ten places: 0 to 9 are queued, 10 waits for room while holding the mutex, and
// 11 waits for the mutex.
TEST(PipeEventOutput, FullChannelHoldsSendersUntilTheSessionEnds) {
  auto rt = std::move(*base::Runtime::create());
  auto finished = block_on(*rt, []() -> base::Task<int> {
    auto shared = std::make_shared<ServiceShared>();
    auto out = std::make_shared<PipeEventOutput>(shared);
    auto [tx, rx] = base::make_channel<SessionItem>(kSessionChannelCapacity);
    shared->sender = tx;
    tx.reset();
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<base::JoinHandle<void>> sends;
    for (int i = 0; i < 12; ++i) {
      sends.push_back(base::spawn(ex, out->send_event(ev::Ping{std::to_string(i), i})));
      // Lets each send get as far as it can before the next one starts, so the order of the pings
      // is fixed.
      co_await base::sleep_for(2ms);
    }
    co_await base::sleep_for(20ms);
    int done = 0;
    for (auto& s : sends) done += s.is_finished() ? 1 : 0;
    EXPECT_EQ(done, 10);
    EXPECT_EQ(rx.size(), 10u);
    rx.close();  // the session ends: the waiting senders let go, events lost
    // Ping 10 fails on the closed channel and frees the mutex; ping 11 then gets it and fails too.
    // A sender that stayed stuck would hang the test here.
    for (auto& s : sends) co_await s.join();
    co_return done;
  }());
  EXPECT_EQ(finished, 10);
}

}  // namespace
}  // namespace zelmio::service
