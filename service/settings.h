#pragma once
// What the service reads from its settings file at start-up, as one typed
// record: the payload key, the control pipe's path and the engine's timings
// (scaled and overridden by the test keys). The keys and their defaults are
// the table in core/common/setting_keys.h; the engine's modules read their
// own keys from the installed file where they use them.

#include <string>

#include "backend_link/payload.h"
#include "base/error.h"
#include "base/settings.h"
#include "core/context/timings.h"

namespace zelmio::service {

struct ServiceSettings {
  backend_link::PayloadKey payload_key;
  std::string pipe_path;
  core::engine::EngineTimings timings;
};

// The record from a parsed settings file. A missing or malformed payload key
// is the only error; a test key outside its range is ignored, so the default
// holds.
[[nodiscard]] base::Result<ServiceSettings> read_service_settings(const base::Settings& s);

}  // namespace zelmio::service
