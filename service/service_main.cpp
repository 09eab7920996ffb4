/*
 * Takes the service from the dispatcher to a running pipe server. service_entry runs the
 * dispatcher with service_main, which registers the control handler, checks its arguments, loads
 * the settings, sets up the environment and starts the pipe server on the engine's runtime. A
 * failure after registration is reported as a stop, and service_main itself returns while the
 * server keeps running.
 */
#include "service/service_main.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "backend_link/payload.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/utf8.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "core/dns/resolver.h"
#include "platform/service_host.h"
#include "service/environment.h"
#include "service/pipe_server.h"
#include "service/settings.h"
#include "service/status.h"

namespace zelmio::service {

namespace {

// Settings come from the file named by ZELMIO_SETTINGS; the payload key has
// no default, so a service without it cannot start. The file stays
// installed for the engine's modules, which read their own keys.
std::optional<ServiceSettings> load_settings() {
  const char* path = std::getenv("ZELMIO_SETTINGS");
  if (path == nullptr || *path == '\0') {
    base::log_error("service", "ZELMIO_SETTINGS does not name a settings file");
    return std::nullopt;
  }
  auto file = base::Settings::load_file(path);
  if (!file) {
    base::log_error("service", file.error().display());
    return std::nullopt;
  }
  auto settings = read_service_settings(*file);
  if (!settings) {
    base::log_error("service", settings.error().display());
    return std::nullopt;
  }
  // These installs are process-wide and come before init_environment and the pipe server, which
  // start only once the settings are in place.
  backend_link::install_payload_key(settings->payload_key);
  core::engine::set_engine_timings(settings->timings);
  // Read, changed and written back, so that the resolver's other settings keep their values.
  auto resolver = core::dns::resolver_settings();
  resolver.request_timeout = settings->timings.dns_request;
  core::dns::set_resolver_settings(resolver);
  // Moves the file away, so nothing after this may read from it.
  base::install_settings(std::move(*file));
  return std::move(*settings);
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
  // Comes before any report, because a report without a stored handle does nothing.
  store_status_handle(*handle);
  // args[1] and args[2] are both used below, so three entries are the least that will do.
  if (args.size() < 3) {
    report_service_stopped();
    return;
  }
  if (!base::is_valid_utf8(args[1]) || !base::is_valid_utf8(args[2])) {
    report_service_stopped();
    return;
  }
  // Reported before the settings are read, so a bad settings file shows as running and then
  // stopped.
  report_service_running();
  auto settings = load_settings();
  if (!settings) {
    report_service_stopped();
    return;
  }
  auto shared = std::make_shared<ServiceShared>();
  std::int32_t status = init_environment(args[1], args[2], shared);
  // Done before the status is looked at, so that a failed set-up wipes the argument too.
  base::secure_zero(args[1].data(), args[1].size());
  if (status != kEnvOk) {
    base::log_error("service", "environment set-up failed with status " + std::to_string(status));
    shared.reset();
    report_service_stopped();
    return;
  }
  std::string pipe_path = std::move(settings->pipe_path);
  // The lambda takes its state as parameters, which the coroutine frame keeps. Captures would live
  // in the temporary closure, which is gone after this statement while the task still runs.
  auto spawned = core::engine::spawn_on_engine_runtime([](std::shared_ptr<ServiceShared> shared,
                                                         std::string path) -> base::Task<void> {
    co_await pipe_server(std::move(shared), std::move(path));
    // Without its pipe the service cannot be driven any more; say it stopped.
    report_service_stopped();
  }(std::move(shared), std::move(pipe_path)));
  // The task's own report never comes if it was not started.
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
