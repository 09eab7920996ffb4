#pragma once
// The market page: the package list (loaded once per run, kept in the
// engine settings), its three sections of cards, the guards before a
// purchase (a bound e-mail, a running VIP package for traffic), the month
// sheet of a special line, and the hand-over to the purchase flow.

#include <cstdint>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "app/core/pages/checkout.h"
#include "app/core/state/packages.h"

namespace zelmio::app {

struct SignInContext;
struct UserProfile;
class Preferences;

// True with a bound e-mail or once the suggestion was ignored.
bool passesBindEmailCheck(const UserProfile& profile, const Preferences& prefs);

class MarketPageModel : public QObject {
  Q_OBJECT
  // "loading", "empty" or "list".
  Q_PROPERTY(QString state READ state NOTIFY changed)
  // [{title, offset}] for the non-empty VIP groups.
  Q_PROPERTY(QVariantList vipTabs READ vipTabs NOTIFY changed)
  Q_PROPERTY(QVariantList vipCards READ vipCards NOTIFY changed)
  Q_PROPERTY(QVariantList trafficCards READ trafficCards NOTIFY changed)
  Q_PROPERTY(QVariantList specialCards READ specialCards NOTIFY changed)
  Q_PROPERTY(QString specialBonus READ specialBonus NOTIFY changed)
  // "", "bindEmail", "trafficNeedsVip" or "specialSheet".
  Q_PROPERTY(QString dialog READ dialog NOTIFY dialogChanged)
  Q_PROPERTY(int sheetMinimum READ sheetMinimum NOTIFY dialogChanged)
  Q_PROPERTY(int months READ months WRITE setMonths NOTIFY dialogChanged)

 public:
  explicit MarketPageModel(QObject* parent = nullptr);
  MarketPageModel(SignInContext& ctx, QObject* parent);

  QString state() const;
  QVariantList vipTabs() const;
  QVariantList vipCards() const;
  QVariantList trafficCards() const;
  QVariantList specialCards() const;
  QString specialBonus() const;
  QString dialog() const { return dialog_; }
  int sheetMinimum() const { return sheetMinimum_; }
  int months() const { return months_; }
  void setMonths(int m);

  Q_INVOKABLE void start();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void tapVip(int index);
  Q_INVOKABLE void tapTraffic(int index);
  Q_INVOKABLE void tapSpecial(int index);
  Q_INVOKABLE void confirmSheet();
  Q_INVOKABLE void closeDialog();
  Q_INVOKABLE void goBind();
  Q_INVOKABLE void ignoreBind();
  Q_INVOKABLE void openIssues();
  Q_INVOKABLE void back();

  // The VIP packages in strip order: month, quarter, year.
  QList<VipPackage> vipStrip() const;

 signals:
  void changed();
  void dialogChanged();

 private:
  bool bindChecked();
  void buy(const GoodsInfo& goods);

  SignInContext* ctx_;
  PurchaseFlow* flow_ = nullptr;
  QString dialog_;
  int sheetMinimum_ = 3;
  int months_ = 6;
  int sheetPackage_ = -1;
  bool started_ = false;
};

}  // namespace zelmio::app
