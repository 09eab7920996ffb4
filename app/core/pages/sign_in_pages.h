#pragma once
// The state and actions behind the three sign-in screens: the welcome page
// (stored-token login and visitor account), the login page and the
// registration page. A page model lives exactly as long as its page; a reply
// that arrives after the page went is dropped.

#include <optional>

#include <QObject>
#include <QString>

#include "app/core/pages/sign_in.h"

namespace zelmio::app {

// Applies the stored proxy model, DNS choice and run mode, and adds the API
// hosts to the white hosts; nothing notifies.
void applyStoredEngineSettings(SignInContext& ctx, EngineSettings& settings);

class WelcomePageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool buttonsShown READ buttonsShown NOTIFY changed)
  Q_PROPERTY(bool networkFailed READ networkFailed NOTIFY changed)
  Q_PROPERTY(bool setupFailed READ setupFailed NOTIFY changed)

 public:
  // Uses the active context of the run.
  explicit WelcomePageModel(QObject* parent = nullptr);
  explicit WelcomePageModel(SignInContext& ctx, QObject* parent = nullptr);

  bool buttonsShown() const { return buttonsShown_; }
  bool networkFailed() const { return networkFailed_; }
  // The stored token signed in but the service could not be set up.
  bool setupFailed() const { return failedSetup_.has_value(); }

  // When the page is first shown: prepare, wait the minimum, then sign in
  // with the stored token or offer the buttons.
  Q_INVOKABLE void start();
  Q_INVOKABLE void startVisitorAccount();
  Q_INVOKABLE void openLogin();
  Q_INVOKABLE void openRegister();
  // The earth image: the network-error dialog once the network failed.
  Q_INVOKABLE void earthTapped();
  // After a failed set-up, a tap on the page: the set-up once more.
  Q_INVOKABLE void retrySetup();

  bool prepareWelcome();

 signals:
  void changed();
  // The network-error dialog should open.
  void networkErrorDialogRequested();

 private:
  void afterStart(bool prepared);
  void loginWithStoredToken(const QString& token);
  void completeStoredLogin(const LoginResult& result);
  void markNetworkFailed();

  SignInContext* ctx_;
  bool started_ = false;
  bool buttonsShown_ = false;
  bool networkFailed_ = false;
  std::optional<LoginResult> failedSetup_;
};

class LoginPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(bool loginEnabled READ loginEnabled NOTIFY changed)

 public:
  explicit LoginPageModel(QObject* parent = nullptr);
  explicit LoginPageModel(SignInContext& ctx, QObject* parent = nullptr);

  QString email() const { return email_; }
  QString password() const { return password_; }
  void setEmail(const QString& v);
  void setPassword(const QString& v);
  bool loginEnabled() const { return loginEnabled_; }

  Q_INVOKABLE void submitLogin();
  Q_INVOKABLE void back();
  SignInContext* context() const { return ctx_; }

 signals:
  void changed();

 private:
  void handleLoginResult(const ApiResponse<LoginResult>& reply, std::function<void(bool)> handled);

  SignInContext* ctx_;
  QString email_;
  QString password_;
  bool loginEnabled_ = true;
};

class RegisterPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(QString inviteCode READ inviteCode WRITE setInviteCode NOTIFY changed)
  Q_PROPERTY(bool registerEnabled READ registerEnabled NOTIFY changed)

 public:
  explicit RegisterPageModel(QObject* parent = nullptr);
  explicit RegisterPageModel(SignInContext& ctx, QObject* parent = nullptr);

  QString email() const { return email_; }
  QString password() const { return password_; }
  QString inviteCode() const { return inviteCode_; }
  void setEmail(const QString& v);
  void setPassword(const QString& v);
  void setInviteCode(const QString& v);
  bool registerEnabled() const { return registerEnabled_; }

  Q_INVOKABLE void submitRegister();
  Q_INVOKABLE void back();
  SignInContext* context() const { return ctx_; }

 signals:
  void changed();

 private:
  void handleRegisterResult(const ApiResponse<LoginResult>& reply, std::function<void(bool)> handled);

  SignInContext* ctx_;
  QString email_;
  QString password_;
  QString inviteCode_;
  bool registerEnabled_ = true;
};

}  // namespace zelmio::app
