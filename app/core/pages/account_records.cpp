/*
 * Fetches, parses and formats the user's coupons, purchase records and agent figures, and holds
 * the models that hand them to the pages. A model's start() runs its request once, the parser
 * turns the reply into plain records, and the model stores them and emits changed(); the view then
 * calls the list methods, which look up texts and build maps afresh. The models share the sign-in
 * context, which supplies the profile, the texts and the overlay. Reply handlers take down the
 * progress indicator first and touch the model only if it still exists.
 */
#include "app/core/pages/account_records.h"

#include <algorithm>
#include <cmath>

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QVariantMap>

#include "app/core/pages/sign_in.h"
#include "app/core/state/account_state.h"
#include "app/core/state/packages.h"
#include "app/core/ui/app_root.h"
#include "app/core/ui/overlay.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {

namespace {

// Logs a missing context but hands the null on, so the page can still be made. This is why the
// models' methods test ctx_ before using it: without a context they return empty lists or do
// nothing.
SignInContext* requireContext(SignInContext* ctx) {
  if (!ctx) logError(QStringLiteral("a record page was made before the run's context"));
  return ctx;
}

// The prefix is fixed English and not looked up by text id: code 7 reads "Error Code :7".
QString errorCodeText(std::int64_t code) { return QStringLiteral("Error Code :") + QString::number(code); }

void showErrorBox(SignInContext& c, const QString& text) { c.overlay.showErrorBox(text); }

// The indicator is picked by its text, so callers must pass the very string they gave to
// showProgress().
void endIndicator(SignInContext& c, const QString& text) { c.overlay.dismissIfShowing(text); }

}  // namespace

// The two layers keep outcomes apart: a FormatError means the data could not be read, an empty
// optional means there was no list. The status is stored as sent and only interpreted later by
// couponStatusKind().
std::expected<std::optional<QList<Coupon>>, FormatError> parseCouponList(const QJsonValue& data) {
  return parseRecordList<Coupon>(data, [](RecordReader& r) {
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
  return parseRecordList<PurchaseRecord>(data, [](RecordReader& r) {
    PurchaseRecord p;
    p.id = r.integer("id");
    p.uid = r.integer("uid");
    p.created_at = r.text("created_at");
    p.money = r.integer("money");
    p.package_name = r.text("package_name");
    // The value is read through the reader but has no field in the record.
    r.text("status");
    return p;
  });
}

// Missing or null data is a valid reply without a detail, while any other non-object is a format
// error. The parts over_view, today and month are required, reports may be absent, and the first
// failing part ends the parse with its error.
std::expected<std::optional<AgentDetail>, FormatError> parseAgentDetail(const QJsonValue& data) {
  if (data.isUndefined() || data.isNull()) return std::optional<AgentDetail>{};
  if (!data.isObject()) return std::unexpected(FormatError{QStringLiteral("AgentDetail is not an object")});
  const QJsonObject o = data.toObject();
  AgentDetail out;
  // Each part is an object of its own; its reader names the part in errors.
  auto part = [&](const char* key, auto read) -> std::optional<FormatError> {
    const QJsonValue v = o.value(QLatin1String(key));
    const QString name = QStringLiteral("AgentDetail.") + QLatin1String(key);
    // A missing key yields an undefined value, which is no object either, so an absent part is
    // reported by name, such as "AgentDetail.today".
    if (!v.isObject()) return FormatError{name};
    const QJsonObject inner = v.toObject();
    RecordReader r(inner, name + QLatin1Char('.'));
    // The callback reads its fields without checking them one by one; the reader gathers any
    // error, and it is asked for once afterwards.
    read(r);
    return r.error();
  };
  // Makes a reader for the shape that today and month share. The returned lambda refers to the
  // caller's own AgentPeriod, so it fills out.today or out.month in place and must not outlive
  // out.
  auto period = [](AgentPeriod& p) {
    return [&p](RecordReader& r) {
      p.new_slave = r.integer("new_slave");
      p.order = r.integer("order");
      p.money = r.integer("money");
    };
  };
  if (auto e = part("over_view", [&out](RecordReader& r) {
        AgentOverview& v = out.over_view;
        v.uid = r.integer("uid");
        v.slave_count = r.integer("slave_count");
        v.vip_count = r.integer("vip_count");
        v.pending_money = r.integer("pending_money");
        v.scale = r.integer("scale");
        v.settle_type = r.integer("settle_type");
      })) {
    return std::unexpected(*e);
  }
  if (auto e = part("today", period(out.today))) return std::unexpected(*e);
  if (auto e = part("month", period(out.month))) return std::unexpected(*e);
  const QJsonValue reports = o.value(QStringLiteral("reports"));
  // Absent or null reports leave the list empty, so an agent without reports still gets the other
  // figures. Any other value that is not an array fails the whole detail.
  if (!reports.isUndefined() && !reports.isNull()) {
    if (!reports.isArray()) return std::unexpected(FormatError{QStringLiteral("AgentDetail.reports")});
    auto list = parseRecordList<AgentReport>(reports, [](RecordReader& r) {
      AgentReport a;
      a.id = r.integer("id");
      a.uid = r.integer("uid");
      a.record_date = r.text("record_date");
      a.new_slave = r.integer("new_slave");
      a.total_slave = r.integer("total_slave");
      a.money = r.integer("money");
      a.settle = r.flag("settle");
      return a;
    });
    if (!list) return std::unexpected(list.error());
    // The first dereference opens the result checked just above, the second the optional list
    // inside it. The second has no check of its own, so the test for null and undefined before the
    // call must stay.
    out.reports = std::move(**list);
  }
  return std::optional<AgentDetail>(std::move(out));
}

// Moves the open coupons to the front and keeps the given order within both groups: close A, open
// B, over C, open D becomes B, D, A, C. A plain sort or partition would not promise that order.
void orderCoupons(QList<Coupon>& coupons) {
  std::stable_partition(coupons.begin(), coupons.end(),
                        [](const Coupon& c) { return c.status.startsWith(QLatin1String("open")); });
}

// Maps a status to one of three kinds by its beginning, ignoring case, so "Opened" gives "open".
// An unknown status gives an empty string, and cards() then shows the status as sent and does not
// offer redemption.
QString couponStatusKind(const QString& status) {
  const QString s = status.toLower();
  for (const char* kind : {"open", "close", "over"}) {
    if (s.startsWith(QLatin1String(kind))) return QString::fromLatin1(kind);
  }
  return {};
}

// Coupons show traffic and money as the market's cards do.
QString couponTrafficText(std::int64_t flowKb) { return trafficSizeText(flowKb); }

QString couponMoneyText(std::int64_t cents) { return shortestPriceText(cents); }

// Tries a time with milliseconds, then one without, then a bare date. Nothing is returned when all
// three fail, and the caller decides what to show instead.
std::optional<QString> shortLocalDate(const QString& iso) {
  QDateTime t = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (!t.isValid()) t = QDateTime::fromString(iso, Qt::ISODate);
  if (!t.isValid()) {
    const QDate d = QDate::fromString(iso, Qt::ISODate);
    if (!d.isValid()) return std::nullopt;
    // A bare date is taken as local midnight, so the conversion to local time below keeps its day.
    t = QDateTime(d, QTime(0, 0));
  }
  // The day is the user's local one: 2024-01-31T23:30:00Z is shown as "2024-2-1" eight hours east
  // of UTC. Month and day are not padded with zeros.
  const QDate d = t.toLocalTime().date();
  return QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month()).arg(d.day());
}

// Integer division leaves whole units and the ending is fixed, so 1999 gives "19.00". Use
// centsText() where the cents must show.
QString recordPriceText(std::int64_t cents) { return QString::number(cents / 100) + QStringLiteral(".00"); }

// The digits are joined, not added: uid 7 and id 42 give "742".
QString orderNumber(const PurchaseRecord& r) { return QString::number(r.uid) + QString::number(r.id); }

QString centsText(std::int64_t cents) {
  // Negating as unsigned gives the right size even for the smallest 64-bit value, whose signed
  // negation would overflow. The sign is written separately, so -5 keeps it and becomes "-0.05",
  // and -1205 becomes "-12.05".
  const std::uint64_t magnitude = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  return QStringLiteral("%1%2.%3")
      .arg(cents < 0 ? QStringLiteral("-") : QString())
      .arg(magnitude / 100)
      .arg(magnitude % 100, 2, 10, QLatin1Char('0'));
}

// Both coupon requests pass the JSON content type option, which the order list and agent requests
// below leave out.
void fetchCouponList(const AppGlobals& globals, std::int64_t uid, ApiCallback<std::optional<QList<Coupon>>> done) {
  postApi<std::optional<QList<Coupon>>>(initApiClient(globals.currentHost), userRequestToJson(uid, globals.device),
                                        parseCouponList, QStringLiteral("/api_v2/coupons_list"), std::move(done),
                                        jsonContentTypeOption());
}

// Here id is the coupon and uid the user. A successful reply carries the user's new profile, which
// redeem() puts in place of the held one.
void redeemCoupon(const AppGlobals& globals, std::int64_t id, std::int64_t uid,
                  ApiCallback<std::optional<UserProfile>> done) {
  const OrderedJson body = OrderedJson::Object{{QStringLiteral("id"), id},
                                               {QStringLiteral("uid"), uid},
                                               {QStringLiteral("device_info"), deviceInfoToJson(globals.device)}};
  auto parse = [](const QJsonValue& data) -> std::expected<std::optional<UserProfile>, FormatError> {
    // No data counts as a readable reply without a profile, not as a format error; redeem() tests
    // for that case itself.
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
// Takes the context from a reference, so ctx_ is never null for a model made this way.
CouponPageModel::CouponPageModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

QVariantList CouponPageModel::cards() const {
  QVariantList out;
  if (!ctx_) return out;
  for (const Coupon& c : coupons_) {
    const QString kind = couponStatusKind(c.status);
    // Starts from the status as sent, so a kind that is not known still shows some word in the
    // card.
    QString word = c.status;
    if (kind == QLatin1String("open")) word = ctx_->text("coupon_pending");
    if (kind == QLatin1String("close")) word = ctx_->text("coupon_used");
    if (kind == QLatin1String("over")) word = ctx_->text("coupon_invalid");
    QStringList lines;
    // A coupon without a money value is a traffic coupon: with 30 days it gets a days line and a
    // traffic line, with 0 days the traffic line alone. From one cent up it shows a single amount
    // line.
    if (c.money < 1) {
      if (c.time > 0) lines.append(QString::number(c.time) + ctx_->text("coupon_days"));
      lines.append(ctx_->text("coupon_traffic") + QLatin1Char(':') + couponTrafficText(c.flow));
    } else {
      lines.append(QLatin1Char(' ') + couponMoneyText(c.money) + ctx_->text("dollar"));
    }
    // An unreadable validity leaves just the label in "expiry", and "expiryShown" is then false so
    // the view can leave the line out.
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
  // Set before load() looks for a profile, so a start without one also counts and later calls do
  // nothing. load() itself has no such guard and can be called again to refresh.
  started_ = true;
  load();
}

void CouponPageModel::load() {
  if (!ctx_) return;
  const auto& profile = ctx_->root.accountState().profile();
  if (!profile) return;
  SignInContext* c = ctx_;
  // The page may be closed before the reply comes, and the QPointer then turns null. The context
  // is held as a plain pointer, so it must outlive the request.
  QPointer<CouponPageModel> self(this);
  c->overlay.showProgress(QStringLiteral("loading"), false);
  fetchCouponList(c->globals, profile->uid, [c, self](ApiResult<std::optional<QList<Coupon>>> reply) {
    // Done before the test for a closed page; otherwise leaving early would keep the indicator on
    // screen.
    endIndicator(*c, QStringLiteral("loading"));
    if (!self) return;
    if (!reply) return showErrorBox(*c, c->text("inner_error"));
    // Reached also with code 0 when the list is missing, which then shows "Error Code :0".
    if (reply->code != 0 || !reply->data || !*reply->data) return showErrorBox(*c, errorCodeText(reply->code));
    QList<Coupon> list = std::move(**reply->data);
    // An empty list leaves the held coupons as they are and emits nothing, so cards from an
    // earlier load stay.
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
  // Looked up once and kept for the reply handler. A change of language during the request would
  // otherwise yield a different text, and the indicator would not be found.
  const QString busy = c->text("loading_dots");
  c->overlay.showProgress(busy, false);
  redeemCoupon(c->globals, id, profile->uid, [c, self, id, busy](ApiResult<std::optional<UserProfile>> reply) {
    endIndicator(*c, busy);
    if (!self) return;
    if (!reply) return showErrorBox(*c, c->text("inner_error"));
    // Code 1026 has its own message, so it must be tested before the general check for a non-zero
    // code.
    if (reply->code == 1026) return showErrorBox(*c, c->text("coupon_invalid"));
    if (reply->code != 0 || !reply->data || !*reply->data) return showErrorBox(*c, errorCodeText(reply->code));
    // The new profile is stored before the signal goes out, so whoever redraws on it reads the new
    // figures.
    c->root.accountState().setUserProfile(**reply->data);
    emit c->root.accountState().changed();
    c->overlay.showSuccess(c->text("convert_success"));
    // The coupon is marked as used in the held list instead of loading the list again. The cards
    // are not reordered, so it keeps its place until the next load.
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
    // A date that can't be read is shown as the backend sent it, unlike on the coupon cards, where
    // the expiry is then hidden.
    out.append(QVariantMap{
        {QStringLiteral("buy"), ctx_->text("record_buy") + QStringLiteral(": ") + r.package_name},
        {QStringLiteral("price"),
         ctx_->text("record_price") + QStringLiteral(": ") + recordPriceText(r.money) + ctx_->text("dollar")},
        {QStringLiteral("date"), shortLocalDate(r.created_at).value_or(r.created_at)},
        {QStringLiteral("order"), ctx_->text("record_order") + QStringLiteral(": ") + orderNumber(r)}});
  }
  return out;
}

// Works as in the coupon model: the first call uses up the start even if no profile is held yet.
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
  // The same order of steps as for the coupons: indicator down, page still there, transport error,
  // backend code, and only then the data.
  fetchOrderList(c->globals, profile->uid, [c, self](ApiResult<std::optional<QList<PurchaseRecord>>> reply) {
    endIndicator(*c, QStringLiteral("loading"));
    if (!self) return;
    if (!reply) return showErrorBox(*c, c->text("inner_error"));
    if (reply->code != 0 || !reply->data || !*reply->data) return showErrorBox(*c, errorCodeText(reply->code));
    // With no records the held rows stay and no redraw is asked for.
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
  const auto& profile = ctx_->root.accountState().profile();
  if (!profile) return;
  // Set only once a profile is found, so a start without one can be repeated later, unlike in the
  // two models above.
  started_ = true;
  SignInContext* c = ctx_;
  QPointer<AgentPageModel> self(this);
  c->overlay.showProgress(QStringLiteral("loading"), false);
  fetchAgentDetail(c->globals, profile->uid, [c, self](ApiResult<std::optional<AgentDetail>> reply) {
    endIndicator(*c, QStringLiteral("loading"));
    // A failed request shows no error box: the page stays without figures and loaded_ stays false.
    // As started_ is already set, another start() does not send the request again.
    if (!self || !reply || reply->code != 0 || !reply->data || !*reply->data) return;
    self->detail_ = std::move(**reply->data);
    self->loaded_ = true;
    emit self->changed();
  });
}

QVariantList AgentPageModel::sections() const {
  QVariantList out;
  // Until a detail has arrived there are no sections at all, rather than sections full of zeros.
  if (!ctx_ || !detail_) return out;
  auto row = [this](const char* label, const QString& value) {
    return QVariantMap{{QStringLiteral("label"), ctx_->text(label)}, {QStringLiteral("value"), value}};
  };
  auto number = [](std::int64_t v) { return QString::number(v); };
  const AgentOverview& v = detail_->over_view;
  // Only the pending money goes through centsText(), so 1205 reads "12.05"; the other values are
  // shown as the plain numbers received.
  out.append(QVariantMap{{QStringLiteral("title"), ctx_->text("agent_overview")},
                         {QStringLiteral("rows"), QVariantList{row("agent_uid", number(v.uid)),
                                                               row("agent_slave_count", number(v.slave_count)),
                                                               row("agent_vip_count", number(v.vip_count)),
                                                               row("agent_pending_money", centsText(v.pending_money)),
                                                               row("agent_scale", number(v.scale)),
                                                               row("agent_settle_type", number(v.settle_type))}}});
  // Today and this month have the same rows, so one loop builds both. The pairs hold pointers into
  // detail_, which avoids copying the periods.
  for (auto [title, p] : {std::pair{"agent_today", &detail_->today}, std::pair{"agent_month", &detail_->month}}) {
    out.append(QVariantMap{{QStringLiteral("title"), ctx_->text(title)},
                           {QStringLiteral("rows"), QVariantList{row("agent_new_slave", number(p->new_slave)),
                                                                 row("agent_order", number(p->order)),
                                                                 row("agent_money", centsText(p->money))}}});
  }
  return out;
}

QVariantList AgentPageModel::reports() const {
  QVariantList out;
  if (!ctx_ || !detail_) return out;
  const QString sep = QStringLiteral(": ");
  for (const AgentReport& r : detail_->reports) {
    // Puts the three figures on one line, each as label, colon and value, with three spaces
    // between them.
    const QString line = ctx_->text("agent_new_slave") + sep + QString::number(r.new_slave) + QStringLiteral("   ") +
                         ctx_->text("agent_total_slave") + sep + QString::number(r.total_slave) +
                         QStringLiteral("   ") + ctx_->text("agent_money") + sep + centsText(r.money);
    // "settled" is the word to display and "settle" the bare flag, so the view need not compare
    // translated texts. An unreadable date falls back to the text as sent.
    out.append(QVariantMap{{QStringLiteral("date"), shortLocalDate(r.record_date).value_or(r.record_date)},
                           {QStringLiteral("line"), line},
                           {QStringLiteral("settled"), ctx_->text(r.settle ? "agent_settled" : "agent_unsettled")},
                           {QStringLiteral("settle"), r.settle}});
  }
  return out;
}

}  // namespace zelmio::app
