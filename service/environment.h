/*
 * Declares the parsed form of the first start argument and the call that decrypts it, installs the
 * engine's shared state and answers with a status, 0 for success.
 */
#pragma once
// Turns the two start arguments into a ready engine environment.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend_link/reporter.h"
#include "base/json.h"
#include "service/event_output.h"

namespace zelmio::service {

struct SurfaceEnv {
  std::string host;
  std::string rpath;
  std::string token;
  backend_link::UserInfo user;
  backend_link::Device device;
};

[[nodiscard]] base::JsonResult<SurfaceEnv> read_surface_env(std::string_view text);

// Statuses of init_environment.
inline constexpr std::int32_t kEnvOk = 0;
// Either no payload key is installed or the first argument does not decrypt with it.
inline constexpr std::int32_t kEnvUndecryptable = -2;
inline constexpr std::int32_t kEnvBadSurfaceEnv = -1;
inline constexpr std::int32_t kEnvBadConfig = 3;
// Shared by several failures: report settings, the runtime lock, the link key and setting the
// context.
inline constexpr std::int32_t kEnvEngineState = 1;
inline constexpr std::int32_t kEnvNoInterface = 2001;

std::int32_t init_environment(const std::string& arg1, const std::string& arg2, std::shared_ptr<ServiceShared> shared);

}  // namespace zelmio::service
