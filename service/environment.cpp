/*
 * Reads the service's two start arguments and fills the shared engine runtime from them. The first
 * is decrypted and parsed as JSON into a SurfaceEnv, the second is parsed as the engine
 * configuration, both before any shared state changes. init_environment then installs the flow
 * reporter, the link key, the event output and last the context, and returns the status of the
 * first step that fails. Steps already done stay in place after a later failure. The JSON readers
 * collect fields into optionals and report the first required one that is still empty.
 */
#include "service/environment.h"

#include <array>

#include "backend_link/payload.h"
#include "base/settings.h"
#include "core/context/config.h"
#include "core/engine/engine.h"
#include "core/context/state.h"
#include "core/engine/tasks.h"
#include "service/interface.h"

namespace zelmio::service {

namespace {

using base::JsonReader;
using base::JsonResult;

// Moves a value into its slot or passes the error on. Since a reading error ends the record, a
// slot left empty after a successful read means the field was absent, or null where null is
// allowed.
template <class T>
JsonResult<void> take(JsonResult<T> r, std::optional<T>& out) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

JsonResult<backend_link::UserInfo> read_user(JsonReader& r) {
  static constexpr std::array<std::string_view, 3> kFields{"uid", "flow", "pflow"};
  std::array<std::optional<std::int64_t>, 3> v;
  // The callback gets the field's index in kFields, so v relies on the same order.
  auto st = r.read_record("struct UserInfo", kFields, [&](std::size_t i) { return take(r.read_i64(), v[i]); });
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < 3; ++i) {
    if (!v[i]) return std::unexpected(r.missing_field(kFields[i]));
  }
  return backend_link::UserInfo{*v[0], *v[1], *v[2]};
}

JsonResult<backend_link::Device> read_device(JsonReader& r) {
  // Field order of the array form: did, host, version, app_version, app_sign, platform.
  static constexpr std::array<std::string_view, 6> kFields{"did",         "host",     "version",
                                                           "app_version", "app_sign", "platform"};
  std::array<std::optional<std::string>, 6> v;
  auto st = r.read_record("struct Device", kFields, [&](std::size_t i) -> JsonResult<void> {
    // Index 4 is app_sign, the one field that may be null or left out. A null leaves its slot
    // empty; anything else must be a string.
    if (i == 4) {
      auto null = r.take_null();
      if (!null) return std::unexpected(null.error());
      if (*null) return {};
    }
    return take(r.read_string(), v[i]);
  });
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < 6; ++i) {
    if (i != 4 && !v[i]) return std::unexpected(r.missing_field(kFields[i]));
  }
  // v[4] is passed on as an optional, while the others are dereferenced, which the loop above has
  // made valid.
  return backend_link::Device{*v[0], *v[1], *v[2], *v[3], v[4], *v[5]};
}

}  // namespace

JsonResult<SurfaceEnv> read_surface_env(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kFields{"host", "rpath", "token", "user", "device"};
  JsonReader r(text);
  std::optional<std::string> host, rpath, token;
  std::optional<backend_link::UserInfo> user;
  std::optional<backend_link::Device> device;
  auto st = r.read_record("struct SurfaceEnv", kFields, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return take(r.read_string(), host);
      case 1: return take(r.read_string(), rpath);
      case 2: return take(r.read_string(), token);
      case 3: return take(read_user(r), user);
      // Index 4, the last entry of kFields; a field added there needs its own case before this
      // one.
      default: return take(read_device(r), device);
    }
  });
  if (!st) return std::unexpected(st.error());
  if (!host) return std::unexpected(r.missing_field("host"));
  if (!rpath) return std::unexpected(r.missing_field("rpath"));
  if (!token) return std::unexpected(r.missing_field("token"));
  if (!user) return std::unexpected(r.missing_field("user"));
  if (!device) return std::unexpected(r.missing_field("device"));
  // Refuses text after the record, such as a second value. A missing field is reported first when
  // both faults occur.
  auto end = r.finish();
  if (!end) return std::unexpected(end.error());
  return SurfaceEnv{std::move(*host), std::move(*rpath), std::move(*token), *user, std::move(*device)};
}

std::int32_t init_environment(const std::string& arg1, const std::string& arg2, std::shared_ptr<ServiceShared> shared) {
  auto key = backend_link::installed_payload_key();
  if (!key) return kEnvUndecryptable;
  auto plain = backend_link::decrypt_payload(*key, arg1);
  if (!plain) return kEnvUndecryptable;
  auto env = read_surface_env(*plain);
  // The decrypted text contains the token, so it is overwritten before the parse result is
  // checked, which covers the failure path too.
  base::secure_zero(plain->data(), plain->size());
  if (!env) return kEnvBadSurfaceEnv;
  // A separate copy that moves into the engine's context, while env->token is still needed for the
  // link key and is wiped at the end.
  std::string token = env->token;
  std::string rpath = env->rpath;
  std::int64_t uid = env->user.uid;

  auto config = core::engine::read_config(arg2);
  if (!config) return kEnvBadConfig;

  auto report_settings = backend_link::ReportSettings::from_settings(base::settings());
  if (!report_settings) return kEnvEngineState;
  auto reporter = std::make_shared<backend_link::BackendReporter>(
      env->host, env->device, env->user,
      std::make_shared<backend_link::HttpsReportExchange>(std::move(*report_settings)));
  {
    // The block releases the write lock before it is taken again below; holding it across both
    // would block this thread on itself.
    auto guard = core::engine::engine_runtime().write();
    if (!guard) return kEnvEngineState;
    (**guard).flow = reporter;
  }
  if (!backend_link::store_link_key(env->token)) return kEnvEngineState;
  {
    auto output = std::make_shared<PipeEventOutput>(std::move(shared));
    auto guard = core::engine::engine_runtime().write();
    if (!guard) return kEnvEngineState;
    auto& rt = **guard;
    rt.output = output;
    // The output is installed with or without a runtime, but its run task needs one to be spawned
    // on.
    if (rt.runtime) (void)core::engine::spawn_on(*rt.runtime, core::engine::output_run_task(output));
  }
  // Has to precede set_engine_context, which takes the interface's LUID. Without an interface no
  // context is set.
  auto luid = find_outbound_interface();
  if (!luid) return kEnvNoInterface;
  auto set = core::engine::set_engine_context(core::engine::EngineEnv{std::move(token), std::move(rpath), 0, uid},
                                              std::move(*config), *luid);
  if (!set) return kEnvEngineState;
  base::secure_zero(env->token.data(), env->token.size());
  return kEnvOk;
}

}  // namespace zelmio::service
