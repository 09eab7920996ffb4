#pragma once
// Engine events as the pipe client sees them: one text ending in "|" per
// event, queued on the current session's channel; dropped with no client.

#include <memory>
#include <string>

#include "base/async_mutex.h"
#include "base/channel.h"
#include "core/context/events.h"
#include "service/app_msg.h"

namespace zelmio::service {

// What a session's channel carries: events from the engine and, from the
// session's reader, the requests of the client (or the read's failure).
struct SessionItem {
  SessionItem(bool client, base::Result<AppMsg> m) : from_client(client), msg(std::move(m)) {}
  bool from_client = false;
  base::Result<AppMsg> msg;
};

inline constexpr std::size_t kSessionChannelCapacity = 10;

// Shared by the event output and the pipe server: the sender of the current
// session's channel, behind a first-come-first-served asynchronous mutex.
struct ServiceShared {
  std::shared_ptr<base::AsyncMutex> mutex = base::AsyncMutex::create();
  std::optional<base::Sender<SessionItem>> sender;  // guarded by mutex
};

std::string event_text(const core::engine::EngineEvent& event);

class PipeEventOutput : public core::engine::EventOutput {
 public:
  explicit PipeEventOutput(std::shared_ptr<ServiceShared> shared) : shared_(std::move(shared)) {}
  base::Task<void> send_event(core::engine::EngineEvent event) override;
  base::Task<void> output_run() override { co_return; }

 private:
  std::shared_ptr<ServiceShared> shared_;
};

// The body of a pending send: waits for the mutex and for room in the
// channel, queues the event's text, or drops it when no session takes it.
base::Task<void> forward_engine_event(ServiceShared& shared, core::engine::EngineEvent event);

}  // namespace zelmio::service
