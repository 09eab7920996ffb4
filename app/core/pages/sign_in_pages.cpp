/*
 * Drives the sign-in screens from user action to request, reply code and next page. The welcome
 * page applies stored settings, then either signs in with a saved token or shows its buttons; the
 * two forms check their fields and share submitWithRetry, which runs request and reply handling as
 * one step that host failover can repeat. Replies arrive later, so callbacks hold the page through
 * a QPointer and the longer-lived context through a plain pointer. Successful replies end in
 * completeLogin, and its outcome decides whether a form tries again.
 */
#include "app/core/pages/sign_in_pages.h"

#include <memory>

#include <QPointer>
#include <QTimer>

#include "app/core/local/rule_files.h"
#include "app/core/pages/dns_presets.h"
#include "app/core/util/app_log.h"
#include "app/core/util/app_timing.h"

namespace zelmio::app {
namespace {

SignInContext* requireContext(SignInContext* ctx) {
  // Null is passed on after the log line, not replaced: the actions that need the context test
  // ctx_ first and then do nothing.
  if (!ctx) logError(QStringLiteral("a sign-in page was made before the run's context"));
  return ctx;
}

// The refusal dialogs both sign-in pages share; false for a code they do not know.
bool showSharedRefusal(SignInContext& ctx, std::int64_t code) {
  switch (code) {
    case 1018: showDeviceLimitedDialog(ctx); return true;
    case 1023: showAccountLimitedDialog(ctx); return true;
    case 1027: showRegionLimitedDialog(ctx); return true;
    case 1035: showVersionTooOldDialog(ctx); return true;
    default: return false;
  }
}

// A retried step: the request, then the handling of its reply. A handling
// that fails counts as a failed try.
template <class Request, class Handle>
std::function<void(ApiCallback<LoginResult>)> requestThenHandle(Request request, Handle handle) {
  // handle may answer long after the reply callback has returned, so the reply moves into shared
  // ownership and is still there for cb. A failed request skips handle and goes straight to cb.
  return [request, handle](ApiCallback<LoginResult> cb) {
    request([handle, cb](ApiResult<LoginResult> reply) {
      if (!reply) return cb(std::move(reply));
      auto r = std::make_shared<ApiResult<LoginResult>>(std::move(reply));
      handle(**r, [cb, r](bool ok) {
        if (!ok) return cb(std::unexpected(BException::clientInnerErr));
        // Moves the reply out, so handle must answer once only; a second answer would pass on an
        // emptied reply.
        cb(std::move(*r));
      });
    });
  };
}

}  // namespace

void applyStoredEngineSettings(SignInContext& ctx, EngineSettings& settings) {
  settings.config().ctl.proxy_mode = proxyModeFromPref(ctx.prefs.text(pref::kProxyModel));
  // Without a stored key the DNS already in settings stays as it is.
  if (auto key = ctx.prefs.text(pref::kDnsAddr)) {
    const DnsPair pair = dnsPreset(*key);
    settings.setSettingDns(pair.secure, pair.bare);
  }
  settings.storeRunMode(runModeFromPref(ctx.prefs.text(pref::kRunMode)));
  // Added apart from the list, so the host in use is covered even when hostList does not hold it.
  settings.addWhiteHost(ctx.globals.currentHost);
  for (const QString& host : ctx.globals.hostList) settings.addWhiteHost(host);
}

// ---- Welcome page ----

WelcomePageModel::WelcomePageModel(QObject* parent) : QObject(parent), ctx_(requireContext(activeSignInContext())) {}
WelcomePageModel::WelcomePageModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

bool WelcomePageModel::prepareWelcome() {
  EngineSettings& settings = ctx_->root.engineSettings();
  auto prepared = prepareRuleFiles(ctx_->rootDataPath);
  if (!prepared) logDebug(QStringLiteral("prepare conf file failed!:") + prepared.error());
  // Runs even when the rule files failed; the return value reports the files alone, and afterStart
  // stops the sign-in on false.
  applyStoredEngineSettings(*ctx_, settings);
  return prepared.has_value();
}

void WelcomePageModel::start() {
  // One run per page: a second call would start a second timer and, with a stored token, a second
  // login.
  if (!ctx_ || started_) return;
  started_ = true;
  // The title shows for the minimum time even when preparing is quicker.
  const bool prepared = prepareWelcome();
  // Passing this as the timer's context cancels the call if the page goes first. The wait starts
  // after preparing has finished, so the two times add up.
  QTimer::singleShot(appTimings().welcomeMinimum, this, [this, prepared] { afterStart(prepared); });
}

void WelcomePageModel::afterStart(bool prepared) {
  if (!prepared) {
    ctx_->overlay.showError(ctx_->text("inner_error"));
    return;
  }
  const std::optional<QString> token = ctx_->prefs.readToken();
  if (!token) {
    buttonsShown_ = true;
    emit changed();
    return;
  }
  ctx_->overlay.showProgress(ctx_->text("loading_dots"), true);
  loginWithStoredToken(*token);
}

void WelcomePageModel::markNetworkFailed() {
  // Also what lets earthTapped ask for the network-error dialog; nothing in this model sets it
  // back.
  networkFailed_ = true;
  emit changed();
  ctx_->overlay.showProgress(ctx_->text("network_error"), true);
}

void WelcomePageModel::loginWithStoredToken(const QString& token) {
  SignInContext* c = ctx_;
  QPointer<WelcomePageModel> self(this);
  // The request captures the context and a copy of the token, not the page, so a try needs no live
  // page. Only the final reply tests self.
  c->hosts.retryWithHostFailover<LoginResult>(
      [c, token](ApiCallback<LoginResult> cb) { loginWithDevice(c->globals, token, std::move(cb)); }, kSignInTries,
      [self, c](ApiResult<LoginResult> reply) {
        if (!self) return;
        if (!reply) {
          logError(QStringLiteral("the stored-token login failed"), toText(reply.error()));
          return self->markNetworkFailed();
        }
        switch (reply->code) {
          case 0:
            logDebug(QStringLiteral("signed in with the stored token"));
            self->completeStoredLogin(*reply->data);
            return;
          case 1006:
          case 1018:
            c->overlay.dismiss();
            // With the token gone, the next start offers the buttons instead of trying it again.
            // The device id is renewed before the login page opens, so that page's request can
            // carry the new one; the page opens even if the id could not be stored.
            c->prefs.clearToken();
            ensureDeviceUuid(*c, [self, c](bool) {
              if (self) c->root.router().push(QStringLiteral("/login"));
            });
            return;
          case 1023: return showAccountLimitedDialog(*c);
          case 1027: return showRegionLimitedDialog(*c);
          case 1035: return showVersionTooOldDialog(*c);
          default:
            c->overlay.showProgress(refusalNoticeText(reply->code, reply->msg), false, QStringLiteral("warning"));
        }
      });
}

void WelcomePageModel::completeStoredLogin(const LoginResult& result) {
  QPointer<WelcomePageModel> self(this);
  // The reply is captured by copy because the set-up answers after the caller's reply may be gone.
  // An error counts as a network failure, true means the move to "/home" has happened, and false
  // leaves the reply for retrySetup.
  completeLogin(*ctx_, result, [self, result](std::expected<bool, BridgeError> r) {
    if (!self) return;
    if (!r) return self->markNetworkFailed();
    if (*r) return;
    // Signed in, but the service did not come up. This page offers no
    // buttons, so it keeps the reply for the next tap.
    self->failedSetup_ = result;
    emit self->changed();
  });
}

void WelcomePageModel::retrySetup() {
  if (!ctx_ || !failedSetup_) return;
  // The slot is emptied before the set-up starts, so a second tap meanwhile does nothing. If the
  // set-up answers false again, completeStoredLogin refills it.
  const LoginResult result = std::move(*failedSetup_);
  failedSetup_.reset();
  emit changed();
  ctx_->overlay.showProgress(ctx_->text("loading_dots"), true);
  completeStoredLogin(result);
}

void WelcomePageModel::startVisitorAccount() {
  if (!ctx_) return;
  SignInContext* c = ctx_;
  QPointer<WelcomePageModel> self(this);
  logDebug(QStringLiteral("create a visitor account"));
  c->hosts.retryWithHostFailover<LoginResult>(
      [c](ApiCallback<LoginResult> cb) { createDeviceAccount(c->globals, std::move(cb)); }, kSignInTries,
      [self, c](ApiResult<LoginResult> reply) {
        logDebug(QStringLiteral("visitor account reply"));
        if (!self) return;
        if (!reply) {
          self->networkFailed_ = true;
          emit self->changed();
          c->overlay.showProgress(c->text("network_error"), true);
          return;
        }
        switch (reply->code) {
          case 0:
            if (!reply->data) return c->overlay.showError(c->text("inner_error"));
            // No completion is passed, so failedSetup_ is not filled from here; it serves the
            // stored-token login alone.
            completeLogin(*c, *reply->data);
            return;
          case 1005: return c->overlay.showError(c->text("device_registered"));
          case 1018: return showDeviceLimitedDialog(*c);
          case 1023: return showAccountLimitedDialog(*c);
          case 1027: return showRegionLimitedDialog(*c);
          case 1035: return showVersionTooOldDialog(*c);
          default: c->overlay.showProgress(refusalNoticeText(reply->code, reply->msg), false);
        }
      });
}

void WelcomePageModel::openLogin() {
  if (ctx_) ctx_->root.router().push(QStringLiteral("/login"));
}

void WelcomePageModel::openRegister() {
  if (ctx_) ctx_->root.router().push(QStringLiteral("/regist"));
}

void WelcomePageModel::earthTapped() {
  if (networkFailed_) emit networkErrorDialogRequested();
}

// ---- Shared by the login and registration forms ----

namespace {

template <class Page>
void assignField(Page* page, QString& field, const QString& value) {
  // Stops a two-way binding from looping: changed makes the view read the value, and writing the
  // same value back ends here.
  if (field == value) return;
  field = value;
  emit page->changed();
}

void closeIfCovering(SignInContext* ctx) {
  // A page at the bottom of the stack stays, as popping it would leave nothing to show.
  if (ctx && ctx->root.router().stack().size() > 1) ctx->root.router().pop();
}

// The e-mail check, then the password check; the first fault is shown as a
// toast (a bad e-mail also empties its field) and nothing is sent.
template <class Page>
bool checkEmailAndPassword(Page* page, SignInContext& c, QString& email, const QString& password) {
  if (!isValidEmail(email)) {
    // email refers to the model's own field, so this clears what the view shows. The password is
    // kept, and is not checked until the e-mail passes.
    assignField(page, email, QString());
    c.overlay.showToast(c.text("email_format_error"));
    return false;
  }
  if (!isValidPassword(password)) {
    c.overlay.showToast(c.text("password_format_error"));
    return false;
  }
  return true;
}

// "loading", the button off while the retried request-and-handling runs,
// "Network Error" when every try failed, and the button back on in any case.
template <class Page>
void submitWithRetry(Page* page, bool Page::*enabled, std::function<void(Page&, ApiCallback<LoginResult>)> request,
                     std::function<void(Page&, const ApiResponse<LoginResult>&, std::function<void(bool)>)> handle) {
  SignInContext* c = page->context();
  c->overlay.showInfo(QStringLiteral("loading"));
  // The submit methods test this flag, so a second tap cannot start a parallel run.
  page->*enabled = false;
  emit page->changed();
  QPointer<Page> self(page);
  // Once the page is gone, each further try fails at once with clientInnerErr and sends nothing.
  auto step = requestThenHandle(
      [self, request](ApiCallback<LoginResult> cb) {
        // Each try sends the fields as they are then.
        if (!self) return cb(std::unexpected(BException::clientInnerErr));
        request(*self, std::move(cb));
      },
      [self, handle](const ApiResult<LoginResult>& reply, std::function<void(bool)> handled) {
        if (!self) return handled(true);  // the page went: the reply is dropped
        // The reply is lent for this call only; a handler that needs it later has to copy it, as
        // the 201 case of the registration does.
        handle(*self, *reply, std::move(handled));
      });
  c->hosts.retryWithHostFailover<LoginResult>(std::move(step), kSignInTries,
                                              [self, c, enabled](ApiResult<LoginResult> r) {
                                                // Uses the context before self is tested, since the
                                                // overlay does not belong to the page. A refusal by
                                                // the server is no failure here: its handler
                                                // answered true, so r holds a reply.
                                                if (!r) c->overlay.showError(c->text("network_error"));
                                                if (!self) return;
                                                self->*enabled = true;
                                                emit self->changed();
                                              });
}

}  // namespace

// ---- Login page ----

LoginPageModel::LoginPageModel(QObject* parent) : QObject(parent), ctx_(requireContext(activeSignInContext())) {}
LoginPageModel::LoginPageModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

void LoginPageModel::setEmail(const QString& v) { assignField(this, email_, v); }
void LoginPageModel::setPassword(const QString& v) { assignField(this, password_, v); }
void LoginPageModel::back() { closeIfCovering(ctx_); }

void LoginPageModel::submitLogin() {
  // The flag is tested before the fields, so a tap during a running request brings up no format
  // toast.
  if (!ctx_ || !loginEnabled_ || !checkEmailAndPassword(this, *ctx_, email_, password_)) return;
  submitWithRetry<LoginPageModel>(
      this, &LoginPageModel::loginEnabled_,
      [](LoginPageModel& p, ApiCallback<LoginResult> cb) {
        loginWithPassword(p.ctx_->globals, p.email_, p.password_, std::move(cb));
      },
      [](LoginPageModel& p, const ApiResponse<LoginResult>& reply, std::function<void(bool)> handled) {
        p.handleLoginResult(reply, std::move(handled));
      });
}

void LoginPageModel::handleLoginResult(const ApiResponse<LoginResult>& reply, std::function<void(bool)> handled) {
  SignInContext* c = ctx_;
  switch (reply.code) {
    case 0:
      // has_value is true for a plain false as well: that failure has been shown and is not
      // retried. Only a bridge error gives handled(false), which sends the whole login again,
      // within the kSignInTries limit of 10.
      completeLogin(*c, *reply.data, [handled](std::expected<bool, BridgeError> r) { handled(r.has_value()); });
      return;
    case 1006:
    case 1008:
      // Only the password is emptied, so the user need not type the e-mail again. handled(true)
      // ends the retries, as the same password would be refused again.
      setPassword(QString());
      c->overlay.showError(c->text("account_password_error"));
      return handled(true);
    default:
      if (!showSharedRefusal(*c, reply.code)) c->overlay.showProgress(refusalNoticeText(reply.code, reply.msg), true);
      return handled(true);
  }
}

// ---- Registration page ----

RegisterPageModel::RegisterPageModel(QObject* parent)
    : QObject(parent), ctx_(requireContext(activeSignInContext())) {}
RegisterPageModel::RegisterPageModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

void RegisterPageModel::setEmail(const QString& v) { assignField(this, email_, v); }
void RegisterPageModel::setPassword(const QString& v) { assignField(this, password_, v); }
void RegisterPageModel::setInviteCode(const QString& v) { assignField(this, inviteCode_, v); }
void RegisterPageModel::back() { closeIfCovering(ctx_); }

void RegisterPageModel::submitRegister() {
  if (!ctx_ || !registerEnabled_ || !checkEmailAndPassword(this, *ctx_, email_, password_)) return;
  // The code is optional: empty passes, while "abc" is refused here because a given code needs at
  // least six characters.
  if (!inviteCode_.isEmpty() && !isValidInviteCode(inviteCode_)) {
    ctx_->overlay.showToast(ctx_->text("invite_error"));
    return;
  }
  submitWithRetry<RegisterPageModel>(
      this, &RegisterPageModel::registerEnabled_,
      [](RegisterPageModel& p, ApiCallback<LoginResult> cb) {
        // The invite code stands before the password; both are QString, so swapping them would
        // still compile.
        registerAccount(p.ctx_->globals, p.email_, p.inviteCode_, p.password_, std::move(cb));
      },
      [](RegisterPageModel& p, const ApiResponse<LoginResult>& reply, std::function<void(bool)> handled) {
        p.handleRegisterResult(reply, std::move(handled));
      });
}

void RegisterPageModel::handleRegisterResult(const ApiResponse<LoginResult>& reply,
                                             std::function<void(bool)> handled) {
  SignInContext* c = ctx_;
  switch (reply.code) {
    case 0:
      // As on the login page, only a bridge error makes the registration request go out again.
      completeLogin(*c, *reply.data, [handled](std::expected<bool, BridgeError> r) { handled(r.has_value()); });
      return;
    case 201: {
      // Copied because the user answers the dialog after this reply is gone. The dialog's callback
      // holds the context and the copy but not the page, so it still works when the page has
      // closed. handled(true) follows at once, which turns the button back on while the dialog is
      // open.
      const LoginResult earlier = *reply.data;
      c->dialogs.showRegisteredBeforeDialog([c, earlier] { completeLogin(*c, earlier); });
      return handled(true);
    }
    case 1035: showVersionTooOldDialog(*c); return handled(true);
    case 1027: showRegionLimitedDialog(*c); return handled(true);
    case 1024:
      // Same text as the local format check in submitRegister, but here the server refused a code
      // that was well formed or empty.
      c->overlay.showProgress(c->text("invite_error"), true, QStringLiteral("warning"));
      return handled(true);
    case 1010:
      c->overlay.showProgress(c->text("email_taken"), true, QStringLiteral("warning"));
      return handled(true);
    default:
      c->overlay.showProgress(refusalNoticeText(reply.code, reply.msg), true);
      return handled(true);
  }
}

}  // namespace zelmio::app
