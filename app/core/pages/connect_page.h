#pragma once
// The connect page: starts and stops the engine for one line, switches the
// run mode (TUN or system proxy) and the proxy model, tests the line's
// latency, and offers every value the page shows, already in the form it is
// shown in. The connection outlives the page: leaving it stops nothing.

#include <optional>

#include <QObject>
#include <QString>

#include "app/core/pages/line_pages.h"
#include "app/core/ui/router.h"

namespace zelmio::app {

class ConnectPageModel : public QObject {
  Q_OBJECT
  // The line.
  Q_PROPERTY(bool hasLine READ hasLine NOTIFY lineChanged)
  Q_PROPERTY(bool isShare READ isShare NOTIFY lineChanged)
  Q_PROPERTY(bool isSpecial READ isSpecial NOTIFY lineChanged)
  Q_PROPERTY(bool titleShown READ titleShown NOTIFY lineChanged)
  Q_PROPERTY(QString lineName READ lineName NOTIFY lineChanged)
  Q_PROPERTY(QString flag READ flag NOTIFY lineChanged)
  Q_PROPERTY(QString bandwidth READ bandwidth NOTIFY lineChanged)
  Q_PROPERTY(QString addr READ addr NOTIFY lineChanged)
  // The latency of the line's tag: shown at all, timed out, value and colour.
  Q_PROPERTY(bool delayShown READ delayShown NOTIFY delayChanged)
  Q_PROPERTY(bool delayTimeout READ delayTimeout NOTIFY delayChanged)
  Q_PROPERTY(QString delayMs READ delayMs NOTIFY delayChanged)
  Q_PROPERTY(QString delayColour READ delayColour NOTIFY delayChanged)
  // Remaining traffic of the account, in K and rounded G.
  Q_PROPERTY(QString trafficK READ trafficK NOTIFY accountChanged)
  Q_PROPERTY(QString trafficG READ trafficG NOTIFY accountChanged)
  // The benefit card: "" (none), "special" or "vip"; its days, or expired.
  Q_PROPERTY(QString benefitKind READ benefitKind NOTIFY accountChanged)
  Q_PROPERTY(QString benefitDays READ benefitDays NOTIFY accountChanged)
  Q_PROPERTY(bool benefitExpired READ benefitExpired NOTIFY accountChanged)
  // The engine: status code (ZelmioStatus), rates in K, run time.
  Q_PROPERTY(int status READ status NOTIFY connectionChanged)
  Q_PROPERTY(QString txK READ txK NOTIFY connectionChanged)
  Q_PROPERTY(QString rxK READ rxK NOTIFY connectionChanged)
  Q_PROPERTY(QString runTime READ runTime NOTIFY connectionChanged)
  // The settings: proxy-mode code and the text id of its name; the run mode.
  Q_PROPERTY(int proxyMode READ proxyMode NOTIFY settingsChanged)
  Q_PROPERTY(QString proxyModeTextId READ proxyModeTextId NOTIFY settingsChanged)
  Q_PROPERTY(bool tunMode READ tunMode NOTIFY settingsChanged)

 public:
  explicit ConnectPageModel(QObject* parent = nullptr);
  ConnectPageModel(const LineScreenContext& ctx, QObject* parent = nullptr);

  // The page's location ("/zelmio?type=..."); its line comes from the query.
  Q_INVOKABLE void start(const QString& location);

  Q_INVOKABLE void toggleConnection();
  Q_INVOKABLE void startConnection();
  Q_INVOKABLE void switchRunMode(bool tun);
  // A `ProxyMode` code; any other value only closes the picker.
  Q_INVOKABLE void changeProxyModel(int code);
  Q_INVOKABLE void pingCurrentLine();
  // True when the back was handled here (the disconnect question opened).
  Q_INVOKABLE bool backCheck();
  // The page's own back arrow.
  Q_INVOKABLE void backArrow();
  // The benefit card's renewal link.
  Q_INVOKABLE void openRenewal();

  bool hasLine() const { return share_ || special_; }
  bool isShare() const { return share_.has_value(); }
  bool isSpecial() const { return !share_ && special_; }
  bool titleShown() const { return !lineName().isEmpty() && !country().isEmpty(); }
  QString lineName() const;
  QString country() const;
  QString flag() const;
  QString bandwidth() const;
  QString addr() const { return special_ ? special_->addr : QString(); }
  bool delayShown() const;
  bool delayTimeout() const;
  QString delayMs() const;
  QString delayColour() const;
  QString trafficK() const;
  QString trafficG() const;
  QString benefitKind() const;
  QString benefitDays() const;
  bool benefitExpired() const;
  int status() const;
  QString txK() const;
  QString rxK() const;
  QString runTime() const;
  int proxyMode() const;
  QString proxyModeTextId() const;
  bool tunMode() const;

 signals:
  void lineChanged();
  void delayChanged();
  void accountChanged();
  void connectionChanged();
  void settingsChanged();

 private:
  std::optional<OutboundRecord> record() const;
  std::optional<int> latency() const;
  void restartConnection();

  LineScreenContext ctx_;
  std::optional<ShareNode> share_;
  std::optional<SpecialLine> special_;
  bool started_ = false;
};

// The text id of a proxy mode's name on the page: AUTO_WHITE and DIRECT
// share the white-list name.
QString proxyModeNameTextId(ProxyMode mode);
// The modes the picker offers, in order.
inline constexpr ProxyMode kPickerModes[] = {ProxyMode::AUTO_WHITE, ProxyMode::AUTO_DNS, ProxyMode::GLOBAL_PROXY};

}  // namespace zelmio::app
