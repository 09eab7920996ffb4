#include "backend_link/reporter.h"

namespace zelmio::backend_link {

BackendReporter::BackendReporter(std::string host, Device device, UserInfo user) {
  flow_.base_url = host;
  flow_.device = device;
  flow_.uid = user.uid;
  flow_.user = user;
  trace_.base_url = std::move(host);
  trace_.device = std::move(device);
  trace_.uid = user.uid;
}

std::pair<std::int64_t, std::int64_t> BackendReporter::reporter_balance() {
  return {flow_.user.flow + flow_.user.pflow, flow_.user.flow};
}

core::engine::event::Sync BackendReporter::reporter_local_sync(std::int64_t counter) {
  const auto& u = flow_.user;
  std::int64_t delta = counter - flow_.last_counter;
  if (delta <= 0) return {u.uid, u.flow, u.pflow};
  std::int64_t used = delta / 1024;
  if (u.flow - used >= 0) return {u.uid, u.flow - used, u.pflow};
  std::int64_t rest = u.flow + u.pflow - used;
  return {u.uid, 0, rest < 0 ? 0 : rest};
}

base::Task<base::Result<std::string>> BackendReporter::reporter_report_flow(std::int64_t, std::int64_t) {
  co_return std::string("not need");
}

base::Task<base::Result<std::string>> BackendReporter::reporter_report_trace(std::int32_t, std::string) {
  co_return base::fail_other("no backend link");
}

}  // namespace zelmio::backend_link
