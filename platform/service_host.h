#pragma once
// The host that runs the program as a service: the dispatcher that hands the
// process to the service manager, the control handler and status reports.
// On Linux the service-manager notify protocol stands in for the Windows
// Service Control Manager: without NOTIFY_SOCKET the dispatcher fails;
// running is reported as READY=1, stopped as STOPPING=1; SIGTERM arrives as
// the STOP control; start arguments 1.. come on standard input, each
// terminated by one NUL byte, so that other local users cannot read them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelmio::platform {

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

enum class ServiceState { Running, Stopped };

// Start arguments exactly as they arrived (argument 0 is the service name);
// whether each is valid text is the service's own check.
using ServiceMain = std::function<void(std::vector<std::string> args)>;
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class StatusHandle {
 public:
  StatusHandle() = default;
  explicit StatusHandle(int token) : token_(token) {}
  bool valid() const { return token_ != 0; }
  int token() const { return token_; }

 private:
  int token_ = 0;
};

// Runs service_main on a thread of its own and returns once the stopped
// state has been reported. Fails at once when no service manager started us.
[[nodiscard]] base::VoidResult run_service_dispatcher(const std::string& service_name, ServiceMain service_main);

// Registers the control handler; the handle it returns reports status.
[[nodiscard]] base::Result<StatusHandle> register_control_handler(const std::string& service_name, ControlHandler handler);

// Sends one status report; false if the manager could not be told.
bool set_service_status(const StatusHandle& handle, ServiceState state);

}  // namespace zelmio::platform
