#pragma once
// What the engine reports to its host, and the two interfaces the host gives
// the engine: where events go (EventOutput) and the link to the backend
// (FlowReporter).

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/task.h"

namespace zelmio::core::engine {

namespace event {
struct Connected {};
struct Started {};
// Types with texts have constructors: an aggregate temporary with a text
// inside a co_await expression is destroyed twice by GCC 12.
struct ChangeLine {
  explicit ChangeLine(std::string t) : text(std::move(t)) {}
  std::string text;
};
struct Flow {
  std::int64_t id = 0;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};
struct Sync {
  std::int64_t id = 0;
  std::int64_t flow = 0;
  std::int64_t pflow = 0;
};
struct Ping {
  Ping(std::string t, std::int32_t d) : tag(std::move(t)), delay(d) {}
  std::string tag;
  std::int32_t delay = 0;  // ms; 0 deadline passed, -1 failed, -2 link unusable
};
struct Tracking {
  Tracking(std::string s, std::string v) : scope(std::move(s)), value(std::move(v)) {}
  std::string scope;
  std::string value;
};
struct Terminal {};
}  // namespace event

using EngineEvent = std::variant<event::Connected, event::Started, event::ChangeLine, event::Flow, event::Sync,
                                 event::Ping, event::Tracking, event::Terminal>;

class EventOutput {
 public:
  virtual ~EventOutput() = default;
  // Completes once the event has been handed on (or dropped); never fails the caller.
  virtual base::Task<void> send_event(EngineEvent event) = 0;
  virtual base::Task<void> output_run() = 0;
};

class FlowReporter {
 public:
  virtual ~FlowReporter() = default;
  // (flow + pflow, flow)
  virtual std::pair<std::int64_t, std::int64_t> reporter_balance() = 0;
  // The Sync event with the balances as they would be after deducting the
  // traffic used since the last applied report; changes nothing.
  virtual event::Sync reporter_local_sync(std::int64_t counter) = 0;
  virtual base::Task<base::Result<std::string>> reporter_report_flow(std::int64_t line, std::int64_t counter) = 0;
  virtual base::Task<base::Result<std::string>> reporter_report_trace(std::int32_t type, std::string data) = 0;
};

}  // namespace zelmio::core::engine
