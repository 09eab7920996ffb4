#pragma once
// Whether a chosen line may be used, and the dialogs that say why not. A
// shared line is judged by the signed-in account's role, traffic and
// membership days, a special line by its own days and repair status. A line
// that passes opens the connect page, which starts it at once. The dialogs of
// the connection screens (the six refusals, the disconnect question, the
// failed start and the user guide) share one host.

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include <QObject>
#include <QString>

#include "app/core/state/account_state.h"
#include "app/core/util/records.h"

namespace zelmio::app {

class Preferences;
class Router;

enum class LineRefusal {
  None,
  MonthlyTrafficUsed,
  VipExpired,
  TrafficUsed,
  VipExpiredInvite,
  SpecialLineRepair,
  SpecialLineExpired,
};

// The shared-line gate's verdict; roles other than 2..5, or no profile, pass.
LineRefusal lineQuotaVerdict(const std::optional<UserProfile>& profile);
// Days are judged before the repair status.
LineRefusal specialLineVerdict(const SpecialLine& line);

// The share line whose id is the quick node id, across all node types in
// order; none when no line has it.
std::optional<ShareNode> findQuickNode(const NodeListState& nodes);
std::optional<SpecialLine> firstSpecialLine(const NodeListState& nodes);
// What quick connect opens: with special lines, the first one when its status
// is above 0 (else nothing); without, the quick node if listed.
std::variant<std::monostate, ShareNode, SpecialLine> quickConnectChoice(const NodeListState& nodes);

// "/zelmio" with type, auto "true" and the line's JSON as param.
QString connectLocation(const ShareNode& node);
QString connectLocation(const SpecialLine& line);

// The dialogs of the connection screens, one open at a time. Names:
// "monthlyTrafficUsed", "vipExpired", "trafficUsed", "vipExpiredInvite",
// "specialLineRepair", "specialLineExpired", "disconnectConfirm",
// "startFailed", "userGuideDesktop", "userGuidePhone"; "" when none is open.
class LineDialogs : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString dialog READ dialog NOTIFY changed)

 public:
  using Navigate = std::function<void(const QString& location)>;

  // `push` opens a page on top of the current one.
  LineDialogs(Navigate push, Preferences& prefs, QObject* parent = nullptr);

  QString dialog() const { return dialog_; }

  void showRefusal(LineRefusal refusal);
  // "断开连接" runs `disconnect` after closing.
  void showDisconnectConfirm(std::function<void()> disconnect);
  void showStartFailed();
  void showUserGuide(bool desktop);

  // Buttons by position, left to right as the dialog shows them.
  Q_INVOKABLE void pressButton(int index);
  Q_INVOKABLE void outsideTapped();
  void close();

 signals:
  void changed();

 private:
  void open(const QString& dialog);

  Navigate push_;
  Preferences& prefs_;
  QString dialog_;
  std::function<void()> disconnect_;
};

// The dialog host of this run, for pages the QML layer creates; set by the shell.
void setActiveLineDialogs(LineDialogs* dialogs);
LineDialogs* activeLineDialogs();

// The gates of the page that offers them. `go` replaces the page stack.
class LineGates {
 public:
  using Navigate = std::function<void(const QString& location)>;
  LineGates(const AccountState& account, const NodeListState& nodes, LineDialogs& dialogs, Navigate go)
      : account_(account), nodes_(nodes), dialogs_(dialogs), go_(std::move(go)) {}

  // Shows the refusal and answers false when the line may not be used.
  bool checkLineQuota();
  bool checkSpecialLine(const SpecialLine& line);
  // `pageShown` is asked after the gate: a page closed meanwhile goes nowhere.
  void openShareLine(const ShareNode& node, const std::function<bool()>& pageShown);
  void openSpecialLine(const SpecialLine& line, const std::function<bool()>& pageShown);
  void quickConnect(const std::function<bool()>& pageShown);

 private:
  const AccountState& account_;
  const NodeListState& nodes_;
  LineDialogs& dialogs_;
  Navigate go_;
};

}  // namespace zelmio::app
