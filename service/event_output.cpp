/*
 * Turns engine events into text and queues them for the client session that holds the channel at
 * that moment. PipeEventOutput passes an event to forward_engine_event, which looks up the sender
 * under the shared mutex and marks the item as not from the client.
 */
#include "service/event_output.h"

namespace zelmio::service {

namespace ev = core::engine::event;

std::string event_text(const core::engine::EngineEvent& event) {
  struct Visitor {
    std::string operator()(const ev::Connected&) const { return "Connected|"; }
    std::string operator()(const ev::Started&) const { return "Started|"; }
    std::string operator()(const ev::ChangeLine& e) const { return "CHANGE_LINE_" + e.text + "|"; }
    std::string operator()(const ev::Flow& e) const {
      return "Flow id:" + std::to_string(e.id) + ",rx:" + std::to_string(e.rx) + ",tx:" + std::to_string(e.tx) + "|";
    }
    std::string operator()(const ev::Sync& e) const {
      return "Sync id:" + std::to_string(e.id) + ",flow:" + std::to_string(e.flow) + ",pflow:" +
             std::to_string(e.pflow) + "|";
    }
    std::string operator()(const ev::Ping& e) const {
      return "Ping tag:" + e.tag + ",delay:" + std::to_string(e.delay) + "|";
    }
    std::string operator()(const ev::Tracking& e) const {
      return "Tracking:{scope:\"" + e.scope + "\",value:\"" + e.value + "\"}|";
    }
    std::string operator()(const ev::Terminal&) const { return "Terminal|"; }
  };
  // std::visit needs an overload for every alternative, so a new event without one does not
  // compile.
  return std::visit(Visitor{}, event);
}

base::Task<void> forward_engine_event(ServiceShared& shared, core::engine::EngineEvent event) {
  auto guard = co_await shared.mutex->lock();
  // Checked under the lock, because a new session replaces the sender under the same mutex.
  if (!shared.sender) co_return;
  // The mutex stays held while waiting for room, so events keep their order.
  (void)co_await shared.sender->send(SessionItem{false, AppMsg::event(event_text(event))});
}

base::Task<void> PipeEventOutput::send_event(core::engine::EngineEvent event) {
  // The shared state goes by reference, so this object must outlive the task.
  co_await forward_engine_event(*shared_, std::move(event));
}

}  // namespace zelmio::service
