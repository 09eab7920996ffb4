#pragma once
// The signed-in user's records at the backend: coupons (listed and redeemed),
// purchase records and, for agents, the agent figures. Each page makes its
// own model; replies that come after the page went change nothing.

#include <cstdint>
#include <expected>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "app/core/backend/api_client.h"
#include "app/core/local/app_globals.h"
#include "app/core/util/records.h"

namespace zelmio::app {

struct SignInContext;
struct UserProfile;

struct Coupon {
  std::int64_t id = 0;
  QString name;
  std::int64_t flow = 0;   // KB
  std::int64_t money = 0;  // cents
  QString status;
  std::int64_t time = 0;   // days of the line package
  QString validity;
};

struct PurchaseRecord {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  QString created_at;
  std::int64_t money = 0;
  QString package_name;
};

struct AgentOverview {
  std::int64_t uid = 0;
  std::int64_t slave_count = 0;
  std::int64_t vip_count = 0;
  std::int64_t pending_money = 0;  // cents
  std::int64_t scale = 0;
  std::int64_t settle_type = 0;
};

struct AgentPeriod {
  std::int64_t new_slave = 0;
  std::int64_t order = 0;
  std::int64_t money = 0;  // cents
};

struct AgentReport {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  QString record_date;
  std::int64_t new_slave = 0;
  std::int64_t total_slave = 0;
  std::int64_t money = 0;  // cents
  bool settle = false;
};

struct AgentDetail {
  AgentOverview over_view;
  AgentPeriod today;
  AgentPeriod month;
  QList<AgentReport> reports;  // empty when the reply has none
};

// `data` absent or null: none; not a list: an empty list; an item with a
// missing or mistyped key: a format fault of the whole reply.
[[nodiscard]] std::expected<std::optional<QList<Coupon>>, FormatError> parseCouponList(const QJsonValue& data);
[[nodiscard]] std::expected<std::optional<QList<PurchaseRecord>>, FormatError> parsePurchaseRecords(const QJsonValue& data);
[[nodiscard]] std::expected<std::optional<AgentDetail>, FormatError> parseAgentDetail(const QJsonValue& data);

// Pending coupons ("open" as received) first; each group keeps its order.
void orderCoupons(QList<Coupon>& coupons);
// "open", "close", "over" by the lower-cased prefix, else "" (shown as received).
QString couponStatusKind(const QString& status);
// Traffic of a coupon: whole G of 1,024,000 KB, else whole M of 1024 KB.
QString couponTrafficText(std::int64_t flowKb);
// Cents as a decimal with at least one digit after the point (500 → 5.0).
QString couponMoneyText(std::int64_t cents);
// An ISO 8601 date in local time as year-month-day without leading zeros;
// none when it cannot be read.
std::optional<QString> shortLocalDate(const QString& iso);
// Cents cut to whole units, then ".00" (1999 → 19.00).
QString recordPriceText(std::int64_t cents);
// uid then id, without separator.
QString orderNumber(const PurchaseRecord& r);
// Cents as a decimal with two places (1999 → 19.99, -5 → -0.05).
QString centsText(std::int64_t cents);

void fetchCouponList(const AppGlobals& globals, std::int64_t uid, ApiCallback<std::optional<QList<Coupon>>> done);
void redeemCoupon(const AppGlobals& globals, std::int64_t id, std::int64_t uid,
                  ApiCallback<std::optional<UserProfile>> done);
void fetchOrderList(const AppGlobals& globals, std::int64_t uid,
                    ApiCallback<std::optional<QList<PurchaseRecord>>> done);
void fetchAgentDetail(const AppGlobals& globals, std::int64_t uid, ApiCallback<std::optional<AgentDetail>> done);

// The coupon page: the list, its load and refresh, and redeeming.
class CouponPageModel : public QObject {
  Q_OBJECT
  // [{id, title, kind, statusText, lines: [texts], expiry, redeemable}]
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)

 public:
  explicit CouponPageModel(QObject* parent = nullptr);
  CouponPageModel(SignInContext& ctx, QObject* parent);

  QVariantList cards() const;
  const QList<Coupon>& coupons() const { return coupons_; }

  Q_INVOKABLE void start();
  Q_INVOKABLE void load();
  Q_INVOKABLE void redeem(qint64 id);

 signals:
  void changed();

 private:
  SignInContext* ctx_;
  QList<Coupon> coupons_;
  bool started_ = false;
};

// The purchase-record page.
class PurchaseRecordModel : public QObject {
  Q_OBJECT
  // [{buy, price, date, order}]
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  explicit PurchaseRecordModel(QObject* parent = nullptr);
  PurchaseRecordModel(SignInContext& ctx, QObject* parent);

  QVariantList rows() const;
  Q_INVOKABLE void start();
  Q_INVOKABLE void load();

 signals:
  void changed();

 private:
  SignInContext* ctx_;
  QList<PurchaseRecord> records_;
  bool started_ = false;
};

// The agent page: loads the figures once; failures are silent.
class AgentPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  // [{title, rows: [{label, value}]}]: overview, today, this month; texts in the active language.
  Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
  // [{date, line, settled}] in the order of the reply.
  Q_PROPERTY(QVariantList reports READ reports NOTIFY changed)

 public:
  explicit AgentPageModel(QObject* parent = nullptr);
  AgentPageModel(SignInContext& ctx, QObject* parent);

  bool loaded() const { return loaded_; }
  QVariantList sections() const;
  QVariantList reports() const;
  const std::optional<AgentDetail>& detail() const { return detail_; }
  Q_INVOKABLE void start();

 signals:
  void changed();

 private:
  SignInContext* ctx_;
  std::optional<AgentDetail> detail_;
  bool loaded_ = false;
  bool started_ = false;
};

}  // namespace zelmio::app
