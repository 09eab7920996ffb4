#include "service/service_main.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>
#include <cstdlib>

#include "backend_link/payload.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/utf8.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "platform/service_host.h"
#include "service/environment.h"
#include "service/pipe_server.h"
#include "service/status.h"

namespace zelmio::service {

namespace {

// Settings come from the file named by ZELMIO_SETTINGS; the payload key has
// no default, so a service without it cannot start.
bool load_settings() {
  const char* path = std::getenv("ZELMIO_SETTINGS");
  if (path == nullptr || *path == '\0') {
    base::log_error("service", "ZELMIO_SETTINGS does not name a settings file");
    return false;
  }
  auto s = base::Settings::load_file(path);
  if (!s) {
    base::log_error("service", s.error().display());
    return false;
  }
  auto key = backend_link::PayloadKey::from_settings(*s);
  if (!key) {
    base::log_error("service", key.error().display());
    return false;
  }
  backend_link::install_payload_key(*key);
  core::engine::EngineTimings timings;
  if (auto scale = s->object().if_contains("test_time_scale"); scale && scale->is_number()) {
    double f = scale->to_number<double>();
    if (f > 0 && f <= 1) timings = timings.scaled(f);
  }
  // Single limits for tests that must not scale everything else with them.
  const std::pair<std::string_view, std::chrono::milliseconds*> limits[] = {
      {"connect_limit_ms", &timings.outbound_connect},
      {"handshake_limit_ms", &timings.inbound_handshake},
      {"half_closed_limit_ms", &timings.half_closed_idle},
  };
  for (auto [key, field] : limits) {
    if (auto ms = s->integer(key); ms && *ms > 0) *field = std::chrono::milliseconds(*ms);
  }
  core::engine::set_engine_timings(timings);
  base::install_settings(std::move(*s));
  return true;
}

}  // namespace

std::uint32_t control_handler(std::uint32_t control) {
  // Stopping goes through the pipe; the manager's own stop is acknowledged only.
  if (control == platform::kControlStop || control == platform::kControlInterrogate) return platform::kNoError;
  return platform::kErrorCallNotImplemented;
}

void service_main(std::vector<std::string> args) {
  auto handle = platform::register_control_handler(kServiceName, control_handler);
  if (!handle) return;
  store_status_handle(*handle);
  if (args.size() < 3) {
    report_service_stopped();
    return;
  }
  if (!base::is_valid_utf8(args[1]) || !base::is_valid_utf8(args[2])) {
    report_service_stopped();
    return;
  }
  report_service_running();
  if (!load_settings()) {
    report_service_stopped();
    return;
  }
  auto shared = std::make_shared<ServiceShared>();
  std::int32_t status = init_environment(args[1], args[2], shared);
  base::secure_zero(args[1].data(), args[1].size());
  if (status != kEnvOk) {
    base::log_error("service", "environment set-up failed with status " + std::to_string(status));
    shared.reset();
    report_service_stopped();
    return;
  }
  std::string pipe_path = base::settings().text_or("pipe_path", "/run/zelmio/zelmio_service_pipe");
  auto spawned = core::engine::spawn_on_engine_runtime([](std::shared_ptr<ServiceShared> shared,
                                                         std::string path) -> base::Task<void> {
    co_await pipe_server(std::move(shared), std::move(path));
    // Without its pipe the service cannot be driven any more; say it stopped.
    report_service_stopped();
  }(std::move(shared), std::move(pipe_path)));
  if (!spawned) report_service_stopped();
}

int service_entry() {
  auto r = platform::run_service_dispatcher(kServiceName, service_main);
  if (!r) {
    std::fprintf(stderr, "Error: %s\n", r.error().display().c_str());
    return 1;
  }
  return 0;
}

}  // namespace zelmio::service
