#pragma once
// The settings page (default proxy model and DNS choice, with the rule
// editor beside them), the stored values behind those choices, and the two
// dialogs the welcome page offers after a network failure: the network-error
// notice and the server-address dialog that stores a new resolver.

#include <optional>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "app/core/local/preferences.h"
#include "app/core/util/enums.h"

namespace zelmio::app {

struct SignInContext;

// The stored choices; a missing or unknown value gives the default
// (AUTO_DNS, System, none).
ProxyMode readProxyModel(const Preferences& prefs);
WindowsRunMode readRunMode(const Preferences& prefs);
std::optional<QString> readDnsAddr(const Preferences& prefs);
bool saveProxyModel(Preferences& prefs, ProxyMode mode);
bool saveDnsAddr(Preferences& prefs, const QString& key);

// Whether a typed server address (already trimmed) may be stored: an https
// address with a host, holding at least one ".", of reasonable length.
bool isAcceptedServerAddress(const QString& text);
// "resolveh" in payload form; false without a payload key or when it was not written.
bool saveResolveHost(Preferences& prefs, const QString& text);

class SettingsPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int proxyMode READ proxyMode NOTIFY changed)
  Q_PROPERTY(QString dnsKey READ dnsKey NOTIFY changed)
  // Each entry: {key, name (a text id), bare}; shown as name + ":" + bare.
  Q_PROPERTY(QVariantList dnsOptions READ dnsOptions CONSTANT)

 public:
  // Uses the active context of the run.
  explicit SettingsPageModel(QObject* parent = nullptr);
  explicit SettingsPageModel(SignInContext& ctx, QObject* parent = nullptr);

  int proxyMode() const;
  QString dnsKey() const { return dnsKey_; }
  QVariantList dnsOptions() const;

  // Reads the stored DNS choice in a later turn of the event loop.
  Q_INVOKABLE void start();
  Q_INVOKABLE void chooseProxyMode(int code);
  Q_INVOKABLE void chooseDns(const QString& key);
  Q_INVOKABLE void back();

 signals:
  void changed();

 private:
  SignInContext* ctx_;
  QString dnsKey_;
};

// The welcome page's two network dialogs; the address typed stays for as
// long as the page, so a reopened dialog shows it again.
class NetworkDialogsModel : public QObject {
  Q_OBJECT
  // "" (none), "networkError" or "serverAddress".
  Q_PROPERTY(QString dialog READ dialog NOTIFY changed)
  Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY changed)
  Q_PROPERTY(QString supportEmail READ supportEmail NOTIFY changed)
  Q_PROPERTY(QString supportTelegram READ supportTelegram NOTIFY changed)

 public:
  explicit NetworkDialogsModel(QObject* parent = nullptr);
  explicit NetworkDialogsModel(SignInContext& ctx, QObject* parent = nullptr);

  QString dialog() const { return dialog_; }
  QString address() const { return address_; }
  void setAddress(const QString& v);
  QString supportEmail() const;
  QString supportTelegram() const;

  Q_INVOKABLE void showNetworkErrorDialog();
  Q_INVOKABLE void showServerAddressDialog();
  Q_INVOKABLE void cancel();
  // The network-error dialog's "Ok": on to the server-address dialog.
  Q_INVOKABLE void confirmNetworkError();
  Q_INVOKABLE void confirmServerAddress();
  // Only the server-address dialog closes on a tap outside it.
  Q_INVOKABLE void outsideTapped();

 signals:
  void changed();

 private:
  void open(const QString& dialog);

  SignInContext* ctx_;
  QString dialog_;
  QString address_;
};

}  // namespace zelmio::app
