#pragma once
// The inbounds of an engine run as the run sees them: each built inbound
// owns its sockets until the run starts the task that serves them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "base/channel.h"
#include "base/task.h"
#include "core/context/error.h"

namespace zelmio::core::engine {

using InboundResult = std::expected<void, InboundError>;

// One built inbound: it owns its sockets until run() hands them to the task
// that serves them; dropping an unstarted runner closes them.
struct InboundRunner {
  explicit InboundRunner(std::move_only_function<base::Task<InboundResult>()> r) : run(std::move(r)) {}
  std::move_only_function<base::Task<InboundResult>()> run;
};

// The built inbounds, each absent until a record of its kind was built.
struct Inbounds {
  std::optional<InboundRunner> socks;
  std::optional<InboundRunner> http;
  std::optional<InboundRunner> tun;
  std::optional<InboundRunner> dns;
  // Held by every inbound task of the run; the channel closes when the last
  // one has let go of its sockets.
  base::Sender<std::uint8_t> lease;
};

}  // namespace zelmio::core::engine
