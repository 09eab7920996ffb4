/*
 * Shows the special lines as cards and runs two dialogs over them, one to set a remark and one to
 * renew for some months. The lines live in the shared NodeListState and are read again at each
 * cards() call; the model itself keeps only the open dialog, the chosen line and the entered
 * values. The free functions build and send the requests. A reply may come after the page is gone,
 * so callbacks reach the page through a QPointer, while the context is held by plain pointer and
 * has to outlive the requests.
 */
#include "app/core/pages/special_line_page.h"

#include <QPointer>

#include "app/core/pages/sign_in.h"
#include "app/core/state/account_state.h"
#include "app/core/state/packages.h"
#include "app/core/ui/app_root.h"
#include "app/core/ui/overlay.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {

namespace {
SignInContext* requireContext(SignInContext* ctx) {
  if (!ctx) logError(QStringLiteral("the special-line page was made before the run's context"));
  return ctx;
}
}  // namespace

void renameSpecialLine(const AppGlobals& globals, std::int64_t uid, std::int64_t id, const QString& name,
                       ApiCallback<EmptyResult> done) {
  const OrderedJson body = OrderedJson::Object{{QStringLiteral("uid"), uid},
                                               {QStringLiteral("device_info"), deviceInfoToJson(globals.device)},
                                               {QStringLiteral("special_id"), id},
                                               {QStringLiteral("node_name"), name}};
  // The rename is a PUT that passes the JSON content type option; the renewal below is a POST
  // without it.
  putApi<EmptyResult>(initApiClient(globals.currentHost), body, parseEmptyResult,
                      QStringLiteral("/api_v2/update_special_name"), std::move(done), jsonContentTypeOption());
}

void renameSpecialLineAndApply(const AppGlobals& globals, std::int64_t uid, std::int64_t id, const QString& name,
                               NodeListState& nodes, std::function<void(std::expected<bool, BException>)> done) {
  // The node list may be destroyed before the reply comes. The rename then still counts as done,
  // because the backend has taken it.
  QPointer<NodeListState> holder(&nodes);
  renameSpecialLine(globals, uid, id, name, [holder, id, name, done = std::move(done)](ApiResult<EmptyResult> r) {
    // The caller can tell three ends apart: an error when the call failed, false when the backend
    // answered with another code than 0, and true on success.
    if (!r) return done(std::unexpected(r.error()));
    if (r->code != 0) return done(false);
    if (holder) holder->renameSpecialLine(id, name);
    done(true);
  });
}

// The number of months is sent as given; confirmRenew is where it is held to 1 to 12.
void renewSpecialLine(const AppGlobals& globals, std::int64_t uid, std::int64_t id, std::int64_t months,
                      ApiCallback<std::optional<CheckoutResult>> done) {
  const OrderedJson body = OrderedJson::Object{{QStringLiteral("uid"), uid},
                                               {QStringLiteral("device_info"), deviceInfoToJson(globals.device)},
                                               {QStringLiteral("node_id"), id},
                                               {QStringLiteral("month"), months},
                                               {QStringLiteral("platform"), QStringLiteral("stripe")}};
  postApi<std::optional<CheckoutResult>>(initApiClient(globals.currentHost), body, parseCheckoutResult,
                                         QStringLiteral("/api_v2/speical_node_renew"), std::move(done));
}

// A sign-in context must be active before this constructor runs, since the pointer is turned into
// a reference at once.
SpecialLinePageModel::SpecialLinePageModel(QObject* parent)
    : SpecialLinePageModel(*requireContext(activeSignInContext()), parent) {}

SpecialLinePageModel::SpecialLinePageModel(SignInContext& ctx, QObject* parent)
    : QObject(parent), ctx_(&ctx), flow_(new PurchaseFlow(ctx, this)) {
  // The cards mix line data with translated labels, so a change in either has to make the view
  // read them again.
  connect(&ctx_->root.nodeListState(), &NodeListState::linesChanged, this, &SpecialLinePageModel::changed);
  connect(&ctx_->language, &Language::changed, this, &SpecialLinePageModel::changed);
}

QVariantList SpecialLinePageModel::cards() const {
  QVariantList out;
  // Country names follow the system language, asked once for the whole list, while the labels come
  // from the context's texts.
  const bool zh = systemLanguageIsChinese();
  for (const SpecialLine& l : ctx_->root.nodeListState().specialLines()) {
    // A line can be renewed once remain is 30 or less: 30 gives true, 31 gives false.
    out.append(QVariantMap{
        {QStringLiteral("id"), qint64(l.id)},
        {QStringLiteral("name"), l.node_name},
        {QStringLiteral("package"), QStringLiteral("  ") + l.package_name},
        {QStringLiteral("location"), QLatin1Char('.') + ctx_->text("market_ip_location") + QLatin1Char(' ') +
                                         countryName(l.country, zh) + QLatin1Char('[') + l.addr + QLatin1Char(']')},
        {QStringLiteral("bandwidth"),
         QLatin1Char('.') + ctx_->text("market_bandwidth") + QLatin1Char(' ') + trafficSizeText(l.bandwidth)},
        {QStringLiteral("remain"),
         ctx_->text("lines_remain_before") + QString::number(l.remain) + ctx_->text("lines_remain_after")},
        {QStringLiteral("renewable"), l.remain <= 30}});
  }
  return out;
}

void SpecialLinePageModel::setRemarkText(const QString& t) {
  // The cut comes before the comparison, so typing a thirteenth character after twelve changes
  // nothing and sends no signal.
  const QString cut = t.left(kMaxRemarkLength);
  if (cut == remarkText_) return;
  remarkText_ = cut;
  emit dialogChanged();
}

void SpecialLinePageModel::setMonths(int m) {
  if (m == months_) return;
  months_ = m;
  emit dialogChanged();
}

void SpecialLinePageModel::openRemark(qint64 id) {
  lineId_ = id;
  dialog_ = QStringLiteral("remark");
  emit dialogChanged();
}

void SpecialLinePageModel::submitRemark() {
  // Only one rename runs at a time; the flag is cleared when the reply arrives.
  if (submitting_) return;
  if (remarkText_.isEmpty()) return ctx_->overlay.showError(ctx_->text("input_null"));
  const auto& profile = ctx_->root.accountState().profile();
  if (!profile) return;
  submitting_ = true;
  SignInContext* c = ctx_;
  QPointer<SpecialLinePageModel> self(this);
  renameSpecialLineAndApply(c->globals, profile->uid, lineId_, remarkText_, c->root.nodeListState(),
                            [c, self](std::expected<bool, BException> r) {
                              // A failed call and a refusal give the same error text. The notice
                              // comes before the check of self, so the user learns the result even
                              // after leaving the page.
                              if (r && *r) {
                                c->overlay.showToast(c->text("submit_success"), 2000);
                              } else {
                                c->overlay.showError(c->text("inner_error"));
                              }
                              if (!self) return;
                              self->submitting_ = false;
                              // The dialog closes after a failure as well as after a success.
                              self->closeDialog();
                            });
}

void SpecialLinePageModel::openRenew(qint64 id) {
  lineId_ = id;
  // Each opening starts again from six months, whatever was picked for an earlier line.
  months_ = 6;
  dialog_ = QStringLiteral("renew");
  emit dialogChanged();
}

void SpecialLinePageModel::confirmRenew() {
  // Taken before closeDialog, whose signal can run handlers that change the model.
  const int months = months_;
  closeDialog();
  const auto& profile = ctx_->root.accountState().profile();
  // The dialog is already closed here, so a month count outside 1 to 12 or a missing profile ends
  // the action without a request.
  if (!profile || months < 1 || months > 12) return;
  SignInContext* c = ctx_;
  const std::int64_t uid = profile->uid;
  const std::int64_t id = lineId_;
  // Both functions hold copies of the ids and months and not the page, so opening the dialog for
  // another line meanwhile cannot change what is renewed.
  flow_->run(
      uid, [c, uid, id, months](ApiCallback<std::optional<CheckoutResult>> done) {
        renewSpecialLine(c->globals, uid, id, months, std::move(done));
      },
      [c, uid] {
        // Both reloads start at once; neither waits for the other.
        c->root.accountState().reloadUserProfile(c->globals, [](std::expected<bool, BException>) {});
        // Both results are ignored, so a failed reload shows no notice from here.
        c->root.nodeListState().loadNodeList(c->globals, uid, [](std::expected<void, BException>) {});
      });
}

void SpecialLinePageModel::closeDialog() {
  if (dialog_.isEmpty()) return;
  dialog_.clear();
  emit dialogChanged();
}

void SpecialLinePageModel::back() { ctx_->root.router().pop(); }

}  // namespace zelmio::app
