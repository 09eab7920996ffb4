/*
 * Feeds the line list and the two home frames from the node list. Each linesChanged makes the list
 * model build its QML rows anew, with a parallel vector that leads from a row index back to its
 * line and another that keeps each shared card's lines for the latency test. A tapped row or quick
 * connect makes a gate on the spot, which navigates only while the page model still exists. Start
 * work runs once per model, and a model made without a valid context stays empty and inert.
 */
#include "app/core/pages/line_pages.h"

#include <QTimer>

#include "app/core/pages/line_display.h"
#include "app/core/ui/route_param.h"
#include "app/core/util/app_log.h"
#include "app/core/util/app_timing.h"

namespace zelmio::app {
namespace {

// A missing context is only logged and the model is still made, so the methods that use the
// context have to test valid() themselves.
LineScreenContext requireContext(LineScreenContext ctx) {
  if (!ctx.valid()) logError(QStringLiteral("a line screen was made before the run's context"));
  return ctx;
}

// Dereferences both context pointers, so callers test valid() first. The gate holds references
// into the root and is made afresh for each use instead of being stored.
LineGates gatesOf(const LineScreenContext& ctx) {
  AppRoot& root = ctx.signIn->root;
  Router* router = &root.router();
  return LineGates(root.accountState(), root.nodeListState(), *ctx.dialogs,
                   [router](const QString& location) { router->go(location); });
}

// Dark tag backgrounds take light ink.
QString inkFor(const QString& background) {
  // Asks for the colour of "gpt" instead of repeating its hex value, so the ink follows when that
  // background is changed. Any feature that lands on the same background gets the white ink too.
  return background == featureTagColour(QStringLiteral("gpt")) ? QStringLiteral("#FFFFFF")
                                                              : QStringLiteral("#2B3140");
}

}  // namespace

LineScreenContext activeLineScreenContext() { return {activeSignInContext(), activeLineDialogs()}; }

void reloadLineList(const LineScreenContext& ctx, QPointer<QObject> page) {
  SignInContext* c = ctx.signIn;
  const auto& profile = c->root.accountState().profile();
  if (!profile) {
    // Nobody is signed in: there is no list to ask for, and nothing to say.
    logError(QStringLiteral("line list reload without a signed-in profile"));
    return;
  }
  c->overlay.showInfo(c->text("loading_dots"));
  // The answer may come after the page has gone; the QPointer is null by then and the callback
  // returns at once. Otherwise the loading notice is dismissed before the error is shown, so that
  // the dismissal cannot take the error away.
  c->root.nodeListState().refreshNodeList(c->hosts, profile->uid, [c, page](bool ok) {
    if (!page) return;
    c->overlay.dismiss();
    if (!ok) c->overlay.showError(c->text("network_error"));
  });
}

void runUserGuideCheck(const LineScreenContext& ctx, bool desktop) {
  SignInContext* c = ctx.signIn;
  // A mark that was never stored counts as unread, so the guide returns on later starts until its
  // button stores the mark.
  const bool read = c->prefs.flag(QString::fromLatin1(pref::kIntroduce)).value_or(false);
  if (read || !c->root.engineSettings().siteConfig().control.risk_notify) return;
  ctx.dialogs->showUserGuide(desktop);
}

// ---- Line list ----

LinesPageModel::LinesPageModel(QObject* parent) : LinesPageModel(activeLineScreenContext(), parent) {}

LinesPageModel::LinesPageModel(const LineScreenContext& ctx, QObject* parent)
    : QObject(parent), ctx_(requireContext(ctx)) {
  // Leaving before the connections matters: rebuild() uses the context without testing it, and it
  // is reached only from here and from linesChanged.
  if (!ctx_.valid()) return;
  NodeListState& nodes = ctx_.signIn->root.nodeListState();
  connect(&nodes, &NodeListState::linesChanged, this, &LinesPageModel::rebuild);
  // Passed on as a signal of its own, so a new latency does not rebuild the rows; the view asks
  // delayOf for the tag again.
  connect(&nodes, &NodeListState::delayChanged, this, &LinesPageModel::delayChanged);
  // The connection brings later changes only, so lines that are already loaded need this first
  // build.
  rebuild();
}

void LinesPageModel::rebuild() {
  const NodeListState& nodes = ctx_.signIn->root.nodeListState();
  rows_.clear();
  rowLines_.clear();
  sections_.clear();
  auto add = [this](QVariantMap row, std::variant<std::monostate, ShareNode, SpecialLine> line) {
    // Taken before the push_back below, so the number is the index this line is about to get in
    // rowLines_.
    row.insert(QStringLiteral("row"), static_cast<int>(rowLines_.size()));
    // The first line under a heading needs no divider above it.
    row.insert(QStringLiteral("afterHeader"),
               !rows_.isEmpty() && rows_.last().toMap().value(QStringLiteral("kind")) == QLatin1String("header"));
    rows_.append(row);
    rowLines_.push_back(std::move(line));
  };
  // toMap() returns a copy, so each changed map has to be written back. The last row is read only
  // after the first was stored; in a card of one row, such as a heading without lines, that keeps
  // both marks.
  auto markEnds = [this](qsizetype from) {
    if (from >= rows_.size()) return;
    QVariantMap first = rows_[from].toMap();
    first.insert(QStringLiteral("first"), true);
    rows_[from] = first;
    QVariantMap last = rows_.last().toMap();
    last.insert(QStringLiteral("last"), true);
    rows_.last() = last;
  };

  if (!nodes.specialLines().isEmpty()) {
    const qsizetype from = rows_.size();
    add({{QStringLiteral("kind"), QStringLiteral("header")}, {QStringLiteral("special"), true}}, {});
    for (const SpecialLine& l : nodes.specialLines()) {
      // Lines in repair or without days left stay listed; they are refused by the gate once they
      // are tapped.
      add({{QStringLiteral("kind"), QStringLiteral("special")},
           {QStringLiteral("tag"), specialLineTag(l)},
           {QStringLiteral("name"), l.node_name.isEmpty() ? l.package_name : l.node_name},
           {QStringLiteral("addr"), l.addr},
           {QStringLiteral("flag"), flagAssetPath(l.country)},
           {QStringLiteral("bandwidth"), QString::number(bandwidthMegabits(l.bandwidth))},
           {QStringLiteral("remain"), QString::number(l.remain)},
           {QStringLiteral("remainColour"), remainDaysColour(l.remain)},
           {QStringLiteral("repair"), l.status == 0}},
          l);
    }
    markEnds(from);
  }
  for (const auto& [type, list] : nodes.shareNodes()) {
    const qsizetype from = rows_.size();
    // The index this list gets in sections_, which pingSection takes back from the heading. Only
    // shared cards count, so the first shared type is section 0 even below a special card.
    const int section = static_cast<int>(sections_.size());
    sections_.push_back(list);
    add({{QStringLiteral("kind"), QStringLiteral("header")},
         {QStringLiteral("special"), false},
         {QStringLiteral("title"), type},
         {QStringLiteral("section"), section}},
        {});
    for (const ShareNode& n : list) {
      QVariantList features;
      // mid() copes with shorter lists: five features give the first three, one feature gives that
      // one.
      for (const QString& f : n.feature.mid(0, kShownFeatureTags)) {
        const QString colour = featureTagColour(f);
        features.append(QVariantMap{
            {QStringLiteral("text"), f}, {QStringLiteral("colour"), colour}, {QStringLiteral("ink"), inkFor(colour)}});
      }
      add({{QStringLiteral("kind"), QStringLiteral("share")},
           {QStringLiteral("tag"), shareNodeTag(n)},
           {QStringLiteral("id"), QString::number(n.id)},
           {QStringLiteral("name"), n.node_name},
           {QStringLiteral("flag"), flagAssetPath(n.country)},
           {QStringLiteral("bandwidth"), QString::number(bandwidthMegabits(n.bandwidth))},
           {QStringLiteral("features"), features}},
          n);
    }
    markEnds(from);
  }
  if (nodes.specialLines().isEmpty() &&
      ctx_.signIn->root.engineSettings().siteConfig().control.special_node_null_notice) {
    // Sets both end marks itself, since markEnds is not run for this one-row card.
    add({{QStringLiteral("kind"), QStringLiteral("promo")}, {QStringLiteral("first"), true},
         {QStringLiteral("last"), true}},
        {});
  }
  // Sent once at the end, when the rows and both lookup vectors agree again.
  emit rowsChanged();
}

void LinesPageModel::start() {
  if (!ctx_.valid() || started_) return;
  started_ = true;
  const NodeListState& nodes = ctx_.signIn->root.nodeListState();
  qsizetype lines = 0;
  // Counts lines, not types, because a type can be present with an empty list.
  for (const auto& entry : nodes.shareNodes()) lines += entry.second.size();
  if (lines == 0 && nodes.specialLines().isEmpty()) {
    // The zero delay lets the event loop run first, and passing this as context cancels the reload
    // if the model is destroyed before then.
    QTimer::singleShot(0, this, &LinesPageModel::reload);
  }
}

void LinesPageModel::reload() {
  if (ctx_.valid()) reloadLineList(ctx_, this);
}

void LinesPageModel::pingSection(int section) {
  if (!ctx_.valid() || section < 0 || section >= static_cast<int>(sections_.size())) return;
  QStringList outbounds;
  for (const ShareNode& n : sections_[static_cast<std::size_t>(section)]) {
    outbounds.append(outboundToJson(outboundFromShareNode(n)).text(OrderedJson::Pipe::Escaped));
  }
  // The callback captures nothing of the page, so it may run after the page has gone. It reports
  // failures only; the view reads delays through delayOf.
  ctx_.signIn->bridge.bridgePing(outbounds, [](BridgeResult<void> r) {
    if (!r) logError(QStringLiteral("ping failed"), r.error().code + QStringLiteral(": ") + r.error().message);
  });
}

void LinesPageModel::openRow(int row) {
  if (!ctx_.valid() || row < 0 || row >= static_cast<int>(rowLines_.size())) return;
  // Handed to the gate as its page test: the pointer turns null with the model, and the gate then
  // opens nothing.
  QPointer<LinesPageModel> self(this);
  auto shown = [self] { return !self.isNull(); };
  // A copy: the gate may rebuild the rows.
  const auto line = rowLines_[static_cast<std::size_t>(row)];
  // Headings and the promotion card hold no line, so neither branch matches and tapping them does
  // nothing.
  if (const auto* n = std::get_if<ShareNode>(&line)) {
    logDebug(QStringLiteral("action connect line :") + QString::number(n->id));
    gatesOf(ctx_).openShareLine(*n, shown);
  } else if (const auto* l = std::get_if<SpecialLine>(&line)) {
    gatesOf(ctx_).openSpecialLine(*l, shown);
  }
}

void LinesPageModel::openPromo() {
  if (!ctx_.valid()) return;
  ctx_.signIn->root.router().push(
      buildLocation(QStringLiteral("/common_issue_page"), {{QStringLiteral("topic"), ctx_.signIn->text("line_issue")}}));
}

// A tag without a measurement answers only "shown" false. A failed test is still shown: -1 gives
// "timeout" true, "ms" -1 and the red grade.
QVariantMap LinesPageModel::delayOf(const QString& tag) const {
  if (!ctx_.valid()) return {{QStringLiteral("shown"), false}};
  const auto ms = ctx_.signIn->root.nodeListState().latency(tag);
  if (!ms) return {{QStringLiteral("shown"), false}};
  const DelayView v = delayView(*ms);
  return {{QStringLiteral("shown"), true},
          {QStringLiteral("timeout"), v.timeout},
          {QStringLiteral("ms"), *ms},
          {QStringLiteral("colour"), v.colour}};
}

// ---- Home frames ----

HomeFrameModel::HomeFrameModel(const LineScreenContext& ctx, bool desktop, QObject* parent)
    : QObject(parent), ctx_(requireContext(ctx)), desktop_(desktop) {
  if (ctx_.valid()) {
    // quickConnectShown reads the node list directly, so the list's signal has to be passed on;
    // without it the view would keep the old value.
    connect(&ctx_.signIn->root.nodeListState(), &NodeListState::linesChanged, this, &HomeFrameModel::changed);
  }
}

bool HomeFrameModel::quickConnectShown() const {
  return ctx_.valid() && ctx_.signIn->root.nodeListState().quickNode() >= 1;
}

// An invalid context leaves started_ false, while later calls on a started page return false, so a
// derived start() can use the answer to schedule its own work once.
bool HomeFrameModel::startFrame() {
  if (!ctx_.valid() || started_) return false;
  started_ = true;
  ctx_.signIn->root.connectionController().resumeBridgeEvents();
  runUserGuideCheck(ctx_, desktop_);
  return true;
}

void HomeFrameModel::quickConnect() {
  if (!ctx_.valid()) return;
  QPointer<HomeFrameModel> self(this);
  gatesOf(ctx_).quickConnect([self] { return !self.isNull(); });
}

DesktopHomeModel::DesktopHomeModel(QObject* parent) : DesktopHomeModel(activeLineScreenContext(), parent) {}
DesktopHomeModel::DesktopHomeModel(const LineScreenContext& ctx, QObject* parent)
    : HomeFrameModel(ctx, true, parent) {}

void DesktopHomeModel::openSettings() {
  if (ctx_.valid()) ctx_.signIn->root.router().push(QStringLiteral("/settings"));
}

void DesktopHomeModel::refresh() {
  if (ctx_.valid()) reloadLineList(ctx_, this);
}

PhoneHomeModel::PhoneHomeModel(QObject* parent) : PhoneHomeModel(activeLineScreenContext(), parent) {}
PhoneHomeModel::PhoneHomeModel(const LineScreenContext& ctx, QObject* parent) : HomeFrameModel(ctx, false, parent) {}

void PhoneHomeModel::start() {
  if (!startFrame()) return;
  SignInContext* c = ctx_.signIn;
  // The timer belongs to this page and dies with it, but the bridge's answer may come later still,
  // so the lambdas capture the context and not the model.
  QTimer::singleShot(appTimings().phoneAliveCheck, this, [c] {
    c->bridge.bridgeAliveCheck([](BridgeResult<void> r) {
      if (!r) logDebug(QStringLiteral("alive check: ") + r.error().message);
    });
  });
  // Timed on this page: a page that went no longer moves anyone.
  QTimer::singleShot(appTimings().phoneConnectMove, this, [c] {
    // The status is read when the timer fires, not at the start, so a connection that came up in
    // between counts. The location carries no line.
    if (c->root.connectionController().status() != ZelmioStatus::Connected) return;
    c->root.router().go(buildLocation(QStringLiteral("/zelmio"), {{QStringLiteral("type"), QStringLiteral("empty")}}));
  });
}

}  // namespace zelmio::app
