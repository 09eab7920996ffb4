#pragma once
// Waits, spinning the event loop, for one asynchronous result; bounded, so a
// request that never completes fails the test instead of hanging it.

#include <memory>
#include <optional>

#include <QTest>

namespace zelmio::app::testing {

// Time-limit scale for tests that do not test the limits themselves: a loaded
// machine must not turn a slow answer into a failure.
inline constexpr double kGenerousTimings = 4.0;

template <class R, class Start>
std::optional<R> waitFor(Start&& start, int timeoutMs = 120000) {
  // Shared, so that a late answer after a failed wait writes nowhere harmful.
  auto out = std::make_shared<std::optional<R>>();
  start([out](R v) { *out = std::move(v); });
  (void)QTest::qWaitFor([&] { return out->has_value(); }, timeoutMs);
  return *out;
}

}  // namespace zelmio::app::testing
