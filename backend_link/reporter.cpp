/*
 * Keeps one user's traffic accounts between backend reports and hands the reports to the exchange.
 * The stored balance and the counter it belongs to change together, and only when a reply names
 * the same user; until then each local estimate is computed afresh from them and not stored. A
 * traffic report passes its checks in a fixed order before the time is stamped and anything is
 * sent. Trace reports skip those checks and leave the balance alone.
 */
#include "backend_link/reporter.h"

namespace zelmio::backend_link {

// The task keeps only a reference to h, so the handler must outlive it.
base::Task<std::expected<ReportFlowResponse, std::string>> HttpsReportExchange::send_flow(const FlowHandler& h,
                                                                                         std::int64_t kib,
                                                                                         std::int64_t line) {
  co_return co_await send_flow_report(settings_, h, kib, line);
}

base::Task<std::expected<std::string, std::string>> HttpsReportExchange::send_trace(const TraceHandler& h,
                                                                                   std::int32_t type,
                                                                                   std::string data) {
  co_return co_await send_trace_report(settings_, h, type, std::move(data));
}

BackendReporter::BackendReporter(std::string host, Device device, UserInfo user,
                                 std::shared_ptr<ReportExchange> exchange, base::UnixClock clock)
    : exchange_(std::move(exchange)), clock_(std::move(clock)) {
  // host and device are copied here and moved into trace_ afterwards; the other order would leave
  // flow_ with moved-from strings.
  flow_.base_url = host;
  flow_.device = device;
  flow_.uid = user.uid;
  flow_.user = user;
  trace_.base_url = std::move(host);
  trace_.device = std::move(device);
  trace_.uid = user.uid;
}

// The total comes first, then the flow part: 100 and 50 give {150, 100}.
std::pair<std::int64_t, std::int64_t> BackendReporter::reporter_balance() {
  return {flow_.user.flow + flow_.user.pflow, flow_.user.flow};
}

core::engine::event::Sync BackendReporter::reporter_local_sync(std::int64_t counter) {
  const auto& u = flow_.user;
  std::int64_t delta = counter - flow_.last_counter;
  if (delta <= 0) return {u.uid, u.flow, u.pflow};
  // Bytes short of a whole KiB are not deducted yet. With flow 100 and pflow 50, a delta of 120
  // KiB overruns flow, so flow becomes 0 and pflow 100 + 50 - 120 = 30.
  std::int64_t used = delta / 1024;
  if (u.flow - used >= 0) return {u.uid, u.flow - used, u.pflow};
  std::int64_t rest = u.flow + u.pflow - used;
  return {u.uid, 0, rest < 0 ? 0 : rest};
}

base::Task<base::Result<std::string>> BackendReporter::reporter_report_flow(std::int64_t line, std::int64_t counter) {
  // Comes first, so a counter that went backwards is an error even when the balance is empty.
  if (counter < flow_.last_counter) co_return base::fail_other(std::string(kCounterBehindText));
  if (flow_.user.flow == 0 && flow_.user.pflow == 0) co_return std::string(kNotNeedText);
  if (counter - flow_.last_counter < kReportMinBytes) co_return std::string(kNotNeedText);
  auto now = clock_();
  if (!now) co_return base::fail_other(std::string(kClockText));
  if (*now < flow_.last_report_secs + kReportMinSecs) co_return std::string(kNotNeedText);
  // Stored before anything is sent, so that a failed report waits its 200 s too.
  flow_.last_report_secs = *now;
  std::int64_t kib = (counter - flow_.last_counter) / 1024;
  auto reply = co_await exchange_->send_flow(flow_, kib, line);
  if (!reply) co_return base::fail_other(std::move(reply.error()));
  if (reply->uid == flow_.user.uid) {
    // This is the counter as it was at the call, so bytes counted during the wait fall into the
    // next report.
    flow_.last_counter = counter;
    flow_.user.flow = reply->flow;
    flow_.user.pflow = reply->pflow;
  }
  co_return std::string(kOkText);
}

base::Task<base::Result<std::string>> BackendReporter::reporter_report_trace(std::int32_t type, std::string data) {
  auto reply = co_await exchange_->send_trace(trace_, type, std::move(data));
  if (!reply) co_return base::fail_other(std::move(reply.error()));
  co_return std::move(*reply);
}

}  // namespace zelmio::backend_link
