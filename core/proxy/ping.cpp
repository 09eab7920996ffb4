#include "core/proxy/ping.h"

namespace zelmio::core::proxy {

base::Task<void> ping_outbound(std::string tag, outbound::OutboundSettings,
                               std::shared_ptr<const engine::AppContext>, std::shared_ptr<engine::EventOutput> output) {
  // No line can be reached yet, so the test can only fail.
  co_await output->send_event(engine::event::Ping{std::move(tag), -1});
}

}  // namespace zelmio::core::proxy
