#pragma once
// The signed-in user's own pages: the side menu of the page frame with its
// account card, the Me page with the upgrade dialog, the four account forms
// (bind, change e-mail, nickname, password) and account cancellation.
// Texts are looked up by id at display time, so a change of language
// redraws them without rebuilding anything here.

#include <cstdint>
#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "app/core/backend/api_client.h"
#include "app/core/backend/site_config.h"
#include "app/core/state/account_state.h"

namespace zelmio::app {

struct SignInContext;
class PageDialogs;

struct SideMenuLink {
  QString route;
  QString icon;
  const char* title;  // text id
  QString action;     // "" navigates; "cancelAccount" opens the cancellation notice
};

struct SideMenuEntry {
  QString route;  // empty for a group heading
  QString icon;
  const char* title;
  QList<SideMenuLink> children;
};

// The menu for the profile held at that moment (none counts as no e-mail
// and no role).
QList<SideMenuEntry> buildSideMenuEntries(const std::optional<UserProfile>& profile);

// The menu as the view draws it for `currentRoute`: entries with "selected",
// groups with "expanded", children with "selected".
QVariantList sideMenuView(const QList<SideMenuEntry>& entries, const QString& currentRoute);

// K amounts to whole G (/1,024,000) or M (/1024), halves away from zero.
std::int64_t roundedDiv(std::int64_t amount, std::int64_t unit);

// A line of mixed colours: each segment {text, tone}; tone is "", "red" or "accent".
using TextLine = QVariantList;

// The account card at the foot of the side menu.
QList<TextLine> sideAccountCardLines(const UserProfile& p, bool chinese);
// The Me page's account header: name, e-mail, traffic, membership, packets.
QList<TextLine> meHeaderLines(const UserProfile& p, bool chinese);
// The Me page's name: nickname, else e-mail, else user name.
QString meDisplayName(const UserProfile& p);

// One line of a Me page card or of its shortcut row.
struct MeEntry {
  QString image;
  const char* title;
  QString route;   // pushed
  QString action;  // "" pushes; "cancelAccount", "upgrade"
  QString extra;   // shown after the title (the offered version)
};
enum class MeSection { Shortcuts, Services, Account, Information };
QList<MeEntry> meEntries(MeSection section, const UserProfile& p, const std::optional<AppVersionInfo>& offered,
                         const QString& appVersion);

// The request bodies of the account forms, keys in the backend's order.
OrderedJson bindEmailRequestToJson(std::int64_t uid, const QString& email, const QString& password,
                                   const QString& inviter, const Device& device);
OrderedJson changeEmailRequestToJson(std::int64_t uid, const Device& device, const QString& email);
OrderedJson changeNicknameRequestToJson(std::int64_t uid, const Device& device, const QString& nickName);
OrderedJson changePasswordRequestToJson(std::int64_t uid, const Device& device, const QString& password);

void bindEmail(const AppGlobals& globals, const QString& email, const QString& inviteCode, const QString& password,
               std::int64_t uid, ApiCallback<std::optional<UserProfile>> done);
void changeEmail(const AppGlobals& globals, const QString& email, std::int64_t uid, ApiCallback<EmptyResult> done);
void changeNickname(const AppGlobals& globals, const QString& nickName, std::int64_t uid,
                    ApiCallback<EmptyResult> done);
void changePassword(const AppGlobals& globals, const QString& password, std::int64_t uid,
                    ApiCallback<std::optional<UserProfile>> done);
void cancelAccount(const AppGlobals& globals, std::int64_t uid, ApiCallback<EmptyResult> done);

// The nickname field takes at most this many characters.
inline constexpr int kMaxNicknameLength = 16;

// What the side menu, its account card and the Me page read, redrawn on every
// change of the account, the site settings and the language.
class AccountView : public QObject {
  Q_OBJECT
  Q_PROPERTY(int revision READ revision NOTIFY changed)
  Q_PROPERTY(bool hasProfile READ hasProfile NOTIFY changed)
  Q_PROPERTY(QString displayName READ displayName NOTIFY changed)

 public:
  AccountView(SignInContext& ctx, PageDialogs& dialogs, QObject* parent = nullptr);

  int revision() const { return revision_; }
  bool hasProfile() const;
  QString displayName() const;

  Q_INVOKABLE QVariantList sideMenu(const QString& route) const;
  Q_INVOKABLE QVariantList accountCard() const;
  Q_INVOKABLE QVariantList meHeader() const;
  // "shortcuts", "services", "account", "information".
  Q_INVOKABLE QVariantList meCard(const QString& section) const;
  // A menu line or Me entry was tapped: its action, else "go" (menu) or "push" (Me page).
  Q_INVOKABLE void menuTapped(const QString& route, const QString& action);
  Q_INVOKABLE void meTapped(const QString& route, const QString& action);

 signals:
  void changed();

 private:
  void bump();

  SignInContext& ctx_;
  PageDialogs& dialogs_;
  int revision_ = 0;
};

// The dialogs of the account pages: the cancellation notice and the upgrade offer.
class PageDialogs : public QObject {
  Q_OBJECT
  // "" (none), "cancelAccount" or "upgrade".
  Q_PROPERTY(QString dialog READ dialog NOTIFY changed)
  Q_PROPERTY(QString upgradeVersion READ upgradeVersion NOTIFY changed)
  Q_PROPERTY(QString upgradeNote READ upgradeNote NOTIFY changed)

 public:
  explicit PageDialogs(SignInContext& ctx, QObject* parent = nullptr);

  QString dialog() const { return dialog_; }
  QString upgradeVersion() const { return upgrade_.version; }
  QString upgradeNote() const { return upgrade_.note; }

  void showCancelAccountNotice();
  void openUpgradeDialog(const std::optional<AppVersionInfo>& record);
  Q_INVOKABLE void confirmCancelAccount();
  // "upgrade": the offered address goes to the platform's launcher; the dialog stays.
  Q_INVOKABLE void openUpgradeLink();
  Q_INVOKABLE void close();
  // The upgrade dialog closes on a tap outside it, the notice does not.
  Q_INVOKABLE void outsideTapped();
  // Closes every page and dialog that can be closed, then shows "/login".
  void returnToLogin();

 signals:
  void changed();
  void openUrlRequested(const QString& url);

 private:
  // An indication shown for the notice duration, then taken down.
  void showLasting(const QString& text, const QString& sign);

  SignInContext& ctx_;
  QString dialog_;
  AppVersionInfo upgrade_;
  bool cancelling_ = false;
};

// The four account forms; each page makes its own and uses the fields it shows.
class AccountFormModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(QString inviteCode READ inviteCode WRITE setInviteCode NOTIFY changed)
  Q_PROPERTY(QString nickname READ nickname WRITE setNickname NOTIFY changed)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)

 public:
  explicit AccountFormModel(QObject* parent = nullptr);
  explicit AccountFormModel(SignInContext& ctx, QObject* parent = nullptr);

  QString email() const { return email_; }
  QString password() const { return password_; }
  QString inviteCode() const { return inviteCode_; }
  QString nickname() const { return nickname_; }
  bool enabled() const { return enabled_; }
  void setEmail(const QString& v);
  void setPassword(const QString& v);
  void setInviteCode(const QString& v);
  // Longer text is cut to kMaxNicknameLength characters.
  void setNickname(const QString& v);

  Q_INVOKABLE void submitBindEmail();
  Q_INVOKABLE void submitChangeEmail();
  Q_INVOKABLE void submitChangeNickname();
  Q_INVOKABLE void submitChangePassword();

 signals:
  void changed();

 private:
  using ChangeRequest = std::function<void(std::int64_t uid, ApiCallback<EmptyResult> done)>;

  bool begin();
  void finish();
  // The e-mail and nickname changes: on code 0 `edit` the held profile, show
  // success and reload it; `refusal` handles a code of its own (true), any
  // other gets the general notice.
  void changeHeldField(ChangeRequest request, std::function<void(UserProfile&)> edit,
                       std::function<bool(std::int64_t)> refusal);
  void assign(QString& field, const QString& value);
  void showErrorBox(const QString& text);

  SignInContext* ctx_;
  QString email_;
  QString password_;
  QString inviteCode_;
  QString nickname_;
  bool enabled_ = true;
};

}  // namespace zelmio::app
