/*
 * Keeps the service's status handle in one mutex-guarded slot and reports state changes through
 * it. Until store_status_handle has run, reports are dropped silently.
 */
#include "service/status.h"

#include <optional>

#include "base/locks.h"

namespace zelmio::service {

namespace {
base::PoisonMutex<std::optional<platform::StatusHandle>>& status_slot() {
  // Never deleted, so threads still running at exit can use it.
  static auto* slot = new base::PoisonMutex<std::optional<platform::StatusHandle>>();
  return *slot;
}

void report(platform::ServiceState state) {
  auto guard = status_slot().lock();
  if (!guard || !**guard) return;
  (void)platform::set_service_status(***guard, state);
}
}  // namespace

void store_status_handle(platform::StatusHandle handle) {
  if (auto guard = status_slot().lock()) **guard = handle;
}

void report_service_running() { report(platform::ServiceState::Running); }
void report_service_stopped() { report(platform::ServiceState::Stopped); }

}  // namespace zelmio::service
