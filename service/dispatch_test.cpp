/*
 * Drives handle_request directly, without the queue, against the process-wide engine runtime. The
 * tests that touch this runtime reset it first and then install what the request needs: a context,
 * and for a start also an output and a flow reporter. run_sync blocks until a request is done,
 * after which the test reads the state it left. The inbound lists are compared with literal ports
 * and transports, so a changed constant shows up here.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/acl/test_rule_folder.h"
#include "core/engine/engine.h"
#include "core/context/state.h"
#include "service/dispatch.h"
#include "tests/support/block_on.h"

namespace zelmio::service {
namespace {

namespace engine = core::engine;

// Copies the executor out in an inner block so that the read guard is gone before block_on. A
// request that needs the write lock could otherwise wait forever on a lock this thread holds.
template <class T>
T run_sync(base::Task<T> t) {
  base::Executor ex;
  {
    auto slot = engine::engine_runtime_slot();
    auto guard = slot->read();
    ex = (**guard)->executor();
  }
  return ::zelmio::testing::block_on(ex, std::move(t));
}

base::Task<int> request(AppMsg msg) {
  co_await handle_request(std::move(msg));
  co_return 0;
}

// Drops events, and its output_run returns at once, so no output loop keeps running.
class Silent : public engine::EventOutput {
 public:
  base::Task<void> send_event(engine::EngineEvent) override { co_return; }
  base::Task<void> output_run() override { co_return; }
};

// The second field is the one init_environment fills with rpath; here it is a test rule folder.
engine::EngineEnv test_env() { return {"", core::acl::testing::rule_folder_with_main_file(), 0, 0}; }

engine::Config config() {
  engine::Config c;
  c.log = {"debug", "console"};
  c.acl = engine::Acl::defaults();
  c.dns.platform = {"s", "b"};
  c.dns.local_dns = engine::LocalDns::defaults();
  return c;
}

TEST(Dispatch, SetProxyModeWritesTheContextsByte) {
  // The runtime outlives a single test, so a context left by an earlier one would spoil the check
  // without a context below.
  engine::reset_engine_state_for_test();
  run_sync(request(AppMsg::set_proxy_mode(3)));  // no context yet: nothing happens
  ASSERT_TRUE(engine::set_engine_context(test_env(), config(), 1));
  run_sync(request(AppMsg::set_proxy_mode(3)));
  auto g = engine::engine_runtime().read();
  EXPECT_EQ((**g).context->control->load_proxy_mode(), 3);
}

TEST(Dispatch, AnUnreadableStartStillStopsTheRunningEngine) {
  engine::reset_engine_state_for_test();
  {
    auto g = engine::engine_runtime().write();
    (**g).output = std::make_shared<Silent>();
  }
  ASSERT_TRUE(engine::set_engine_context(test_env(), config(), 1));
  {
    auto g = engine::engine_runtime().write();
    (**g).flow = nullptr;
  }
  // Without a flow reporter no start succeeds; install one by hand.
  class NoFlow : public engine::FlowReporter {
   public:
    // This and the other answers are fixed values, so the reporter needs no server.
    std::pair<std::int64_t, std::int64_t> reporter_balance() override { return {1, 1}; }
    engine::event::Sync reporter_local_sync(std::int64_t) override { return {0, 0, 0}; }
    base::Task<base::Result<std::string>> reporter_report_flow(std::int64_t, std::int64_t) override {
      co_return std::string("not need");
    }
    base::Task<base::Result<std::string>> reporter_report_trace(std::int32_t, std::string) override {
      co_return std::string("ok");
    }
  };
  {
    auto g = engine::engine_runtime().write();
    (**g).flow = std::make_shared<NoFlow>();
  }
  run_sync(request(AppMsg::start_proxy(
      R"({"id":1,"tag":"t","settings":"ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@192.0.2.1:8388","type":"n"})")));
  // Shows that the engine really ran, without which the final check would prove nothing. It also
  // means the plain link got through unwrap_enc_link.
  EXPECT_TRUE(*engine::engine_is_running());
  // Parsing fails, but stop_if_running has already been called by then.
  run_sync(request(AppMsg::start_proxy("not json")));
  EXPECT_FALSE(*engine::engine_is_running());
}

TEST(Dispatch, InboundListsAreFixed) {
  auto proxy = proxy_inbounds();
  ASSERT_EQ(proxy.size(), 3u);
  EXPECT_EQ(proxy[0].tag, "dns");
  EXPECT_EQ(*proxy[0].port, 1053);
  // 2 stands for UDP only and 3 for TCP and UDP, as in the lists built by proxy_inbounds.
  EXPECT_EQ(proxy[0].transport, 2u);
  EXPECT_EQ(proxy[1].tag, "socks");
  EXPECT_EQ(*proxy[1].port, 1086);
  EXPECT_EQ(proxy[1].transport, 3u);
  EXPECT_EQ(proxy[2].tag, "http");
  EXPECT_EQ(*proxy[2].port, 1088);
  EXPECT_EQ(*proxy[2].listen, "127.0.0.1");
  auto tun = tun_inbounds("/opt/z/wintun.dll");
  ASSERT_EQ(tun.size(), 2u);
  EXPECT_EQ(tun[1].tag, "tun");
  EXPECT_EQ(*tun[1].path, "/opt/z/wintun.dll");
  EXPECT_FALSE(tun[1].listen || tun[1].port);
  EXPECT_EQ(tun[1].transport, 3u);
}

}  // namespace
}  // namespace zelmio::service
