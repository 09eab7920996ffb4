#pragma once
// Paying for goods: the order is created at the backend, its payment page
// goes to the URL launcher (http and https only), and the order's status is
// asked for until it is paid, refused or given up. Everything runs on the UI
// event loop; a page keeps only the watch of its latest order.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "app/core/backend/api_client.h"
#include "app/core/local/app_globals.h"
#include "app/core/util/records.h"

namespace zelmio::app {

struct SignInContext;

struct GoodsInfo {
  std::int64_t gid = 0;
  std::int64_t price = 0;  // cents, as listed (never times the count)
  QString name;
  std::int64_t count = 1;
  QString tag;
};
OrderedJson goodsInfoToJson(const GoodsInfo& g);

struct CheckoutResult {
  QString param;  // the payment page address, base64
  QString oid;
  QString platform;
  QString referer;  // "" when absent or null
};
[[nodiscard]] std::expected<std::optional<CheckoutResult>, FormatError> parseCheckoutResult(const QJsonValue& data);

struct OrderStatus {
  QString id;
  QString status;
};
[[nodiscard]] std::expected<std::optional<OrderStatus>, FormatError> parseOrderStatus(const QJsonValue& data);

// The payment page's address from `param`: strict base64, each byte one
// Latin-1 character, a URL with a host whose scheme is http or https.
std::optional<QUrl> decodePaymentUrl(const QString& param);

// Where addresses are opened. `inApp` asks for the in-app view with the
// given Referer; the opener says whether it accepted the address. The shell
// installs the system's default handler (it has no in-app view).
struct UrlOpenRequest {
  QUrl url;
  bool inApp = false;
  QString referer;
};
using UrlOpener = std::function<bool(const UrlOpenRequest&)>;
void setUrlOpener(UrlOpener opener, bool supportsInAppView = false);
bool openExternalUrl(const UrlOpenRequest& request);
bool urlOpenerSupportsInAppView();

void checkout(const AppGlobals& globals, std::int64_t uid, const GoodsInfo& goods,
              ApiCallback<std::optional<CheckoutResult>> done);
void queryOrderInfo(const AppGlobals& globals, std::int64_t uid, const QString& oid,
                    ApiCallback<std::optional<OrderStatus>> done);

// One order's status watch: up to 10 queries; `result` gets true (paid) or
// false (refused, or still pending after a wait), then `finished` with the
// error, if any: an integer code, or a failure of the request.
class OrderWatch : public QObject {
  Q_OBJECT
 public:
  struct Error {
    std::optional<std::int64_t> code;  // none: the request failed
  };
  static constexpr int kMaxPolls = 10;

  OrderWatch(const AppGlobals& globals, std::int64_t uid, QString oid, QObject* parent = nullptr);
  void start();
  void cancel();
  int polls() const { return polls_; }

 signals:
  void result(bool paid);
  void finished(std::optional<OrderWatch::Error> error);

 private:
  void poll();
  void end(std::optional<Error> error);

  const AppGlobals& globals_;
  std::int64_t uid_;
  QString oid_;
  int polls_ = 0;
  bool ended_ = false;
};

// The buying page's side of a purchase. `paid` is what a paid order runs.
class PurchaseFlow : public QObject {
  Q_OBJECT
 public:
  using RequestOrder = std::function<void(ApiCallback<std::optional<CheckoutResult>>)>;

  PurchaseFlow(SignInContext& ctx, QObject* page);
  // The market's purchase: checkout, then the profile is reloaded once paid.
  void purchaseGoods(std::int64_t uid, const GoodsInfo& goods);
  // Any order request with its own paid action (a special line's renewal).
  void run(std::int64_t uid, RequestOrder request, std::function<void()> paid);
  // Shows "Querying order" and starts the watch, replacing any earlier one.
  bool pollOrderUntilDone(std::int64_t uid, const QString& oid, std::function<void()> paid);
  OrderWatch* currentWatch() const { return watch_; }

 private:
  SignInContext& ctx_;
  QPointer<QObject> page_;
  QPointer<OrderWatch> watch_;
};

}  // namespace zelmio::app
