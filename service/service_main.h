#pragma once
// The service's outer shell: the entry that hands the process to the service
// manager, the service main and the control handler.

#include <cstdint>
#include <string>
#include <vector>

namespace zelmio::service {

inline constexpr const char* kServiceName = "zelmio_service";

std::uint32_t control_handler(std::uint32_t control);
void service_main(std::vector<std::string> args);

// Runs the dispatcher; returns the process exit code. Started outside a
// service manager it writes "Error: ..." to standard error and answers 1.
int service_entry();

}  // namespace zelmio::service
