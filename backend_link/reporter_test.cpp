#include <gtest/gtest.h>

#include "backend_link/reporter.h"

namespace zelmio::backend_link {
namespace {

TEST(BackendReporter, LocalSyncDeductsWholeKibFromFlowThenPflow) {
  BackendReporter r("https://api.test/", Device{}, UserInfo{7, 100, 50});
  struct Case {
    std::int64_t counter, flow, pflow;
  } cases[] = {
      {0, 100, 50},            // nothing new
      {-5, 100, 50},           // below the last applied counter
      {1023, 100, 50},         // under one KiB
      {80 * 1024, 20, 50},
      {120 * 1024, 0, 30},
      {200 * 1024, 0, 0},      // never below zero
  };
  for (const auto& c : cases) {
    auto s = r.reporter_local_sync(c.counter);
    EXPECT_EQ(s.id, 7);
    EXPECT_EQ(s.flow, c.flow) << c.counter;
    EXPECT_EQ(s.pflow, c.pflow) << c.counter;
  }
  EXPECT_EQ(r.reporter_balance(), (std::pair<std::int64_t, std::int64_t>{150, 100}));
  EXPECT_EQ(r.flow_handler().base_url, "https://api.test/");
}

}  // namespace
}  // namespace zelmio::backend_link
