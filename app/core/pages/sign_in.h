#pragma once
// Signing in: the four sign-in requests, the checks of typed input, the
// refusal dialogs they share, and the one completion every successful
// sign-in ends in: store the reply, save the token, load the site settings,
// and hand the service its environment and engine configuration.

#include <cstdint>
#include <expected>
#include <functional>

#include <QString>

#include "app/bridge/native_bridge.h"
#include "app/core/backend/api_client.h"
#include "app/core/backend/host_failover.h"
#include "app/core/backend/site_config.h"
#include "app/core/local/app_globals.h"
#include "app/core/local/preferences.h"
#include "app/core/state/account_state.h"
#include "app/core/ui/app_root.h"
#include "app/core/ui/localization.h"
#include "app/core/ui/overlay.h"

namespace zelmio::app {

// Everything the sign-in flows reach: one per run of the application.
struct SignInContext {
  NativeBridge& bridge;
  Preferences& prefs;
  AppGlobals& globals;
  AppRoot& root;
  HostFailover& hosts;
  SiteConfigLoader& siteConfig;
  Overlay& overlay;
  DialogHost& dialogs;
  Language& language;
  QString rootDataPath;  // the documents folder handed to the service as `rpath`

  QString text(const char* id) const;
};

// The context of this run, for pages the QML layer creates; set by the shell.
void setActiveSignInContext(SignInContext* ctx);
SignInContext* activeSignInContext();

// The user's documents folder.
QString defaultRootDataPath();

// Tries of the sign-in requests through host failover.
inline constexpr int kSignInTries = 10;

// Input checks over the whole text. Texts longer than any valid one fail
// before the pattern runs.
bool isValidEmail(const QString& text);
bool isValidPassword(const QString& text);
bool isValidInviteCode(const QString& text);

// "error[" + code + "] : " + msg + "] "
QString refusalNoticeText(std::int64_t code, const std::optional<QString>& msg);

void loginWithDevice(const AppGlobals& globals, const QString& token, ApiCallback<LoginResult> done);
void loginWithPassword(const AppGlobals& globals, const QString& email, const QString& password,
                       ApiCallback<LoginResult> done);
void registerAccount(const AppGlobals& globals, const QString& email, const QString& inviteCode,
                     const QString& password, ApiCallback<LoginResult> done);
void createDeviceAccount(const AppGlobals& globals, ApiCallback<LoginResult> done);

// The service's first start argument before encryption: host, rpath, token, user, device.
OrderedJson surfaceEnvToJson(const AppGlobals& globals, const AccountState& account, const QString& rootDataPath);

// "setup" with the configuration and the encrypted environment; logs the configuration.
void bridgeSetup(NativeBridge& bridge, const QString& config, const QString& env,
                 std::function<void(BridgeResult<bool>)> done);

// Stores the reply and sets the service up; on success goes to "/home" and
// `done` gets true, otherwise shows "Inner Error" and `done` gets false (the
// caller may run it again). An error answer of "setup" reaches `done` as an
// error.
void completeLogin(SignInContext& ctx, const LoginResult& result,
                   std::function<void(std::expected<bool, BridgeError>)> done = {});

// The refusal dialogs.
void showDeviceLimitedDialog(SignInContext& ctx);
void showAccountLimitedDialog(SignInContext& ctx);
void showRegionLimitedDialog(SignInContext& ctx);
void showVersionTooOldDialog(SignInContext& ctx);

// The device's id anew: the native side's, or a random one; stored and put
// into the device record. False when it could not be stored.
void ensureDeviceUuid(SignInContext& ctx, std::function<void(bool)> done);

}  // namespace zelmio::app
