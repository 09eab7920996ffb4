/*
 * Builds the sign-in requests and turns a good reply into a configured service. The request
 * functions differ in path and body and share loginResultFromJson as their reader. completeLogin
 * is a chain of callbacks: account state, saved token, site settings, encrypted environment,
 * native set-up, each step waiting for the one before. Its callbacks hold the SignInContext by
 * plain pointer, so the context has to outlive whatever is still pending.
 */
#include "app/core/pages/sign_in.h"

#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>

#include "app/core/local/payload_cipher.h"
#include "app/core/local/startup.h"
#include "app/core/ui/texts.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {
namespace {

// Not owned, and null until the setter has run. The page models read it once, in their default
// constructors, so a later change does not reach them.
SignInContext* g_active = nullptr;

bool matchesWhole(const QString& text, qsizetype maxLength, const QRegularExpression& re) {
  // Long input is refused before the pattern sees it, so no pattern can be
  // made to work through an unbounded text.
  if (text.size() > maxLength) return false;
  // hasMatch also accepts a match inside the text; the whole-text rule rests on the \A and \z that
  // each pattern brings itself.
  return re.match(text).hasMatch();
}

}  // namespace

QString SignInContext::text(const char* id) const { return appText(id, language.isChinese()); }

void setActiveSignInContext(SignInContext* ctx) { g_active = ctx; }
SignInContext* activeSignInContext() { return g_active; }

QString defaultRootDataPath() { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); }

bool isValidEmail(const QString& text) {
  // The last dot of the domain needs at least two word characters after it, and a hyphen may stand
  // just in the first label: "x-y.abc" passes, "x.c" and "x.y-z.abc" fail. \z is stricter than $,
  // which would let a trailing line break through.
  static const QRegularExpression re(QStringLiteral(R"(\A(?:(\w-*\.*)+@(\w-?)+(\.\w{2,})+)\z)"));
  return matchesWhole(text, 254, re);
}

bool isValidPassword(const QString& text) {
  // "abc12" fails with five characters, "abc-123" on its hyphen. The limit below equals the
  // pattern's upper bound, so the early length test refuses nothing valid.
  static const QRegularExpression re(QStringLiteral(R"(\A[0-9A-Za-z]{6,12}\z)"));
  return matchesWhole(text, 12, re);
}

bool isValidInviteCode(const QString& text) {
  static const QRegularExpression re(QStringLiteral(R"(\A[0-9a-zA-Z]{6,18}\z)"));
  return matchesWhole(text, 18, re);
}

QString refusalNoticeText(std::int64_t code, const std::optional<QString>& msg) {
  // Code 1030 with the message "busy" gives "error[1030] : busy] "; without a message it gives
  // "error[1030] : ] ".
  return QStringLiteral("error[") + QString::number(code) + QStringLiteral("] : ") + msg.value_or(QString()) +
         QStringLiteral("] ");
}

// The client is built from currentHost on each call, so a try made after the host has changed goes
// to the new one. The other three requests do the same.
void loginWithDevice(const AppGlobals& globals, const QString& token, ApiCallback<LoginResult> done) {
  const OrderedJson body = OrderedJson::Object{{QStringLiteral("token"), token},
                                               {QStringLiteral("device_info"), deviceInfoToJson(globals.device)}};
  postApi<LoginResult>(initApiClient(globals.currentHost), body, loginResultFromJson, QStringLiteral("/api_v2/login"),
                       std::move(done));
}

void loginWithPassword(const AppGlobals& globals, const QString& email, const QString& password,
                       ApiCallback<LoginResult> done) {
  const OrderedJson body = OrderedJson::Object{{QStringLiteral("user_name"), email},
                                               {QStringLiteral("password"), password},
                                               {QStringLiteral("device_info"), deviceInfoToJson(globals.device)}};
  postApi<LoginResult>(initApiClient(globals.currentHost), body, loginResultFromJson,
                       QStringLiteral("/api_v2/user_login"), std::move(done));
}

void registerAccount(const AppGlobals& globals, const QString& email, const QString& inviteCode,
                     const QString& password, ApiCallback<LoginResult> done) {
  const OrderedJson body = OrderedJson::Object{{QStringLiteral("email"), email},
                                               {QStringLiteral("password"), password},
                                               {QStringLiteral("inviter"), inviteCode},
                                               {QStringLiteral("channel"), globals.channelName.get()},
                                               {QStringLiteral("device_info"), deviceInfoToJson(globals.device)}};
  postApi<LoginResult>(initApiClient(globals.currentHost), body, loginResultFromJson,
                       QStringLiteral("/api_v2/user_regist"), std::move(done));
}

void createDeviceAccount(const AppGlobals& globals, ApiCallback<LoginResult> done) {
  const OrderedJson body = OrderedJson::Object{{QStringLiteral("device_info"), deviceInfoToJson(globals.device)},
                                               {QStringLiteral("channel"), globals.channelName.get()}};
  postApi<LoginResult>(initApiClient(globals.currentHost), body, loginResultFromJson,
                       QStringLiteral("/api_v2/user_create"), std::move(done));
}

OrderedJson surfaceEnvToJson(const AppGlobals& globals, const AccountState& account, const QString& rootDataPath) {
  // Without a profile the three numbers are 0, and without a secret the token is empty, so the
  // keys are present either way. This "token" is the account's login secret, not the user token
  // that completeLogin saves in the preferences.
  const std::optional<UserProfile>& p = account.profile();
  const OrderedJson user = OrderedJson::Object{{QStringLiteral("uid"), p ? p->uid : std::int64_t{0}},
                                               {QStringLiteral("flow"), p ? p->flow : std::int64_t{0}},
                                               {QStringLiteral("pflow"), p ? p->pflow : std::int64_t{0}}};
  return OrderedJson::Object{{QStringLiteral("host"), globals.currentHost},
                             {QStringLiteral("rpath"), rootDataPath},
                             {QStringLiteral("token"), account.loginSecret().value_or(QString())},
                             {QStringLiteral("user"), user},
                             {QStringLiteral("device"), deviceInfoToJson(globals.device)}};
}

void bridgeSetup(NativeBridge& bridge, const QString& config, const QString& env,
                 std::function<void(BridgeResult<bool>)> done) {
  logDebug(QStringLiteral("setup config:") + config);
  bridge.bridgeSetup(config, env, std::move(done));
}

void completeLogin(SignInContext& ctx, const LoginResult& result,
                   std::function<void(std::expected<bool, BridgeError>)> done) {
  if (!done) done = [](std::expected<bool, BridgeError>) {};
  AccountState& account = ctx.root.accountState();
  EngineSettings& settings = ctx.root.engineSettings();
  // Set before anything asynchronous starts, because surfaceEnvToJson reads the profile and secret
  // back from the account state later. A later failure does not undo it; a repeated run sets it
  // again.
  account.setUserProfile(result.user_info);
  account.setLoginSecret(result.secret);
  ctx.globals.setPinnedFingerprints(result.finger);

  SignInContext* c = &ctx;
  // Answers false, not an error, to say that the user has already seen the message; the login and
  // registration pages then do not send the request again.
  auto innerError = [c, done] {
    c->overlay.showError(c->text("inner_error"));
    done(false);
  };
  if (!ctx.prefs.saveToken(result.user_info.token)) {
    logError(QStringLiteral("the login token could not be saved"));
    return innerError();
  }
  // The configuration becomes JSON inside the callback, not before the load, because the loader is
  // given the same settings object. The callback takes no result, so nothing here depends on how
  // the load ended.
  ctx.siteConfig.loadSiteConfig(settings, result.user_info.uid, result.version, [c, &settings, innerError, done] {
    const QString config = configToJson(settings.config()).text(OrderedJson::Pipe::Escaped);
    logDebug(QStringLiteral("rootpath:") + c->rootDataPath);
    const OrderedJson env = surfaceEnvToJson(c->globals, c->root.accountState(), c->rootDataPath);
    // The log shows the environment without its secret.
    OrderedJson::Object shown = *env.object();
    // Erases from a copy; env still holds the token when it is encrypted below.
    std::erase_if(shown, [](const auto& kv) { return kv.first == QLatin1String("token"); });
    logDebug(QStringLiteral("envParam:") + OrderedJson(shown).text());
    auto encrypted = encryptToBase64(env.text(OrderedJson::Pipe::Escaped));
    if (!encrypted) {
      logError(QStringLiteral("the environment could not be encrypted"), encrypted.error());
      return innerError();
    }
    bridgeSetup(c->bridge, config, *encrypted, [c, innerError, done](BridgeResult<bool> ok) {
      // Unlike the failures above, a bridge error shows nothing here. The forms count it as a
      // failed try, and the stored-token login marks the network as failed.
      if (!ok) {
        logError(QStringLiteral("setup failed"), ok.error().code + QStringLiteral(": ") + ok.error().message);
        done(std::unexpected(ok.error()));
        return;
      }
      if (*ok) {
        // Leaving the sign-in pages also takes down what they had open, so
        // that no "Loading..." stays over the home page.
        c->dialogs.close();
        c->overlay.dismiss();
        // The move comes before done(true), so the asking page may already be gone when done runs;
        // the page models guard their callbacks with QPointer.
        c->root.router().go(QStringLiteral("/home"));
        done(true);
        return;
      }
      logError(QStringLiteral("the native side did not set the service up"));
      innerError();
    });
  });
}

void showDeviceLimitedDialog(SignInContext& ctx) { ctx.dialogs.showDeviceLimitedDialog(); }

void showAccountLimitedDialog(SignInContext& ctx) {
  const SiteContacts& sys = ctx.root.engineSettings().siteConfig().sys;
  ctx.dialogs.showAccountLimitedDialog(sys.email, sys.telegram);
}

void showRegionLimitedDialog(SignInContext& ctx) { ctx.dialogs.showRegionLimitedDialog(); }

void showVersionTooOldDialog(SignInContext& ctx) { ctx.dialogs.showVersionTooOldDialog(ctx.globals.websiteAddress.get()); }

void ensureDeviceUuid(SignInContext& ctx, std::function<void(bool)> done) {
  logDebug(QStringLiteral("renew the device id"));
  SignInContext* c = &ctx;
  generateDeviceUuid(ctx.bridge, [c, done = std::move(done)](QString id) {
    // Storage comes first: if saving fails, the device record keeps its old id, and later requests
    // do not send an id that a restart would lose.
    if (!c->prefs.saveDeviceUuid(id)) return done(false);
    c->globals.device.did = id;
    done(true);
  });
}

}  // namespace zelmio::app
