/*
 * Creates an order at the backend, sends the user to its payment page and then asks for the
 * order's status until there is an outcome. A purchase runs as a chain of callbacks: the order
 * reply yields an address and an order id, the address goes to the installed opener, and after a
 * wait the id is handed to a watch that polls. The watch reports through signals, which the flow
 * turns into overlay messages and the paid action. The opener is shared by the whole process and
 * has to be installed before an address can be opened.
 */
#include "app/core/pages/checkout.h"

#include <QJsonObject>
#include <QTimer>

#include "app/core/pages/sign_in.h"
#include "app/core/state/account_state.h"
#include "app/core/ui/app_root.h"
#include "app/core/ui/overlay.h"
#include "app/core/util/app_log.h"
#include "app/core/util/app_timing.h"
#include "app/core/util/base64.h"

namespace zelmio::app {

namespace {

// Until setUrlOpener runs, the opener is empty and openExternalUrl returns false.
struct Launcher {
  UrlOpener opener;
  bool inAppView = false;
};
Launcher& launcher() {
  static Launcher l;
  return l;
}

const QString kQueryingId = QStringLiteral("querying_order");

}  // namespace

OrderedJson goodsInfoToJson(const GoodsInfo& g) {
  return OrderedJson::Object{{QStringLiteral("gid"), g.gid},
                             {QStringLiteral("price"), g.price},
                             {QStringLiteral("name"), g.name},
                             {QStringLiteral("count"), g.count},
                             {QStringLiteral("tag"), g.tag}};
}

std::expected<std::optional<CheckoutResult>, FormatError> parseCheckoutResult(const QJsonValue& data) {
  // Absent or null data is a valid empty result, not a format fault, so callers have to test the
  // inner optional too.
  if (data.isUndefined() || data.isNull()) return std::optional<CheckoutResult>{};
  if (!data.isObject()) return std::unexpected(FormatError{QStringLiteral("CheckoutResult is not an object")});
  const QJsonObject o = data.toObject();
  RecordReader r(o, QStringLiteral("CheckoutResult"));
  CheckoutResult c{r.text("param"), r.text("oid"), r.text("platform"), r.optionalText("referer")};
  if (r.error()) return std::unexpected(*r.error());
  return std::optional<CheckoutResult>(std::move(c));
}

std::expected<std::optional<OrderStatus>, FormatError> parseOrderStatus(const QJsonValue& data) {
  if (data.isUndefined() || data.isNull()) return std::optional<OrderStatus>{};
  if (!data.isObject()) return std::unexpected(FormatError{QStringLiteral("OrderStatus is not an object")});
  const QJsonObject o = data.toObject();
  RecordReader r(o, QStringLiteral("OrderStatus"));
  OrderStatus s{r.text("id"), r.text("status")};
  if (r.error()) return std::unexpected(*r.error());
  return std::optional<OrderStatus>(std::move(s));
}

std::optional<QUrl> decodePaymentUrl(const QString& param) {
  auto bytes = decodeBase64Strict(param.toLatin1());
  if (!bytes || param.isEmpty()) return std::nullopt;
  const QUrl url(QString::fromLatin1(*bytes), QUrl::StrictMode);
  if (!isBrowsableUrl(url.toString())) return std::nullopt;
  return url;
}

void setUrlOpener(UrlOpener opener, bool supportsInAppView) {
  launcher().opener = std::move(opener);
  launcher().inAppView = supportsInAppView;
}

bool openExternalUrl(const UrlOpenRequest& request) {
  // Whatever the caller, nothing but a web address leaves the application.
  if (!isBrowsableUrl(request.url.toString()) || !launcher().opener) return false;
  return launcher().opener(request);
}

bool urlOpenerSupportsInAppView() { return launcher().inAppView; }

void checkout(const AppGlobals& globals, std::int64_t uid, const GoodsInfo& goods,
              ApiCallback<std::optional<CheckoutResult>> done) {
  const OrderedJson body = OrderedJson::Object{{QStringLiteral("uid"), uid},
                                               {QStringLiteral("device_info"), deviceInfoToJson(globals.device)},
                                               {QStringLiteral("goods_info"), goodsInfoToJson(goods)},
                                               {QStringLiteral("platform"), QStringLiteral("stripe")}};
  postApi<std::optional<CheckoutResult>>(initApiClient(globals.currentHost), body, parseCheckoutResult,
                                         QStringLiteral("/api_v2/checkout"), std::move(done));
}

// The host is read from the globals on each call, so a watch follows a change of host between two
// polls.
void queryOrderInfo(const AppGlobals& globals, std::int64_t uid, const QString& oid,
                    ApiCallback<std::optional<OrderStatus>> done) {
  const OrderedJson body = OrderedJson::Object{{QStringLiteral("uid"), uid},
                                               {QStringLiteral("device_info"), deviceInfoToJson(globals.device)},
                                               {QStringLiteral("oid"), oid},
                                               {QStringLiteral("platform_order"), OrderedJson()}};
  postApi<std::optional<OrderStatus>>(initApiClient(globals.currentHost), body, parseOrderStatus,
                                      QStringLiteral("/api_v2/order_info"), std::move(done));
}

// ---- The status watch ----

OrderWatch::OrderWatch(const AppGlobals& globals, std::int64_t uid, QString oid, QObject* parent)
    : QObject(parent), globals_(globals), uid_(uid), oid_(std::move(oid)) {}

void OrderWatch::start() { poll(); }

// Only sets the flag: a request in flight goes on, but its reply is dropped. `finished` is not
// emitted afterwards, so whoever cancels must also delete the watch.
void OrderWatch::cancel() { ended_ = true; }

// The flag is set before the signal, so `finished` goes out at most once, and not at all after
// cancel().
void OrderWatch::end(std::optional<Error> error) {
  if (ended_) return;
  ended_ = true;
  emit finished(error);
}

void OrderWatch::poll() {
  if (ended_) return;
  // Counted before the request is sent, so the number covers queries still waiting for a reply.
  ++polls_;
  QPointer<OrderWatch> self(this);
  queryOrderInfo(globals_, uid_, oid_, [self](ApiResult<std::optional<OrderStatus>> reply) {
    // The reply can arrive after the watch was deleted or cancelled; the guarded pointer has to be
    // tested before the flag is read.
    if (!self || self->ended_) return;
    if (!reply) return self->end(Error{std::nullopt});
    if (reply->code != 0) return self->end(Error{reply->code});
    // A reply with code 0 but no order becomes error code 0, which the flow shows as "Error Code
    // :0". Only a failed request carries no code.
    if (!reply->data || !*reply->data) return self->end(Error{std::int64_t{0}});
    const QString& status = (*reply->data)->status;
    if (status == QLatin1String("successed")) {
      emit self->result(true);
      return self->end(std::nullopt);
    }
    if (status == QLatin1String("canceled") || status == QLatin1String("expired") ||
        status == QLatin1String("failed")) {
      emit self->result(false);
      return self->end(std::nullopt);
    }
    // Every other status counts as pending. The watch is the timer's context object, so deleting
    // it also drops the wait.
    QTimer::singleShot(appTimings().orderPollInterval, self, [self] {
      if (!self || self->ended_) return;
      emit self->result(false);
      // With ten pending replies, the tenth wait ends here without an eleventh query. This end
      // carries no error either, so `finished` without an error does not mean paid.
      if (self->polls_ >= kMaxPolls) {
        emit self->result(false);
        return self->end(std::nullopt);
      }
      self->poll();
    });
  });
}

// ---- The purchase ----

PurchaseFlow::PurchaseFlow(SignInContext& ctx, QObject* page) : QObject(page), ctx_(ctx), page_(page) {}

void PurchaseFlow::purchaseGoods(std::int64_t uid, const GoodsInfo& goods) {
  SignInContext* c = &ctx_;
  run(
      uid, [c, uid, goods](ApiCallback<std::optional<CheckoutResult>> done) { checkout(c->globals, uid, goods, std::move(done)); },
      [c] {
        // The payment already stands at this point, so a failed reload is only logged.
        c->root.accountState().reloadUserProfile(c->globals, [](std::expected<bool, BException> r) {
          if (!r) logDebug(QStringLiteral("profile reload after payment: ") + toText(r.error()));
        });
      });
}

void PurchaseFlow::run(std::int64_t uid, RequestOrder request, std::function<void()> paid) {
  SignInContext* c = &ctx_;
  c->overlay.showProgress(c->text("loading_dots"), false);
  QPointer<PurchaseFlow> self(this);
  request([c, self, uid, paid = std::move(paid)](ApiResult<std::optional<CheckoutResult>> reply) {
    auto innerError = [c](const QString& why) {
      logError(QStringLiteral("checkout err:") + why);
      c->overlay.showError(c->text("inner_error"));
    };
    if (!reply) return innerError(toText(reply.error()));
    const bool shown = self && self->page_;
    if (reply->code != 0 || !reply->data || !*reply->data || !shown) {
      c->overlay.showError(QStringLiteral("Error Code:") + QString::number(reply->code));
      return;
    }
    const CheckoutResult& result = **reply->data;
    const auto url = decodePaymentUrl(result.param);
    if (!url) return innerError(QStringLiteral("payment address does not decode to a web address"));
    UrlOpenRequest open{*url, false, {}};
    // The in-app view needs all three conditions. A "stripe" order goes out with inApp false even
    // when it has a referer; checkout() asks for that platform, but other order requests passed to
    // run() may not.
    if (result.platform != QLatin1String("stripe") && !result.referer.isEmpty() && urlOpenerSupportsInAppView()) {
      open.inApp = true;
      open.referer = result.referer;
    }
    // The polling starts whether or not a browser opened.
    if (!openExternalUrl(open)) logDebug(QStringLiteral("the payment page was not opened"));
    // Copied because `result` points into the reply, which is gone by the time the timer fires.
    const QString oid = result.oid;
    QTimer::singleShot(appTimings().paymentWait, self, [self, uid, oid, paid] {
      if (self) self->pollOrderUntilDone(uid, oid, paid);
    });
  });
}

bool PurchaseFlow::pollOrderUntilDone(std::int64_t uid, const QString& oid, std::function<void()> paid) {
  SignInContext* c = &ctx_;
  c->overlay.dismiss();
  const QString querying = c->text("querying_order");
  c->overlay.showProgress(querying, false);
  // A cancelled watch emits no `finished`, so the cleanup in that handler would not run for it; it
  // is deleted here instead.
  if (watch_) {
    watch_->cancel();
    watch_->deleteLater();
  }
  auto* watch = new OrderWatch(c->globals, uid, oid, this);
  watch_ = watch;
  // Shared by both handlers, which outlive this call: `finished` alone cannot tell a paid order
  // from a refused or abandoned one.
  auto gotTrue = std::make_shared<bool>(false);
  connect(watch, &OrderWatch::result, this, [c, paid, gotTrue](bool ok) {
    // False also arrives after each pending wait, so it must not close the progress display;
    // `finished` decides that.
    if (!ok) return;
    *gotTrue = true;
    c->overlay.dismiss();
    c->overlay.showToast(c->text("pay_success"), static_cast<int>(appTimings().paySuccessNotice.count()));
    if (paid) paid();
  });
  connect(watch, &OrderWatch::finished, this, [this, c, watch, gotTrue, querying](std::optional<OrderWatch::Error> e) {
    if (e) {
      c->overlay.dismiss();
      if (e->code) {
        c->overlay.showProgress(QStringLiteral("Error Code :") + QString::number(*e->code), true, QStringLiteral("error"));
      } else {
        c->overlay.showProgress(c->text("inner_error"), true, QStringLiteral("error"));
      }
    } else if (!*gotTrue && c->overlay.text() == querying) {
      // Reached when the order was refused or given up. The text is compared first so that a
      // message shown by something else in the meantime stays up.
      c->overlay.dismiss();
    }
    // A newer watch may already have taken the place of this one and must not be forgotten.
    if (watch_ == watch) watch_ = nullptr;
    // Deletion is deferred because this handler runs inside the watch's own signal, with its end()
    // still on the stack.
    watch->deleteLater();
  });
  // Started only after both signals are connected, so no outcome can be missed.
  watch->start();
  return true;
}

}  // namespace zelmio::app
