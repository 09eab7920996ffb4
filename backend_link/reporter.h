#pragma once
// The service's FlowReporter: it keeps the user's traffic balance as the
// backend last reported it and works out the locally estimated balance. The
// reports themselves go through a sender; without one (as now, before the
// backend link's HTTPS client exists) nothing is sent and every traffic
// report answers "not need".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

class BackendReporter : public core::engine::FlowReporter {
 public:
  BackendReporter(std::string host, Device device, UserInfo user);

  std::pair<std::int64_t, std::int64_t> reporter_balance() override;
  core::engine::event::Sync reporter_local_sync(std::int64_t counter) override;
  base::Task<base::Result<std::string>> reporter_report_flow(std::int64_t line, std::int64_t counter) override;
  base::Task<base::Result<std::string>> reporter_report_trace(std::int32_t type, std::string data) override;

  const FlowHandler& flow_handler() const { return flow_; }
  const TraceHandler& trace_handler() const { return trace_; }

 private:
  FlowHandler flow_;
  TraceHandler trace_;
};

}  // namespace zelmio::backend_link
