/*
 * Builds the service's typed settings record from a parsed file. The payload key is read first and
 * its error ends the work; the timings start from their defaults and are then adjusted.
 */
#include "service/settings.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "core/common/setting_keys.h"

namespace zelmio::service {

namespace {

namespace keys = core::common;

core::engine::EngineTimings read_timings(const base::Settings& s) {
  core::engine::EngineTimings timings;
  if (auto scale = s.object().if_contains(keys::kTestTimeScaleSetting); scale && scale->is_number()) {
    double f = scale->to_number<double>();
    // 0.5 halves the timings; 0, 2 or a negative number leaves them alone.
    if (f > 0 && f <= 1) timings = timings.scaled(f);
  }
  // Single limits for tests that must not scale everything else with them.
  const std::pair<std::string_view, std::chrono::milliseconds*> limits[] = {
      {keys::kConnectLimitSetting, &timings.outbound_connect},
      {keys::kHandshakeLimitSetting, &timings.inbound_handshake},
      {keys::kHalfClosedLimitSetting, &timings.half_closed_idle},
  };
  // Runs after the scaling, so a limit is taken as written: scale 0.5 with a connect limit of 300
  // gives 300 ms, not 150.
  for (auto [key, field] : limits) {
    if (auto ms = s.integer(key); ms && *ms > 0) *field = std::chrono::milliseconds(*ms);
  }
  return timings;
}

}  // namespace

base::Result<ServiceSettings> read_service_settings(const base::Settings& s) {
  auto key = backend_link::PayloadKey::from_settings(s);
  if (!key) return std::unexpected(std::move(key.error()));
  return ServiceSettings{
      .payload_key = std::move(*key),
      .pipe_path = s.text_or(keys::kPipePathSetting, keys::kDefaultPipePath),
      .timings = read_timings(s),
  };
}

}  // namespace zelmio::service
