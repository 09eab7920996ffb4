/*
 * Turns the backend's account replies into coupons, purchase records and an agent summary, and
 * feeds them to the page models. A model's start() runs one fetch for the signed-in user; a parser
 * here checks the reply, and on success the model keeps the outcome and emits changed(). Display
 * texts are built on demand by cards() and rows(). Callbacks hold the shared SignInContext by
 * plain pointer and the model by QPointer, so the context must outlive pending requests while a
 * page may go earlier.
 */
#include "app/core/account_records.h"

#include <algorithm>
#include <cmath>

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QVariantMap>

#include "app/core/account_state.h"
#include "app/core/app_log.h"
#include "app/core/app_root.h"
#include "app/core/overlay.h"
#include "app/core/sign_in.h"

namespace zelmio::app {

namespace {

// Keeps three outcomes apart: absent or null data gives a success holding no list, data of another
// non-array type gives an empty list, and a single bad item fails the whole list. The reply
// handlers treat no list as an error but an empty one as nothing to show.
template <class T, class Read>
std::expected<std::optional<QList<T>>, FormatError> parseList(const QJsonValue& data, Read read) {
  if (data.isUndefined() || data.isNull()) return std::optional<QList<T>>{};
  QList<T> out;
  if (!data.isArray()) return std::optional<QList<T>>(out);
  for (const QJsonValue& v : data.toArray()) {
    if (!v.isObject()) return std::unexpected(FormatError{QStringLiteral("list item is not an object")});
    const QJsonObject o = v.toObject();
    RecordReader r(o);
    T item = read(r);
    if (r.error()) return std::unexpected(*r.error());
    out.append(std::move(item));
  }
  return std::optional<QList<T>>(std::move(out));
}

// Only logs a missing context and passes the null on; the models therefore test ctx_ before using
// it.
SignInContext* requireContext(SignInContext* ctx) {
  if (!ctx) logError(QStringLiteral("a record page was made before the run's context"));
  return ctx;
}

QString errorCodeText(std::int64_t code) { return QStringLiteral("Error Code :") + QString::number(code); }

void showErrorBox(SignInContext& c, const QString& text) { c.overlay.showProgress(text, true, QStringLiteral("error")); }

// Takes down the indicator a request put up, and only that: once the page
// has gone another page's notice may stand there.
void endIndicator(SignInContext& c, const QString& text) {
  // The text is the only mark of ownership, so callers must pass exactly what they gave
  // showProgress().
  if (c.overlay.text() == text) c.overlay.dismiss();
}

}  // namespace

std::expected<std::optional<QList<Coupon>>, FormatError> parseCouponList(const QJsonValue& data) {
  return parseList<Coupon>(data, [](RecordReader& r) {
    Coupon c;
    c.id = r.integer("id");
    c.name = r.text("name");
    c.flow = r.integer("flow");
    c.money = r.integer("money");
    c.status = r.text("status");
    c.time = r.integer("time");
    c.validity = r.text("validity");
    return c;
  });
}

std::expected<std::optional<QList<PurchaseRecord>>, FormatError> parsePurchaseRecords(const QJsonValue& data) {
  return parseList<PurchaseRecord>(data, [](RecordReader& r) {
    PurchaseRecord p;
    p.id = r.integer("id");
    p.uid = r.integer("uid");
    p.created_at = r.text("created_at");
    p.money = r.integer("money");
    p.package_name = r.text("package_name");
    // Read and dropped, which still lets the reader record an error for the key.
    r.text("status");
    return p;
  });
}

// Checks the shape of the reply without keeping its numbers: a well-formed object yields a default
// AgentDetail, which tells the page only that valid data came. The parts over_view, today and
// month are required; reports may be missing or null.
std::expected<std::optional<AgentDetail>, FormatError> parseAgentDetail(const QJsonValue& data) {
  if (data.isUndefined() || data.isNull()) return std::optional<AgentDetail>{};
  if (!data.isObject()) return std::unexpected(FormatError{QStringLiteral("AgentDetail is not an object")});
  const QJsonObject o = data.toObject();
  // Reads the named integers of one part purely for the reader's error check. A missing key gives
  // an undefined value, which is no object, so an absent part fails here as well.
  auto part = [&](const char* key, std::initializer_list<const char*> ints) -> std::optional<FormatError> {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isObject()) return FormatError{QStringLiteral("AgentDetail.") + QLatin1String(key)};
    const QJsonObject inner = v.toObject();
    RecordReader r(inner, QStringLiteral("AgentDetail.") + QLatin1String(key));
    for (const char* k : ints) r.integer(k);
    return r.error();
  };
  if (auto e = part("over_view", {"uid", "slave_count", "vip_count", "pending_money", "scale", "settle_type"})) {
    return std::unexpected(*e);
  }
  if (auto e = part("today", {"new_slave", "order", "money"})) return std::unexpected(*e);
  if (auto e = part("month", {"new_slave", "order", "money"})) return std::unexpected(*e);
  const QJsonValue reports = o.value(QStringLiteral("reports"));
  if (!reports.isUndefined() && !reports.isNull()) {
    if (!reports.isArray()) return std::unexpected(FormatError{QStringLiteral("AgentDetail.reports")});
    for (const QJsonValue& v : reports.toArray()) {
      if (!v.isObject()) return std::unexpected(FormatError{QStringLiteral("AgentDetail.reports item")});
      const QJsonObject item = v.toObject();
      RecordReader r(item, QStringLiteral("AgentDetail.reports"));
      r.integer("id");
      r.integer("uid");
      r.text("record_date");
      r.integer("new_slave");
      r.integer("total_slave");
      r.integer("money");
      r.flag("settle");
      if (r.error()) return std::unexpected(*r.error());
    }
  }
  return std::optional<AgentDetail>(AgentDetail{});
}

void orderCoupons(QList<Coupon>& coupons) {
  // Stable, so the reply's order survives within both groups: over, open, close, open becomes
  // open, open, over, close.
  std::stable_partition(coupons.begin(), coupons.end(),
                        [](const Coupon& c) { return c.status.startsWith(QLatin1String("open")); });
}

// Matches by lower-cased prefix, so "Opened" gives open. An unknown status gives an empty text;
// cards() then shows the raw status and marks the coupon as not redeemable.
QString couponStatusKind(const QString& status) {
  const QString s = status.toLower();
  for (const char* kind : {"open", "close", "over"}) {
    if (s.startsWith(QLatin1String(kind))) return QString::fromLatin1(kind);
  }
  return {};
}

QString couponTrafficText(std::int64_t flowKb) {
  // Integer division throughout, with a G counted as 1000 M of 1024 KB: 1536000 gives 1G, while
  // 1023999 falls just short and gives 999M.
  const std::int64_t g = flowKb / 1024000;
  if (g != 0) return QString::number(g) + QLatin1Char('G');
  return QString::number(flowKb / 1024) + QLatin1Char('M');
}

QString couponMoneyText(std::int64_t cents) {
  QString text = QString::number(static_cast<double>(cents) / 100.0, 'g', QLocale::FloatingPointShortest);
  // The shortest form drops a zero fraction, so one is put back: 1250 gives 12.5 as it is, 1200
  // gives 12 and becomes 12.0. A text in exponent form is left alone, as a suffix would spoil it.
  if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
  return text;
}

std::optional<QString> shortLocalDate(const QString& iso) {
  QDateTime t = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (!t.isValid()) t = QDateTime::fromString(iso, Qt::ISODate);
  if (!t.isValid()) {
    // A bare date is taken as local midnight, so the conversion below cannot move it to another
    // day.
    const QDate d = QDate::fromString(iso, Qt::ISODate);
    if (!d.isValid()) return std::nullopt;
    t = QDateTime(d, QTime(0, 0));
  }
  const QDate d = t.toLocalTime().date();
  // Month and day are not padded, and the day is the local one: 2024-03-05T23:30:00Z becomes
  // 2024-3-6 at eight hours ahead of UTC.
  return QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month()).arg(d.day());
}

// The division keeps whole units and the .00 is fixed text, so 1900 gives 19.00.
QString recordPriceText(std::int64_t cents) { return QString::number(cents / 100) + QStringLiteral(".00"); }

// Joins the digits of both numbers for display, uid first: uid 12 and id 345 give 12345.
QString orderNumber(const PurchaseRecord& r) { return QString::number(r.uid) + QString::number(r.id); }

void fetchCouponList(const AppGlobals& globals, std::int64_t uid, ApiCallback<std::optional<QList<Coupon>>> done) {
  postApi<std::optional<QList<Coupon>>>(initApiClient(globals.currentHost), userRequestToJson(uid, globals.device),
                                        parseCouponList, QStringLiteral("/api_v2/coupons_list"), std::move(done),
                                        jsonContentTypeOption());
}

void redeemCoupon(const AppGlobals& globals, std::int64_t id, std::int64_t uid,
                  ApiCallback<std::optional<UserProfile>> done) {
  const OrderedJson body = OrderedJson::Object{{QStringLiteral("id"), id},
                                               {QStringLiteral("uid"), uid},
                                               {QStringLiteral("device_info"), deviceInfoToJson(globals.device)}};
  auto parse = [](const QJsonValue& data) -> std::expected<std::optional<UserProfile>, FormatError> {
    if (data.isUndefined() || data.isNull()) return std::optional<UserProfile>{};
    auto p = userProfileFromJson(data);
    if (!p) return std::unexpected(p.error());
    return std::optional<UserProfile>(std::move(*p));
  };
  putApi<std::optional<UserProfile>>(initApiClient(globals.currentHost), body, parse,
                                     QStringLiteral("/api_v2/coupons"), std::move(done), jsonContentTypeOption());
}

void fetchOrderList(const AppGlobals& globals, std::int64_t uid,
                    ApiCallback<std::optional<QList<PurchaseRecord>>> done) {
  postApi<std::optional<QList<PurchaseRecord>>>(initApiClient(globals.currentHost),
                                                userRequestToJson(uid, globals.device), parsePurchaseRecords,
                                                QStringLiteral("/api_v2/order_list"), std::move(done));
}

void fetchAgentDetail(const AppGlobals& globals, std::int64_t uid, ApiCallback<std::optional<AgentDetail>> done) {
  postApi<std::optional<AgentDetail>>(initApiClient(globals.currentHost), userRequestToJson(uid, globals.device),
                                      parseAgentDetail, QStringLiteral("/api_v2/agent_detail"), std::move(done));
}

// ---- Coupons ----

CouponPageModel::CouponPageModel(QObject* parent) : QObject(parent), ctx_(requireContext(activeSignInContext())) {}
// The context is kept by address, so it must outlive the model and any request the model has under
// way.
CouponPageModel::CouponPageModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

QVariantList CouponPageModel::cards() const {
  QVariantList out;
  if (!ctx_) return out;
  for (const Coupon& c : coupons_) {
    const QString kind = couponStatusKind(c.status);
    QString word = c.status;
    if (kind == QLatin1String("open")) word = ctx_->text("coupon_pending");
    if (kind == QLatin1String("close")) word = ctx_->text("coupon_used");
    if (kind == QLatin1String("over")) word = ctx_->text("coupon_invalid");
    QStringList lines;
    // A coupon worth at least one cent shows its money only; any other shows traffic, preceded by
    // days when there are some. With money 0, time 30 and flow 1024000 the lines are a days line
    // starting with 30 and a traffic line ending in 1G.
    if (c.money < 1) {
      if (c.time > 0) lines.append(QString::number(c.time) + ctx_->text("coupon_days"));
      lines.append(ctx_->text("coupon_traffic") + QLatin1Char(':') + couponTrafficText(c.flow));
    } else {
      lines.append(QLatin1Char(' ') + couponMoneyText(c.money) + ctx_->text("dollar"));
    }
    // An unreadable validity leaves the expiry text without a date, and expiryShown is then false
    // so that the view can tell.
    out.append(QVariantMap{{QStringLiteral("id"), qint64(c.id)},
                           {QStringLiteral("title"), c.name},
                           {QStringLiteral("kind"), kind},
                           {QStringLiteral("statusText"), QStringLiteral(" (") + word + QLatin1Char(')')},
                           {QStringLiteral("lines"), lines},
                           {QStringLiteral("expiry"), ctx_->text("coupon_expiry") + shortLocalDate(c.validity).value_or(QString())},
                           {QStringLiteral("expiryShown"), shortLocalDate(c.validity).has_value()},
                           {QStringLiteral("redeemable"), kind == QLatin1String("open")}});
  }
  return out;
}

void CouponPageModel::start() {
  if (!ctx_ || started_) return;
  // Set before load() looks for a profile, so a start without one counts too; after that only a
  // direct load() fetches.
  started_ = true;
  load();
}

void CouponPageModel::load() {
  if (!ctx_) return;
  const auto& profile = ctx_->root.accountState().profile();
  if (!profile) return;
  SignInContext* c = ctx_;
  QPointer<CouponPageModel> self(this);
  c->overlay.showProgress(QStringLiteral("loading"), false);
  fetchCouponList(c->globals, profile->uid, [c, self](ApiResult<std::optional<QList<Coupon>>> reply) {
    // Comes before the check on the page, since the indicator has to go even when the page was
    // closed while the request ran.
    endIndicator(*c, QStringLiteral("loading"));
    if (!self) return;
    if (!reply) return showErrorBox(*c, c->text("inner_error"));
    // There are two layers of optional: the outer is empty for codes above 999, the inner when the
    // data was null or missing. Code 0 with null data thus shows "Error Code :0".
    if (reply->code != 0 || !reply->data || !*reply->data) return showErrorBox(*c, errorCodeText(reply->code));
    QList<Coupon> list = std::move(**reply->data);
    // An empty list keeps the cards already there and sends no changed().
    if (list.isEmpty()) return;
    orderCoupons(list);
    self->coupons_ = std::move(list);
    emit self->changed();
  });
}

void CouponPageModel::redeem(qint64 id) {
  if (!ctx_) return;
  const auto& profile = ctx_->root.accountState().profile();
  if (!profile) return;
  SignInContext* c = ctx_;
  QPointer<CouponPageModel> self(this);
  const QString busy = c->text("loading_dots");
  c->overlay.showProgress(busy, false);
  redeemCoupon(c->globals, id, profile->uid, [c, self, id, busy](ApiResult<std::optional<UserProfile>> reply) {
    endIndicator(*c, busy);
    if (!self) return;
    if (!reply) return showErrorBox(*c, c->text("inner_error"));
    // Has to precede the general test, which would show the bare number instead of the coupon
    // text.
    if (reply->code == 1026) return showErrorBox(*c, c->text("coupon_invalid"));
    if (reply->code != 0 || !reply->data || !*reply->data) return showErrorBox(*c, errorCodeText(reply->code));
    c->root.accountState().setUserProfile(**reply->data);
    emit c->root.accountState().changed();
    c->overlay.showSuccess(c->text("convert_success"));
    // Marks the coupon as used without fetching again: cards() then gives it the kind close and
    // redeemable false. Its place in the list stays until the next load().
    for (Coupon& coupon : self->coupons_) {
      if (coupon.id == id) coupon.status = QStringLiteral("close");
    }
    emit self->changed();
  });
}

// ---- Purchase records ----

PurchaseRecordModel::PurchaseRecordModel(QObject* parent)
    : QObject(parent), ctx_(requireContext(activeSignInContext())) {}
PurchaseRecordModel::PurchaseRecordModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

QVariantList PurchaseRecordModel::rows() const {
  QVariantList out;
  if (!ctx_) return out;
  for (const PurchaseRecord& r : records_) {
    // A date that cannot be read is shown as the server sent it, where cards() would leave it out.
    out.append(QVariantMap{
        {QStringLiteral("buy"), ctx_->text("record_buy") + QStringLiteral(": ") + r.package_name},
        {QStringLiteral("price"),
         ctx_->text("record_price") + QStringLiteral(": ") + recordPriceText(r.money) + ctx_->text("dollar")},
        {QStringLiteral("date"), shortLocalDate(r.created_at).value_or(r.created_at)},
        {QStringLiteral("order"), ctx_->text("record_order") + QStringLiteral(": ") + orderNumber(r)}});
  }
  return out;
}

void PurchaseRecordModel::start() {
  if (!ctx_ || started_) return;
  started_ = true;
  load();
}

void PurchaseRecordModel::load() {
  if (!ctx_) return;
  const auto& profile = ctx_->root.accountState().profile();
  if (!profile) return;
  SignInContext* c = ctx_;
  QPointer<PurchaseRecordModel> self(this);
  c->overlay.showProgress(QStringLiteral("loading"), false);
  fetchOrderList(c->globals, profile->uid, [c, self](ApiResult<std::optional<QList<PurchaseRecord>>> reply) {
    endIndicator(*c, QStringLiteral("loading"));
    if (!self) return;
    if (!reply) return showErrorBox(*c, c->text("inner_error"));
    if (reply->code != 0 || !reply->data || !*reply->data) return showErrorBox(*c, errorCodeText(reply->code));
    if ((*reply->data)->isEmpty()) return;
    self->records_ = std::move(**reply->data);
    emit self->changed();
  });
}

// ---- Agent ----

AgentPageModel::AgentPageModel(QObject* parent) : QObject(parent), ctx_(requireContext(activeSignInContext())) {}
AgentPageModel::AgentPageModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

void AgentPageModel::start() {
  if (!ctx_ || started_) return;
  // Looked up before started_ is set, so a start without a profile can be made again later, unlike
  // on the coupon and purchase pages.
  const auto& profile = ctx_->root.accountState().profile();
  if (!profile) return;
  started_ = true;
  SignInContext* c = ctx_;
  QPointer<AgentPageModel> self(this);
  c->overlay.showProgress(QStringLiteral("loading"), false);
  fetchAgentDetail(c->globals, profile->uid, [c, self](ApiResult<std::optional<AgentDetail>> reply) {
    endIndicator(*c, QStringLiteral("loading"));
    // Failures bring up no error box here: loaded_ keeps its value, and since started_ is set,
    // start() sends no second request.
    if (!self || !reply || reply->code != 0 || !reply->data || !*reply->data) return;
    self->loaded_ = true;
    emit self->changed();
  });
}

}  // namespace zelmio::app
