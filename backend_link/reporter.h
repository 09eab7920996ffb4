#pragma once
// The service's FlowReporter: it keeps the user's traffic balance as the
// backend last reported it, works out the locally estimated balance, decides
// when a traffic report is due (at least 512000 new bytes and 200 s since
// the last due report, judged by the injectable wall clock) and takes the
// new balance from a report's reply when the reply is about the same user.
// The reports go through a ReportExchange (report.h over HTTPS; tests put
// in their own). Only the engine's one traffic tick calls it, one operation
// at a time, so its fields carry no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend_link/report.h"
#include "base/clock.h"
#include "core/context/events.h"

namespace zelmio::backend_link {

struct UserInfo {
  std::int64_t uid = 0;
  std::int64_t flow = 0;   // KiB, used up first
  std::int64_t pflow = 0;  // KiB
};

struct Device {
  std::string did;
  std::string host;
  std::string version;
  std::string app_version;
  std::optional<std::string> app_sign;
  std::string platform;
};

struct FlowHandler {
  std::string base_url;
  Device device;
  std::int64_t uid = 0;
  UserInfo user;
  std::int64_t last_counter = 0;
  std::uint64_t last_report_secs = 0;
};

struct TraceHandler {
  std::string base_url;
  Device device;
  std::int64_t uid = 0;
};

inline constexpr std::string_view kNotNeedText = "not need";
inline constexpr std::string_view kOkText = "ok";
inline constexpr std::string_view kCounterBehindText = "some thing wrong";
inline constexpr std::string_view kClockText = "err timer";
inline constexpr std::int64_t kReportMinBytes = 512000;
inline constexpr std::uint64_t kReportMinSecs = 200;

// The wire side of the reports; failures are the texts of report.h.
class ReportExchange {
 public:
  virtual ~ReportExchange() = default;
  virtual base::Task<std::expected<ReportFlowResponse, std::string>> send_flow(const FlowHandler& h, std::int64_t kib,
                                                                               std::int64_t line) = 0;
  virtual base::Task<std::expected<std::string, std::string>> send_trace(const TraceHandler& h, std::int32_t type,
                                                                         std::string data) = 0;
};

class HttpsReportExchange final : public ReportExchange {
 public:
  explicit HttpsReportExchange(ReportSettings settings) : settings_(std::move(settings)) {}
  base::Task<std::expected<ReportFlowResponse, std::string>> send_flow(const FlowHandler& h, std::int64_t kib,
                                                                       std::int64_t line) override;
  base::Task<std::expected<std::string, std::string>> send_trace(const TraceHandler& h, std::int32_t type,
                                                                 std::string data) override;

 private:
  ReportSettings settings_;
};

class BackendReporter : public core::engine::FlowReporter {
 public:
  BackendReporter(std::string host, Device device, UserInfo user, std::shared_ptr<ReportExchange> exchange,
                  base::UnixClock clock = base::unix_seconds);

  std::pair<std::int64_t, std::int64_t> reporter_balance() override;
  core::engine::event::Sync reporter_local_sync(std::int64_t counter) override;
  base::Task<base::Result<std::string>> reporter_report_flow(std::int64_t line, std::int64_t counter) override;
  base::Task<base::Result<std::string>> reporter_report_trace(std::int32_t type, std::string data) override;

  const FlowHandler& flow_handler() const { return flow_; }
  const TraceHandler& trace_handler() const { return trace_; }

 private:
  FlowHandler flow_;
  TraceHandler trace_;
  std::shared_ptr<ReportExchange> exchange_;
  base::UnixClock clock_;
};

}  // namespace zelmio::backend_link
