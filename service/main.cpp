#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "platform/files.h"
#include "service/service_main.h"

int main() {
  // A developer's aid: ZELMIO_LOG=debug shows the service's own steps.
  if (const char* level = std::getenv("ZELMIO_LOG"); level && std::string_view(level) == "debug") {
    zelmio::base::set_log_level(zelmio::base::LogLevel::Debug);
  }
  int code = zelmio::service::service_entry();
  // The runtime's threads end with the process, as they do on Windows once
  // the dispatcher returns; nothing is torn down behind their backs.
  std::fflush(stdout);
  std::fflush(stderr);
  zelmio::platform::exit_now(code);
}
