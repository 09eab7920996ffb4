#pragma once
// Turns control-pipe requests into engine operations. Requests are queued to
// one control task that runs them in arrival order, so a slow start (it may
// wait for the previous run to let go of its ports) never holds up the pipe
// session and never lets a later stop overtake an earlier start.

#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/task.h"
#include "core/context/inbound_config.h"
#include "service/app_msg.h"

namespace zelmio::service {

class RequestHandler {
 public:
  // Starts the control task on ex; it lives as long as the handler.
  static std::shared_ptr<RequestHandler> start(const base::Executor& ex);
  ~RequestHandler();

  // Queues one request (StopService takes effect at once). Waits only for
  // room in the queue, never for the engine.
  base::Task<void> dispatch_app_msg(AppMsg msg);

 private:
  RequestHandler() = default;
  base::Sender<AppMsg> queue_;
  base::JoinHandle<void> task_;
};

// Runs one request to completion (the control task's step; tests call it too).
base::Task<void> handle_request(AppMsg msg);

std::vector<core::engine::InboundConfig> tun_inbounds(const std::string& driver_path);
std::vector<core::engine::InboundConfig> proxy_inbounds();

// Appends "[YYYY-MM-DD HH:MM:SS] " + message to zelmio.log in TEMP; never fails.
void append_service_log(const std::string& message);

}  // namespace zelmio::service
