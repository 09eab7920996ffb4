/*
 * Serves the market page from the package list held in the engine settings. The getters rebuild
 * their cards from that list on each read, and changed tells the bindings to read again after the
 * settings or the language change. start() and refresh() fetch the list and store it there. A tap
 * is an index into the same list; it passes guards that may set dialog_ instead, and ends in
 * buy(), which hands the goods to the purchase flow. A special line first goes through the month
 * sheet and confirmSheet().
 */
#include "app/core/pages/market_page.h"

#include <QPointer>

#include "app/core/local/preferences.h"
#include "app/core/pages/sign_in.h"
#include "app/core/state/account_state.h"
#include "app/core/state/engine_settings.h"
#include "app/core/ui/app_root.h"
#include "app/core/ui/overlay.h"
#include "app/core/ui/route_param.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {

namespace {

SignInContext* requireContext(SignInContext* ctx) {
  if (!ctx) logError(QStringLiteral("the market page was made before the run's context"));
  return ctx;
}

// A reply can fall short on three levels: the call fails, the code is not 0, or the data is
// absent. Callers check them in that order before they unwrap the list.
void fetchPackageList(const AppGlobals& globals, std::int64_t uid, ApiCallback<std::optional<PackageList>> done) {
  postApi<std::optional<PackageList>>(initApiClient(globals.currentHost), userRequestToJson(uid, globals.device),
                                      parsePackageList, QStringLiteral("/api_v2/package_list"), std::move(done),
                                      jsonContentTypeOption());
}

}  // namespace

// A flag that was never stored counts as false, so an account without an e-mail is asked until
// ignoreBind() stores it.
bool passesBindEmailCheck(const UserProfile& profile, const Preferences& prefs) {
  return !profile.email.isEmpty() || prefs.flag(QString::fromLatin1(pref::kBindEmail)).value_or(false);
}

MarketPageModel::MarketPageModel(QObject* parent) : MarketPageModel(*requireContext(activeSignInContext()), parent) {}

MarketPageModel::MarketPageModel(SignInContext& ctx, QObject* parent)
    : QObject(parent), ctx_(&ctx), flow_(new PurchaseFlow(ctx, this)) {
  // The cards mix package data with translated labels, so a change in either source makes them
  // stale and both lead to the same signal.
  connect(&ctx_->root.engineSettings(), &EngineSettings::changed, this, &MarketPageModel::changed);
  connect(&ctx_->language, &Language::changed, this, &MarketPageModel::changed);
}

QString MarketPageModel::state() const {
  const auto& list = ctx_->root.engineSettings().packageList();
  // The state follows from the list alone: it stays "loading" until one is stored, while a stored
  // list with three empty sections is "empty".
  if (!list) return QStringLiteral("loading");
  if (list->vip_info.isEmpty() && list->flow_info.isEmpty() && list->special_info.isEmpty()) {
    return QStringLiteral("empty");
  }
  return QStringLiteral("list");
}

QList<VipPackage> MarketPageModel::vipStrip() const {
  QList<VipPackage> out;
  const auto& list = ctx_->root.engineSettings().packageList();
  if (!list) return out;
  // Going group by group keeps the list's own order inside a group and drops periods that fit
  // none. Periods 360, 30, 60, 90 give 30, 360, 90: both 360 and 90 are quarters, and 60 has no
  // group.
  for (VipGroup g : {VipGroup::Month, VipGroup::Quarter, VipGroup::Year}) {
    for (const VipPackage& p : list->vip_info) {
      if (vipGroupOf(p.period) == g) out.append(p);
    }
  }
  return out;
}

QVariantList MarketPageModel::vipTabs() const {
  QVariantList out;
  const QList<VipPackage> strip = vipStrip();
  int offset = 0;
  for (auto [group, title] : {std::pair{VipGroup::Month, "market_month"}, std::pair{VipGroup::Quarter, "market_quarter"},
                              std::pair{VipGroup::Year, "market_year"}}) {
    // The init-capture copies group because C++17 does not let a lambda capture a structured
    // binding by name.
    const auto count = std::count_if(strip.begin(), strip.end(), [g = group](const VipPackage& p) { return vipGroupOf(p.period) == g; });
    if (count == 0) continue;
    // The offset is 200 for each card before the group. Two month cards, no quarter and one year
    // card give tabs at 0 and 400.
    out.append(QVariantMap{{QStringLiteral("title"), ctx_->text(title)}, {QStringLiteral("offset"), 200 * offset}});
    offset += static_cast<int>(count);
  }
  return out;
}

// Cards follow vipStrip(), not vip_info, so a card's position is the index that tapVip() expects.
QVariantList MarketPageModel::vipCards() const {
  QVariantList out;
  for (const VipPackage& p : vipStrip()) {
    QStringList lines;
    lines.append(QString::number(p.flow / 1024000) + QStringLiteral("G/") + ctx_->text("market_per_month") +
                 QStringLiteral("  ") + QString::number(p.period) + ctx_->text("market_day"));
    // Short packages have no monthly price and the line is left out, so a card has four or five
    // lines: 30 days gives none, 90 days at 9000 gives 30.
    if (auto monthly = vipMonthlyPrice(p)) {
      lines.append(QLatin1Char('.') + ctx_->text("market_convert") + QString::number(*monthly) +
                   ctx_->text("market_yuan_month"));
    }
    lines.append(QLatin1Char('.') + ctx_->text("market_provided") + QString::number(p.node_count) +
                 ctx_->text("market_nodes"));
    lines.append(QStringLiteral(". ") + QString::number(p.device_limit) + ctx_->text("market_devices"));
    lines.append(QStringLiteral(". ") + ctx_->text("market_iepl"));
    out.append(QVariantMap{{QStringLiteral("name"), p.package_name},
                           {QStringLiteral("lines"), lines},
                           {QStringLiteral("price"), QStringLiteral(" ¥") + shortestPriceText(p.price) + ctx_->text("dollar")}});
  }
  return out;
}

QVariantList MarketPageModel::trafficCards() const {
  QVariantList out;
  const auto& list = ctx_->root.engineSettings().packageList();
  if (!list) return out;
  // No entry is skipped or moved, so a card's position is also its index in flow_info, as
  // tapTraffic() needs.
  for (const TrafficPackage& p : list->flow_info) {
    out.append(QVariantMap{{QStringLiteral("name"), p.package_name},
                           {QStringLiteral("lines"), QStringList{trafficSizeText(p.flow) + ctx_->text("market_traffic_packets")}},
                           {QStringLiteral("price"), QStringLiteral("¥") + QString::number(p.price / 100) + ctx_->text("dollar")}});
  }
  return out;
}

QVariantList MarketPageModel::specialCards() const {
  QVariantList out;
  const auto& list = ctx_->root.engineSettings().packageList();
  if (!list) return out;
  const bool zh = systemLanguageIsChinese();
  for (const SpecialLinePackage& p : list->special_info) {
    // Bandwidth goes through the same formatter as traffic, so 512000 reads "500M".
    QStringList lines{
        QLatin1Char('.') + ctx_->text("market_ip_location") + QLatin1Char(' ') + countryName(p.country, zh),
        QLatin1Char('.') + ctx_->text("market_bandwidth") + QLatin1Char(' ') + trafficSizeText(p.bandwidth),
        QLatin1Char('.') + QString::number(p.device_limit) + ctx_->text("market_devices"),
        QLatin1Char('.') + ctx_->text("market_remaining") + QString::number(p.stock) + ctx_->text("market_lines")};
    out.append(QVariantMap{{QStringLiteral("name"), p.package_name},
                           {QStringLiteral("lines"), lines},
                           {QStringLiteral("price"), QStringLiteral("¥") + QString::number(p.price / 100) + ctx_->text("dollar")}});
  }
  return out;
}

QString MarketPageModel::specialBonus() const {
  const auto& list = ctx_->root.engineSettings().packageList();
  // The bonus quotes the first special line only; the empty check has to come first because
  // first() needs an element.
  if (!list || list->special_info.isEmpty()) return {};
  return ctx_->text("market_special_bonus1") + trafficSizeText(list->special_info.first().flow) +
         ctx_->text("market_special_bonus2");
}

// An unchanged value emits nothing, which keeps a two-way binding from going round. The range is
// not checked here but in confirmSheet().
void MarketPageModel::setMonths(int m) {
  if (m == months_) return;
  months_ = m;
  emit dialogChanged();
}

void MarketPageModel::start() {
  if (started_) return;
  started_ = true;
  if (ctx_->root.engineSettings().packageList()) return;
  const auto& profile = ctx_->root.accountState().profile();
  if (!profile) return;
  SignInContext* c = ctx_;
  // The reply may come after the page is gone. The guarded pointer turns null then, and c is a
  // copy so that the callback need not read ctx_ through a dead model.
  QPointer<MarketPageModel> self(this);
  fetchPackageList(c->globals, profile->uid, [c, self](ApiResult<std::optional<PackageList>> reply) {
    if (!self) return;
    if (!reply) {
      logError(QStringLiteral("get goodsinfo err:") + toText(reply.error()));
      c->overlay.showProgress(QStringLiteral("inner error"), true, QStringLiteral("error"));
      return;
    }
    // Code 0 without data ends here too and shows "Error Code:0".
    if (reply->code != 0 || !reply->data || !*reply->data) {
      c->overlay.showError(QStringLiteral("Error Code:") + QString::number(reply->code));
      return;
    }
    c->root.engineSettings().setPackageList(std::move(**reply->data));
  });
}

// Unlike start(), this fetches even when a list is there. A failed reply leaves the old list in
// place and shows no error.
void MarketPageModel::refresh() {
  const auto& profile = ctx_->root.accountState().profile();
  if (!profile) return;
  SignInContext* c = ctx_;
  c->overlay.showProgress(QStringLiteral("loading"), false);
  // Only the context is captured, so the new list is stored even if the page was closed meanwhile.
  fetchPackageList(c->globals, profile->uid, [c](ApiResult<std::optional<PackageList>> reply) {
    if (reply && reply->code == 0 && reply->data && *reply->data) {
      c->root.engineSettings().setPackageList(std::move(**reply->data));
    }
    // Another message may have replaced "loading" while the call ran; that one must stay up.
    if (c->overlay.text() == QLatin1String("loading")) c->overlay.dismiss();
  });
}

// False means the caller must stop. With a profile the reason is shown as a dialog; without one
// nothing opens.
bool MarketPageModel::bindChecked() {
  const auto& profile = ctx_->root.accountState().profile();
  if (!profile) return false;
  if (passesBindEmailCheck(*profile, ctx_->prefs)) return true;
  dialog_ = QStringLiteral("bindEmail");
  emit dialogChanged();
  return false;
}

void MarketPageModel::buy(const GoodsInfo& goods) {
  const auto& profile = ctx_->root.accountState().profile();
  if (profile) flow_->purchaseGoods(profile->uid, goods);
}

void MarketPageModel::tapVip(int index) {
  const QList<VipPackage> strip = vipStrip();
  // The index is tested before bindChecked(), so a stale index cannot open the e-mail dialog.
  if (index < 0 || index >= strip.size() || !bindChecked()) return;
  const VipPackage& p = strip[index];
  buy(GoodsInfo{p.id, p.price, p.package_name, 1, p.tag});
}

void MarketPageModel::tapTraffic(int index) {
  const auto& list = ctx_->root.engineSettings().packageList();
  const auto& profile = ctx_->root.accountState().profile();
  if (!list || !profile || index < 0 || index >= list->flow_info.size()) return;
  // This comes before the e-mail check, so someone with no time left sees the VIP hint first.
  if (profile->time <= 0) {
    dialog_ = QStringLiteral("trafficNeedsVip");
    emit dialogChanged();
    return;
  }
  if (!bindChecked()) return;
  const TrafficPackage& p = list->flow_info[index];
  buy(GoodsInfo{p.id, p.price, p.package_name, 1, p.tag});
}

void MarketPageModel::tapSpecial(int index) {
  const auto& list = ctx_->root.engineSettings().packageList();
  if (!list || index < 0 || index >= list->special_info.size() || !bindChecked()) return;
  // Every opening starts again at 6 months with a minimum of 3. The signal comes last, when all
  // four fields fit together.
  sheetPackage_ = index;
  sheetMinimum_ = 3;
  months_ = 6;
  dialog_ = QStringLiteral("specialSheet");
  emit dialogChanged();
}

void MarketPageModel::confirmSheet() {
  const auto& list = ctx_->root.engineSettings().packageList();
  // Copied first because closeDialog() emits dialogChanged, and a handler of it could write months
  // again.
  const int months = months_;
  closeDialog();
  // The list may have been replaced while the sheet was open, so the remembered index is checked
  // again.
  if (!list || sheetPackage_ < 0 || sheetPackage_ >= list->special_info.size()) return;
  // With the minimum of 3, months 3 to 12 go through; 2 or 13 closes the sheet without a purchase.
  if (months < sheetMinimum_ || months > 12) return;
  const SpecialLinePackage& p = list->special_info[sheetPackage_];
  buy(GoodsInfo{p.id, p.price, p.package_name, months, p.tag});
}

// sheetPackage_ is left alone, as confirmSheet() still reads it after closing.
void MarketPageModel::closeDialog() {
  if (dialog_.isEmpty()) return;
  dialog_.clear();
  emit dialogChanged();
}

void MarketPageModel::goBind() { ctx_->root.router().push(QStringLiteral("/user_bind_account")); }

// Later taps pass the check, but the purchase that raised the dialog is not resumed; the user taps
// again.
void MarketPageModel::ignoreBind() {
  ctx_->prefs.setFlag(QString::fromLatin1(pref::kBindEmail), true);
  closeDialog();
}

void MarketPageModel::openIssues() {
  ctx_->root.router().push(
      buildLocation(QStringLiteral("/common_issue_page"), {{QStringLiteral("topic"), ctx_->text("line_issue")}}));
}

void MarketPageModel::back() { ctx_->root.router().pop(); }

}  // namespace zelmio::app
