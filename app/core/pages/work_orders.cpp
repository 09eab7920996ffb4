/*
 * Lets the user list support orders, write a new one, read one with its messages, answer it and
 * close it. Each of the three page models looks up the signed-in uid, calls a free function that
 * sends the request, and turns the reply into its own fields and a change signal. The list hands a
 * whole order to the detail page inside the route, and the detail page hands the new status back
 * as its result when it closes the order. Replies can outlast a page, so callbacks test a QPointer
 * before they touch the model, and the context has to outlive them.
 */
#include "app/core/pages/work_orders.h"

#include <iterator>

#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include "app/core/pages/sign_in.h"
#include "app/core/state/account_state.h"
#include "app/core/ui/app_root.h"
#include "app/core/ui/overlay.h"
#include "app/core/ui/route_param.h"
#include "app/core/ui/router.h"
#include "app/core/ui/texts.h"
#include "app/core/util/app_log.h"
#include "app/core/util/app_timing.h"

namespace zelmio::app {

namespace {

// The order here is the meaning of questionIndex_: index 2 is wo_question_recharge. The upper
// bound in setQuestionIndex comes from the size of this array, so it follows when an entry is
// added.
constexpr const char* kQuestionTypes[] = {"wo_question_node",  "wo_question_special", "wo_question_recharge",
                                          "wo_question_app",   "wo_question_route",   "wo_question_other"};

// A missing context is logged and null is passed on. The models keep that null, and their methods
// then do nothing or return empty values.
SignInContext* requireContext(SignInContext* ctx) {
  if (!ctx) logError(QStringLiteral("a work-order page was made before the run's context"));
  return ctx;
}

void showLoadFailed(SignInContext& c) {
  c.overlay.showToast(c.text("wo_load_failed"), static_cast<int>(appTimings().workOrderLoadFailedToast.count()), true);
}

QString errorCodeText(std::int64_t code) { return QStringLiteral("Error Code:") + QString::number(code); }

// An empty result covers both a missing context and a missing profile. A caller that got a uid may
// therefore use its ctx_ without another check.
std::optional<std::int64_t> signedInUid(const SignInContext* c) {
  if (!c) return std::nullopt;
  const auto& profile = c->root.accountState().profile();
  if (!profile) return std::nullopt;
  return profile->uid;
}

// The key is a parameter because the same order id travels as id in the info request and as wid in
// the message request.
OrderedJson workOrderIdRequest(std::int64_t uid, const Device& device, const char* key, std::int64_t id) {
  return OrderedJson::Object{{QStringLiteral("uid"), uid},
                             {QStringLiteral("device_info"), deviceInfoToJson(device)},
                             {QString::fromLatin1(key), id}};
}

// Replying and closing share this body and differ only in the text and the status they put into
// it.
OrderedJson updateWorkOrderRequest(std::int64_t uid, const Device& device, std::int64_t id, const QString& text,
                                   const QString& status) {
  return OrderedJson::Object{
      {QStringLiteral("uid"), uid},
      {QStringLiteral("device_info"), deviceInfoToJson(device)},
      {QStringLiteral("update_work"), OrderedJson::Object{{QStringLiteral("id"), id},
                                                          {QStringLiteral("form_data"), text},
                                                          {QStringLiteral("status"), status}}}};
}

WorkOrderMessage readMessage(RecordReader& r) {
  WorkOrderMessage m;
  m.created_at = r.text("created_at");
  // The value is read but not kept. RecordReader reports errors for the fields it was asked for,
  // so the call can matter only as a check of this one.
  r.text("send_user_nick_name");
  m.rev_user_nick_name = r.text("rev_user_nick_name");
  m.content = r.text("content");
  return m;
}

}  // namespace

std::expected<std::optional<QList<WorkOrder>>, FormatError> parseWorkOrderList(const QJsonValue& data) {
  return parseRecordList<WorkOrder>(data, readWorkOrder);
}

std::expected<std::optional<QList<WorkOrderMessage>>, FormatError> parseWorkOrderMessages(const QJsonValue& data) {
  return parseRecordList<WorkOrderMessage>(data, readMessage);
}

std::expected<std::optional<WorkOrderInfo>, FormatError> parseWorkOrderInfo(const QJsonValue& data) {
  // Missing or null data is a valid answer without an order, so it gives an empty optional. Data
  // of another kind, such as a list or a number, is a format error.
  if (data.isUndefined() || data.isNull()) return std::optional<WorkOrderInfo>{};
  if (!data.isObject()) return std::unexpected(FormatError{QStringLiteral("WorkOrderInfo is not an object")});
  const QJsonObject o = data.toObject();
  RecordReader r(o, QStringLiteral("WorkOrderInfo."));
  WorkOrderInfo info;
  info.w_id = r.integer("w_id");
  info.create_date = r.text("create_date");
  info.status = r.text("status");
  info.title = r.text("title");
  // The fields are read first and the reader is asked once for an error, so none of them is used
  // before this point if one was bad.
  if (auto e = r.error()) return std::unexpected(*e);
  // The messages sit under the key form_date. If it is missing or null, the order is still
  // returned, with no messages.
  const QJsonValue messages = o.value(QStringLiteral("form_date"));
  if (messages.isUndefined() || messages.isNull()) return std::optional<WorkOrderInfo>(std::move(info));
  if (!messages.isArray()) return std::unexpected(FormatError{QStringLiteral("WorkOrderInfo.form_date")});
  auto list = parseWorkOrderMessages(messages);
  if (!list) return std::unexpected(list.error());
  // The first star opens the expected, the second the optional. Missing and null were handled
  // above, so the parser was given an array.
  info.form_date = std::move(**list);
  return std::optional<WorkOrderInfo>(std::move(info));
}

std::expected<std::optional<std::int64_t>, FormatError> parseCreatedWorkOrder(const QJsonValue& data) {
  // As with the order info, no data is a valid answer and gives an empty optional, not an error.
  if (data.isUndefined() || data.isNull()) return std::optional<std::int64_t>{};
  if (!data.isObject()) return std::unexpected(FormatError{QStringLiteral("created work order is not an object")});
  const QJsonObject o = data.toObject();
  RecordReader r(o);
  const std::int64_t wid = r.integer("wid");
  if (auto e = r.error()) return std::unexpected(*e);
  return std::optional<std::int64_t>(wid);
}

// Fills the header from the list's own record and leaves the messages empty, so the detail page
// has something to show before its request is answered.
WorkOrderInfo workOrderInfoFrom(const WorkOrder& w) { return WorkOrderInfo{w.id, w.created_at, w.status, w.title, {}}; }

// Looks for the word anywhere and in any case: Closed and CLOSED match, while Close does not, as
// the final d is missing.
bool isClosedStatus(const QString& status) { return status.contains(QLatin1String("closed"), Qt::CaseInsensitive); }

QString workOrderTimeText(const QString& iso) {
  // The form with milliseconds is tried first, then the plain one, then a date alone, which counts
  // as midnight. Text that fits none of them is returned unchanged, so the user still sees what
  // the backend sent.
  QDateTime t = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (!t.isValid()) t = QDateTime::fromString(iso, Qt::ISODate);
  if (!t.isValid()) {
    const QDate d = QDate::fromString(iso, Qt::ISODate);
    if (!d.isValid()) return iso;
    t = QDateTime(d, QTime(0, 0));
  }
  // A time without a zone is taken as it stands; one with a zone moves to local time.
  const QDateTime local = t.toLocalTime();
  // The numbers are not padded and the year is left out: month 3, day 5 at 07:08:09 gives 3/5
  // 7:8:9.
  return QStringLiteral("%1/%2 %3:%4:%5")
      .arg(local.date().month())
      .arg(local.date().day())
      .arg(local.time().hour())
      .arg(local.time().minute())
      .arg(local.time().second());
}

// The whole order goes into the route as JSON in base64, so quotes or an ampersand in a title
// cannot break the JSON or the query apart. WorkOrderDetailModel::start gets the record back
// through matchRoute.
QString workOrderDetailLocation(const WorkOrder& w) {
  return buildLocation(QStringLiteral("/work_order_desc"),
                       {{QStringLiteral("param"), encodeBase64Text(workOrderToJson(w).text())}});
}

// Keeps the order of kQuestionTypes, so an index into the result is also an index into the array.
QStringList workOrderQuestionTypes(bool chinese) {
  QStringList out;
  for (const char* id : kQuestionTypes) out.append(appText(id, chinese));
  return out;
}

void fetchWorkOrderList(const AppGlobals& globals, std::int64_t uid,
                        ApiCallback<std::optional<QList<WorkOrder>>> done) {
  postApi<std::optional<QList<WorkOrder>>>(initApiClient(globals.currentHost), userRequestToJson(uid, globals.device),
                                           parseWorkOrderList, QStringLiteral("/api_v2/list_order"), std::move(done));
}

// The form's values are nested under work_order, beside the uid and the device. Success carries
// the new order's number if the backend sent one.
void createWorkOrder(const AppGlobals& globals, std::int64_t uid, const WorkOrderForm& form,
                     ApiCallback<std::optional<std::int64_t>> done) {
  const OrderedJson body = OrderedJson::Object{
      {QStringLiteral("uid"), uid},
      {QStringLiteral("device_info"), deviceInfoToJson(globals.device)},
      {QStringLiteral("work_order"), OrderedJson::Object{{QStringLiteral("title"), form.title},
                                                         {QStringLiteral("form_data"), form.form_data},
                                                         {QStringLiteral("email"), form.email},
                                                         {QStringLiteral("photo"), QString()}}}};
  postApi<std::optional<std::int64_t>>(initApiClient(globals.currentHost), body, parseCreatedWorkOrder,
                                       QStringLiteral("/api_v2/create_ticket"), std::move(done));
}

void fetchWorkOrderInfo(const AppGlobals& globals, std::int64_t uid, std::int64_t id,
                        ApiCallback<std::optional<WorkOrderInfo>> done) {
  postApi<std::optional<WorkOrderInfo>>(initApiClient(globals.currentHost),
                                        workOrderIdRequest(uid, globals.device, "id", id), parseWorkOrderInfo,
                                        QStringLiteral("/api_v2/info_order"), std::move(done));
}

// Returns the messages alone, without the header or status. A caller that needs a new status has
// to set it itself or use fetchWorkOrderInfo.
void fetchWorkOrderMessages(const AppGlobals& globals, std::int64_t uid, std::int64_t wid,
                            ApiCallback<std::optional<QList<WorkOrderMessage>>> done) {
  postApi<std::optional<QList<WorkOrderMessage>>>(
      initApiClient(globals.currentHost), workOrderIdRequest(uid, globals.device, "wid", wid),
      parseWorkOrderMessages, QStringLiteral("/api_v2/order_message"), std::move(done));
}

// An answer also moves the order to Waiting; send() then sets the same word locally without asking
// for it.
void replyWorkOrder(const AppGlobals& globals, std::int64_t uid, std::int64_t id, const QString& text,
                    ApiCallback<EmptyResult> done) {
  putApi<EmptyResult>(initApiClient(globals.currentHost),
                      updateWorkOrderRequest(uid, globals.device, id, text, QStringLiteral("Waiting")),
                      parseEmptyResult, QStringLiteral("/api_v2/update_order"), std::move(done));
}

// Closing is an update like a reply, with Close as its text. The status Closed is what
// isClosedStatus looks for.
void closeWorkOrder(const AppGlobals& globals, std::int64_t uid, std::int64_t id, ApiCallback<EmptyResult> done) {
  putApi<EmptyResult>(initApiClient(globals.currentHost),
                      updateWorkOrderRequest(uid, globals.device, id, QStringLiteral("Close"),
                                             QStringLiteral("Closed")),
                      parseEmptyResult, QStringLiteral("/api_v2/update_order"), std::move(done));
}

// ---- List ----

WorkOrderListModel::WorkOrderListModel(QObject* parent)
    : QObject(parent), ctx_(requireContext(activeSignInContext())) {}
WorkOrderListModel::WorkOrderListModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

QVariantList WorkOrderListModel::cards() const {
  QVariantList out;
  if (!ctx_) return out;
  const QString sep = QStringLiteral(": ");
  for (const WorkOrder& w : orders_) {
    out.append(QVariantMap{{QStringLiteral("id"), qint64(w.id)},
                           {QStringLiteral("time"), ctx_->text("wo_time") + sep + workOrderTimeText(w.created_at)},
                           {QStringLiteral("number"), ctx_->text("wo_number") + sep + QString::number(w.id)},
                           {QStringLiteral("issue"), ctx_->text("wo_issue") + sep + w.title},
                           {QStringLiteral("describe"), ctx_->text("wo_describe") + sep + w.form_data},
                           {QStringLiteral("status"), ctx_->text("wo_status") + sep + w.status}});
  }
  return out;
}

void WorkOrderListModel::start() {
  if (started_) return;
  const auto uid = signedInUid(ctx_);
  // Returning before started_ is set leaves the page able to start later, once a profile is there.
  if (!uid) return;
  // Set before the reply, so a second call cannot send the request twice. After a failure start()
  // does nothing more, and reload() is the way to try again.
  started_ = true;
  SignInContext* c = ctx_;
  QPointer<WorkOrderListModel> self(this);
  fetchWorkOrderList(c->globals, *uid, [c, self](ApiResult<std::optional<QList<WorkOrder>>> reply) {
    if (!self) return;
    if (!reply) return showLoadFailed(*c);
    // The reply's data is optional, and so is the list the parser puts in it. Both are tested here
    // before the double dereference below.
    if (reply->code != 0 || !reply->data || !*reply->data) {
      return c->overlay.showErrorBox(refusalNoticeText(reply->code, reply->msg));
    }
    // An empty list only shows the notice; orders_ is not touched and no signal is sent.
    if ((*reply->data)->isEmpty()) return c->overlay.showToast(c->text("record_none"), 0, true);
    self->orders_ = std::move(**reply->data);
    emit self->changed();
  });
}

// Does not look at started_, so it also works after a start that failed, and can be repeated.
void WorkOrderListModel::reload() {
  const auto uid = signedInUid(ctx_);
  if (!uid) return;
  SignInContext* c = ctx_;
  QPointer<WorkOrderListModel> self(this);
  const QString busy = c->text("loading_dots");
  c->overlay.showProgress(busy, false);
  fetchWorkOrderList(c->globals, *uid, [c, self, busy](ApiResult<std::optional<QList<WorkOrder>>> reply) {
    // Dismissed before the page is tested, or the progress notice would stay up when the page has
    // gone. The text is compared, so a newer notice with other words is left alone.
    c->overlay.dismissIfShowing(busy);
    if (!self) return;
    if (!reply) return showLoadFailed(*c);
    if (reply->code != 0 || !reply->data || !*reply->data) return c->overlay.showError(errorCodeText(reply->code));
    // Unlike start(), this takes an empty list too, which clears the cards.
    self->orders_ = std::move(**reply->data);
    emit self->changed();
  });
}

void WorkOrderListModel::newOrder() {
  if (ctx_) ctx_->root.router().push(QStringLiteral("/work_order_create"));
}

void WorkOrderListModel::open(int index) {
  if (!ctx_ || index < 0 || index >= orders_.size()) return;
  // The order is copied and the callback keeps its id, not the index, because a reload can replace
  // or reorder the list while the detail page is open.
  const WorkOrder order = orders_.at(index);
  QPointer<WorkOrderListModel> self(this);
  ctx_->root.router().pushForResult(workOrderDetailLocation(order), [self, id = order.id](const QString& result) {
    // An empty result means there is no new status to apply.
    if (self && !result.isEmpty()) self->applyResult(id, result);
  });
}

// Writes the status into the order with this id and signals only if something changed. If a reload
// has already brought the same status, the view is not told again.
void WorkOrderListModel::applyResult(std::int64_t id, const QString& result) {
  bool touched = false;
  for (WorkOrder& w : orders_) {
    if (w.id == id && w.status != result) {
      w.status = result;
      touched = true;
    }
  }
  if (touched) emit changed();
}

// ---- Create ----

WorkOrderCreateModel::WorkOrderCreateModel(QObject* parent)
    : QObject(parent), ctx_(requireContext(activeSignInContext())) {
  if (ctx_) connect(&ctx_->language, &Language::changed, this, &WorkOrderCreateModel::languageChanged);
}
WorkOrderCreateModel::WorkOrderCreateModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {
  // The question types are translated when they are read, so a language change must make the view
  // read them again.
  connect(&ctx_->language, &Language::changed, this, &WorkOrderCreateModel::languageChanged);
}

QStringList WorkOrderCreateModel::questionTypes() const {
  return workOrderQuestionTypes(ctx_ && ctx_->language.isChinese());
}

void WorkOrderCreateModel::setQuestionIndex(int index) {
  // -1 stands for no choice. With six question types the accepted values run from -1 to 5.
  if (index < -1 || index >= static_cast<int>(std::size(kQuestionTypes)) || index == questionIndex_) return;
  questionIndex_ = index;
  // Done before the signal, so a view that reacts to it already reads the right state of the
  // submit button.
  updateCanSubmit();
  emit changed();
}

void WorkOrderCreateModel::setDescription(const QString& text) {
  // Compared after the cut, so typing past the limit neither changes the text nor sends a signal.
  const QString cut = text.left(kMaxWorkOrderText);
  if (cut == description_) return;
  description_ = cut;
  updateCanSubmit();
  emit changed();
}

void WorkOrderCreateModel::setEmail(const QString& text) {
  if (text == email_) return;
  email_ = text;
  emit changed();
}

// Once on, it stays on while the page is open, even if the description is cleared.
void WorkOrderCreateModel::updateCanSubmit() {
  if (questionIndex_ >= 0 && !description_.isEmpty()) canSubmit_ = true;
}

void WorkOrderCreateModel::submit() {
  // canSubmit_ stays on when the choice goes back to -1, so the index is tested again here; at()
  // below must not get a negative one.
  if (!canSubmit_ || submitting_ || questionIndex_ < 0) return;
  const auto uid = signedInUid(ctx_);
  if (!uid) return;
  submitting_ = true;
  SignInContext* c = ctx_;
  QPointer<WorkOrderCreateModel> self(this);
  const QString busy = c->text("wo_submitting");
  c->overlay.showProgress(busy, false);
  // The title sent is the translated question text in the current language, not its id.
  const WorkOrderForm form{questionTypes().at(questionIndex_), description_, email_};
  createWorkOrder(c->globals, *uid, form, [c, self, busy](ApiResult<std::optional<std::int64_t>> reply) {
    // With the page gone there is nothing to update, but the progress notice belongs to the shared
    // overlay and still has to go.
    if (!self) return c->overlay.dismissIfShowing(busy);
    self->submitting_ = false;
    if (!reply) return c->overlay.dismissIfShowing(busy);
    if (reply->code != 0) {
      return c->overlay.showErrorBox(c->text("wo_submit_failed") + QStringLiteral(",Error Code:") +
                                     QString::number(reply->code));
    }
    const QString done = c->text("submit_success");
    c->overlay.showProgress(done, false);
    // The model is the timer's context object, so the function is not called if the model is
    // destroyed during the pause. That is why self is used in it without a test.
    QTimer::singleShot(appTimings().workOrderCreatedPause, self, [c, self, done] {
      c->overlay.dismissIfShowing(done);
      self->createdDialog_ = true;
      emit self->changed();
    });
  });
}

void WorkOrderCreateModel::acknowledgeCreated() {
  if (!ctx_ || !createdDialog_) return;
  // The flag is cleared and signalled before the route changes, since the change may take this
  // page away. A second press finds the flag off and does nothing.
  createdDialog_ = false;
  emit changed();
  ctx_->root.router().go(QStringLiteral("/work_order_list"));
}

void WorkOrderCreateModel::back() {
  if (ctx_) ctx_->root.router().pop();
}

// ---- Detail ----

WorkOrderDetailModel::WorkOrderDetailModel(QObject* parent)
    : QObject(parent), ctx_(requireContext(activeSignInContext())) {}
WorkOrderDetailModel::WorkOrderDetailModel(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(&ctx) {}

QString WorkOrderDetailModel::timeText() const {
  return ctx_ ? ctx_->text("wo_time") + QStringLiteral(": ") + workOrderTimeText(info_.create_date) : QString();
}
QString WorkOrderDetailModel::numberText() const {
  return ctx_ ? ctx_->text("wo_number") + QLatin1Char(':') + QString::number(info_.w_id) : QString();
}
QString WorkOrderDetailModel::issueText() const {
  return ctx_ ? ctx_->text("wo_issue") + QStringLiteral(": ") + info_.title : QString();
}
QString WorkOrderDetailModel::statusText() const {
  return ctx_ ? ctx_->text("wo_status") + QStringLiteral(": ") + info_.status : QString();
}

QVariantList WorkOrderDetailModel::messages() const {
  QVariantList out;
  for (const WorkOrderMessage& m : info_.form_date) {
    out.append(QVariantMap{{QStringLiteral("time"), workOrderTimeText(m.created_at)},
                           {QStringLiteral("content"), m.content},
                           {QStringLiteral("mine"), m.mine()}});
  }
  return out;
}

void WorkOrderDetailModel::setReplyText(const QString& text) {
  const QString cut = text.left(kMaxWorkOrderText);
  if (cut == replyText_) return;
  replyText_ = cut;
  emit replyChanged();
  // Emptying the field does not turn the button off; only a send does.
  if (!replyText_.isEmpty()) setSendEnabled(true);
}

void WorkOrderDetailModel::setSendEnabled(bool on) {
  if (on == sendEnabled_) return;
  sendEnabled_ = on;
  emit sendEnabledChanged();
}

// A location that does not carry an order, or a missing profile, returns before started_ is set,
// so a later call can still succeed.
void WorkOrderDetailModel::start(const QString& location) {
  if (started_ || !ctx_) return;
  const PageEntry entry = matchRoute(location);
  // The pointer leads into entry, which lives only during this call, so workOrderInfoFrom copies
  // what the page keeps.
  const auto* order = std::get_if<WorkOrder>(&entry.args);
  if (!order) return;
  const auto uid = signedInUid(ctx_);
  if (!uid) return;
  started_ = true;
  info_ = workOrderInfoFrom(*order);
  // Shows the header from the list's values at once, while the messages are still being fetched.
  emit changed();
  SignInContext* c = ctx_;
  QPointer<WorkOrderDetailModel> self(this);
  const QString busy = QStringLiteral("loading");
  c->overlay.showProgress(busy, false);
  fetchWorkOrderInfo(c->globals, *uid, info_.w_id, [c, self, busy](ApiResult<std::optional<WorkOrderInfo>> reply) {
    c->overlay.dismissIfShowing(busy);
    if (!self) return;
    if (!reply) return c->overlay.showError(c->text("inner_error"));
    if (reply->code != 0 || !reply->data || !*reply->data) return c->overlay.showError(errorCodeText(reply->code));
    // The header keeps the values it was opened with, apart from the status.
    self->info_.status = (*reply->data)->status;
    // The messages are replaced even by an empty list here, whereas reloadMessages keeps the old
    // ones in that case.
    self->info_.form_date = std::move((*reply->data)->form_date);
    emit self->changed();
  });
}

void WorkOrderDetailModel::reloadMessages() { reloadMessages(nullptr); }

// Whatever happens, then is called exactly once if given: at once when nothing can be fetched,
// otherwise after the reply, even with an error or with the page gone. send() relies on this to
// become usable again.
void WorkOrderDetailModel::reloadMessages(std::function<void()> then) {
  const auto uid = signedInUid(ctx_);
  if (!uid || !started_) {
    if (then) then();
    return;
  }
  SignInContext* c = ctx_;
  QPointer<WorkOrderDetailModel> self(this);
  const QString busy = c->text("loading_dots");
  c->overlay.showProgress(busy, false);
  fetchWorkOrderMessages(
      c->globals, *uid, info_.w_id,
      [c, self, busy, then = std::move(then)](ApiResult<std::optional<QList<WorkOrderMessage>>> reply) {
        if (self) {
          if (!reply || reply->code != 0 || !reply->data || !*reply->data) {
            c->overlay.showError(c->text("inner_error"));
          } else if (!(*reply->data)->isEmpty()) {
            self->info_.form_date = std::move(**reply->data);
            emit self->changed();
          }
        }
        // Goes by the text, so an error shown just above stays up. It also runs when the page is
        // gone.
        c->overlay.dismissIfShowing(busy);
        if (then) then();
      });
}

void WorkOrderDetailModel::send() {
  // sending_ stays on through both the reply request and the message reload after it, so a second
  // send cannot start between them.
  if (!sendEnabled_ || sending_ || closed()) return;
  const auto uid = signedInUid(ctx_);
  if (!uid || !started_) return;
  sending_ = true;
  SignInContext* c = ctx_;
  QPointer<WorkOrderDetailModel> self(this);
  replyWorkOrder(c->globals, *uid, info_.w_id, replyText_, [c, self](ApiResult<EmptyResult> reply) {
    if (!self) return;
    // Shared by all ends of a send: it frees the page for the next one, empties the field and
    // turns the button off. It tests self again because the reload runs between the reply and this
    // call, and the page can go in that time.
    auto finish = [self] {
      if (!self) return;
      self->sending_ = false;
      self->replyText_.clear();
      emit self->replyChanged();
      self->setSendEnabled(false);
    };
    if (!reply) {
      c->overlay.showToast(c->text("inner_error"));
      return finish();
    }
    if (reply->code != 0) {
      c->overlay.showError(errorCodeText(reply->code));
      return finish();
    }
    // The reload below brings messages only, so the new status has to be set here.
    self->info_.status = QStringLiteral("Waiting");
    emit self->changed();
    self->reloadMessages(finish);
  });
}

void WorkOrderDetailModel::closeOrder() {
  if (closed() || !started_) return;
  const auto uid = signedInUid(ctx_);
  if (!uid) return;
  SignInContext* c = ctx_;
  QPointer<WorkOrderDetailModel> self(this);
  closeWorkOrder(c->globals, *uid, info_.w_id, [c, self](ApiResult<EmptyResult> reply) {
    // Also guards the pop below: if the user has already left, popping would take away some other
    // page.
    if (!self) return;
    if (!reply) return c->overlay.showToast(c->text("inner_error"));
    if (reply->code != 0) return c->overlay.showError(errorCodeText(reply->code));
    const QString closedStatus = QStringLiteral("Closed");
    self->info_.status = closedStatus;
    emit self->changed();
    // Comes last, since leaving may destroy this model. The list page gets Closed as the result
    // and writes it into its own copy through applyResult, without a new request.
    c->root.router().popWithResult(closedStatus);
  });
}

void WorkOrderDetailModel::back() {
  if (ctx_) ctx_->root.router().pop();
}

}  // namespace zelmio::app
