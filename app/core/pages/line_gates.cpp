/*
 * Judges a line and then either names a dialog for the user or moves to the connect page. The
 * verdict functions only compute a LineRefusal from an account or a line; LineGates hands that to
 * the dialog host and goes on only when it is None. Quick connect first picks a line and then
 * passes through the same gate as a tapped one. The dialog host holds one dialog name and one
 * pending disconnect callback, and a pressed button turns them into a push, a call or a plain
 * close.
 */
#include "app/core/pages/line_gates.h"

#include "app/core/local/preferences.h"
#include "app/core/ui/route_param.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {
namespace {

// Borrowed, not owned. It is null until the setter runs, and a screen context taken while it is
// null is not valid().
LineDialogs* g_active = nullptr;

// Clamps instead of wrapping. A sum can only overflow when both parts have the same sign, so the
// sign of flow tells which end was passed: INT64_MAX plus 1 gives INT64_MAX, which still counts as
// traffic left.
std::int64_t trafficOf(const UserProfile& p) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(p.flow, p.pflow, &sum)) return p.flow > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// The whole record travels inside the location as Base64 of its JSON, so the connect page rebuilds
// the line from the route alone.
QString location(const QString& type, const OrderedJson& record) {
  return buildLocation(QStringLiteral("/zelmio"), {{QStringLiteral("type"), type},
                                                   {QStringLiteral("auto"), QStringLiteral("true")},
                                                   {QStringLiteral("param"), encodeBase64Text(record.text())}});
}

}  // namespace

// Traffic is tested before days, so an account of role 3 or 4 that lacks both gets the traffic
// dialog. Role 2 ignores days: traffic 10 with time 0 passes. The two traffic parts count only as
// a sum, so flow -3 with pflow 3 makes 0 and is refused.
LineRefusal lineQuotaVerdict(const std::optional<UserProfile>& profile) {
  if (!profile) return LineRefusal::None;
  const bool noTraffic = trafficOf(*profile) <= 0;
  const bool noTime = profile->time <= 0;
  switch (profile->role) {
    case 2: return noTraffic ? LineRefusal::MonthlyTrafficUsed : LineRefusal::None;
    case 3:
      if (noTraffic) return LineRefusal::MonthlyTrafficUsed;
      return noTime ? LineRefusal::VipExpired : LineRefusal::None;
    case 4:
      if (noTraffic) return LineRefusal::TrafficUsed;
      return noTime ? LineRefusal::VipExpired : LineRefusal::None;
    case 5: return noTraffic || noTime ? LineRefusal::VipExpiredInvite : LineRefusal::None;
    default: return LineRefusal::None;
  }
}

// Only status 0 means repair; other values pass here. With remain 0 and status 0 the answer is
// SpecialLineExpired.
LineRefusal specialLineVerdict(const SpecialLine& line) {
  if (line.remain <= 0) return LineRefusal::SpecialLineExpired;
  if (line.status == 0) return LineRefusal::SpecialLineRepair;
  return LineRefusal::None;
}

// Ids may repeat across types, and the first hit wins. The result is a copy, so it stays usable
// after the node list changes.
std::optional<ShareNode> findQuickNode(const NodeListState& nodes) {
  for (const auto& [type, list] : nodes.shareNodes()) {
    for (const ShareNode& n : list) {
      if (n.id == nodes.quickNode()) return n;
    }
  }
  return std::nullopt;
}

std::optional<SpecialLine> firstSpecialLine(const NodeListState& nodes) {
  if (nodes.specialLines().isEmpty()) return std::nullopt;
  return nodes.specialLines().first();
}

std::variant<std::monostate, ShareNode, SpecialLine> quickConnectChoice(const NodeListState& nodes) {
  if (auto special = firstSpecialLine(nodes)) {
    // The first special line decides alone: at status 0 nothing opens, even if a later special
    // line or the quick node would do. Its days are not looked at here, so a line with status 1
    // and remain 0 is chosen and then refused by openSpecialLine.
    if (special->status > 0) return *special;
    return std::monostate{};
  }
  if (auto node = findQuickNode(nodes)) return *node;
  return std::monostate{};
}

QString connectLocation(const ShareNode& node) { return location(QStringLiteral("share"), shareNodeToJson(node)); }
QString connectLocation(const SpecialLine& line) {
  return location(QStringLiteral("special"), specialLineToJson(line));
}

// ---- Dialogs ----

void setActiveLineDialogs(LineDialogs* dialogs) { g_active = dialogs; }
LineDialogs* activeLineDialogs() { return g_active; }

LineDialogs::LineDialogs(Navigate push, Preferences& prefs, QObject* parent)
    : QObject(parent), push_(std::move(push)), prefs_(prefs) {}

// Replaces a dialog that is already open. A waiting disconnect callback is left in place, which is
// why pressButton also checks the dialog's name before running it.
void LineDialogs::open(const QString& dialog) {
  dialog_ = dialog;
  emit changed();
}

// The callback is dropped even when no dialog is open, but changed() is sent only when one really
// closes.
void LineDialogs::close() {
  disconnect_ = nullptr;
  if (dialog_.isEmpty()) return;
  dialog_.clear();
  emit changed();
}

void LineDialogs::showRefusal(LineRefusal refusal) {
  switch (refusal) {
    case LineRefusal::None: return;
    case LineRefusal::MonthlyTrafficUsed: return open(QStringLiteral("monthlyTrafficUsed"));
    case LineRefusal::VipExpired: return open(QStringLiteral("vipExpired"));
    case LineRefusal::TrafficUsed: return open(QStringLiteral("trafficUsed"));
    case LineRefusal::VipExpiredInvite: return open(QStringLiteral("vipExpiredInvite"));
    case LineRefusal::SpecialLineRepair: return open(QStringLiteral("specialLineRepair"));
    case LineRefusal::SpecialLineExpired: return open(QStringLiteral("specialLineExpired"));
  }
}

void LineDialogs::showDisconnectConfirm(std::function<void()> disconnect) {
  open(QStringLiteral("disconnectConfirm"));
  disconnect_ = std::move(disconnect);
}

void LineDialogs::showStartFailed() { open(QStringLiteral("startFailed")); }

void LineDialogs::showUserGuide(bool desktop) {
  open(desktop ? QStringLiteral("userGuideDesktop") : QStringLiteral("userGuidePhone"));
}

void LineDialogs::pressButton(int index) {
  const QString d = dialog_;
  if (d.startsWith(QLatin1String("userGuide"))) {
    // Read once the mark is stored; a failed write leaves the guide for the next start.
    if (!prefs_.setFlag(QString::fromLatin1(pref::kIntroduce), true)) {
      logError(QStringLiteral("the user-guide mark could not be stored"));
    }
    close();
    return;
  }
  // Callback and name are both taken before close(), which clears them. Closing comes first so
  // that a dialog opened by the action below is not closed again.
  std::function<void()> disconnect = disconnect_;
  close();
  const bool buyDialog = d == QLatin1String("monthlyTrafficUsed") || d == QLatin1String("vipExpired") ||
                         d == QLatin1String("trafficUsed") || d == QLatin1String("vipExpiredInvite");
  // Positions without a branch only close the dialog, such as button 1 of vipExpired or button 0
  // of disconnectConfirm.
  if (buyDialog && index == 0) {
    push_(QStringLiteral("/market"));
  } else if (d == QLatin1String("vipExpiredInvite") && index == 1) {
    push_(QStringLiteral("/invite_friend_page"));
  } else if (d == QLatin1String("disconnectConfirm") && index == 1 && disconnect) {
    disconnect();
  }
}

void LineDialogs::outsideTapped() {
  // The guide closes only by its button.
  if (dialog_.startsWith(QLatin1String("userGuide"))) return;
  // Counts as a no to the disconnect question: the waiting callback is dropped without being run.
  close();
}

// ---- Gates ----

bool LineGates::checkLineQuota() {
  const LineRefusal r = lineQuotaVerdict(account_.profile());
  dialogs_.showRefusal(r);
  return r == LineRefusal::None;
}

bool LineGates::checkSpecialLine(const SpecialLine& line) {
  const LineRefusal r = specialLineVerdict(line);
  dialogs_.showRefusal(r);
  return r == LineRefusal::None;
}

void LineGates::openShareLine(const ShareNode& node, const std::function<bool()>& pageShown) {
  // A refusal ends here without asking pageShown. The page check comes last because go_ replaces
  // the page stack, which a page that has gone must not do.
  if (!checkLineQuota() || !pageShown()) return;
  go_(connectLocation(node));
}

void LineGates::openSpecialLine(const SpecialLine& line, const std::function<bool()>& pageShown) {
  if (!checkSpecialLine(line) || !pageShown()) return;
  go_(connectLocation(line));
}

void LineGates::quickConnect(const std::function<bool()>& pageShown) {
  // The choice is held by value, so the references passed on stay good even if the node list
  // changes during the gate.
  const auto choice = quickConnectChoice(nodes_);
  if (const auto* node = std::get_if<ShareNode>(&choice)) return openShareLine(*node, pageShown);
  if (const auto* line = std::get_if<SpecialLine>(&choice)) return openSpecialLine(*line, pageShown);
  logDebug(QStringLiteral("quick connect: no line to open"));
}

}  // namespace zelmio::app
