#pragma once
// The control pipe server: one client at a time, for the life of the service.

#include <memory>
#include <string>

#include "base/task.h"
#include "service/event_output.h"

namespace zelmio::service {

struct PipeTimings {
  std::chrono::milliseconds read_failure_pause{1'000};
  // The pause after an accept that failed for want of descriptors or
  // memory, or because the client left before it was taken.
  std::chrono::milliseconds accept_retry_pause{1'000};
};

// Serves clients one after another until the pipe cannot be created or a
// client cannot be awaited; then returns. A full descriptor table is not
// such a failure: the wait pauses and goes on.
base::Task<void> pipe_server(std::shared_ptr<ServiceShared> shared, std::string path, PipeTimings timings = {});

}  // namespace zelmio::service
