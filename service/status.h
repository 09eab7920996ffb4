#pragma once
// The status handle of the service and the two states it ever reports.

#include "platform/service_host.h"

namespace zelmio::service {

void store_status_handle(platform::StatusHandle handle);
void report_service_running();
// Does nothing before a handle is stored; may be called more than once.
void report_service_stopped();

}  // namespace zelmio::service
