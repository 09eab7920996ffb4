/*
 * Ties one line, taken from the route, to the engine bridge and to the shared state under AppRoot.
 * start() stores a share node or a special line, record() turns it into an outbound record, and
 * the actions hand that record to the bridge as JSON text. Status, rates, settings and account
 * data are not copied here: the getters read them from AppRoot, and the constructor forwards the
 * change signals that tell the view to read again. Delayed and asynchronous steps capture the
 * sign-in context, not the page, so they can finish after the page is destroyed.
 */
#include "app/core/pages/connect_page.h"

#include <QTimer>

#include "app/core/pages/line_display.h"
#include "app/core/util/app_log.h"
#include "app/core/util/app_timing.h"

namespace zelmio::app {
namespace {

// Searches only the modes the picker offers, so the code of a mode outside that list gives nullopt
// just as an unknown number does.
std::optional<ProxyMode> proxyModeFromCode(int code) {
  for (ProxyMode m : kPickerModes) {
    if (proxyModeCode(m) == code) return m;
  }
  return std::nullopt;
}

// Starts the engine in the run mode of the moment; `done` gets whether the
// native side took the start.
void startEngine(SignInContext& c, const QString& outbound, std::function<void(bool)> done) {
  auto answer = [done = std::move(done)](BridgeResult<bool> r) {
    // A bridge error and a plain "false" answer both reach `done` as false; only the error has a
    // code and message to log.
    if (!r) logError(QStringLiteral("start failed"), r.error().code + QStringLiteral(": ") + r.error().message);
    done(r.value_or(false));
  };
  if (c.root.engineSettings().runMode() == WindowsRunMode::Tun) {
    c.bridge.bridgeStartTun(outbound, std::move(answer));
  } else {
    c.bridge.bridgeStartSystem(outbound, std::move(answer));
  }
}

// A start the user asked for: Connecting, then the start, and the
// start-failed dialog when the native side refuses it.
void startAsked(SignInContext& c, LineDialogs& dialogs, const QString& outbound) {
  // Marked before the bridge is called, so a second press while the answer is outstanding meets
  // Connecting in toggleConnection() and is ignored.
  c.root.connectionController().markConnecting();
  LineDialogs* d = &dialogs;
  startEngine(c, outbound, [d](bool ok) {
    if (ok) return;
    logDebug(QStringLiteral("the engine start was refused"));
    d->showStartFailed();
  });
}

// DisConnecting, then "stop"; the stop limit brings the status to Idle.
void stopAsked(SignInContext& c) {
  c.root.connectionController().disconnect();
  c.bridge.bridgeStop([](BridgeResult<void> r) {
    if (!r) logError(QStringLiteral("stop failed"), r.error().code + QStringLiteral(": ") + r.error().message);
  });
}

}  // namespace

QString proxyModeNameTextId(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::GLOBAL_PROXY: return QStringLiteral("proxy_global");
    case ProxyMode::AUTO_DNS: return QStringLiteral("proxy_auto_dns");
    default: return QStringLiteral("proxy_auto_white");
  }
}

ConnectPageModel::ConnectPageModel(QObject* parent) : ConnectPageModel(activeLineScreenContext(), parent) {}

ConnectPageModel::ConnectPageModel(const LineScreenContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx) {
  // Without a context the object exists but stays inert: no signals are wired, and the public
  // methods return early or give a neutral value such as "0", -1 or an empty text.
  if (!ctx_.valid()) {
    logError(QStringLiteral("the connect page was made before the run's context"));
    return;
  }
  AppRoot& root = ctx_.signIn->root;
  connect(&root.connectionController(), &ConnectionController::changed, this, &ConnectPageModel::connectionChanged);
  connect(&root.engineSettings(), &EngineSettings::changed, this, &ConnectPageModel::settingsChanged);
  connect(&root.accountState(), &AccountState::changed, this, &ConnectPageModel::accountChanged);
  // The list reports every tag that changes; only the tag of this page's line is passed on, and
  // none before start() has set a line.
  connect(&root.nodeListState(), &NodeListState::delayChanged, this, [this](const QString& tag) {
    if (auto r = record(); r && r->tag == tag) emit delayChanged();
  });
}

void ConnectPageModel::start(const QString& location) {
  // Only the first call counts. The flag is set before the location is parsed, so a location
  // without connect arguments uses up that call too.
  if (!ctx_.valid() || started_) return;
  started_ = true;
  const PageEntry entry = matchRoute(location);
  const auto* args = std::get_if<ConnectArgs>(&entry.args);
  if (!args) {
    logError(QStringLiteral("the connect page was opened without its arguments"));
    return;
  }
  share_ = args->share;
  // A share node wins when both are given, so at most one of share_ and special_ is ever set.
  special_ = share_ ? std::nullopt : args->special;
  ConnectionController& controller = ctx_.signIn->root.connectionController();
  EngineSettings& settings = ctx_.signIn->root.engineSettings();
  // Quiet on purpose: the controller's line and quota check and the report
  // switch are read at the next start and set-up, not drawn.
  if (share_) {
    controller.setCurrentLine(outboundFromShareNode(*share_));
    settings.setReportFlow(true);
    controller.setQuotaCheck(true);
  } else if (special_) {
    // Both switches are set in either branch because they live in objects that outlast the page
    // and may still hold what the previous line left there.
    controller.setCurrentLine(outboundFromSpecialLine(*special_));
    settings.setReportFlow(false);
    controller.setQuotaCheck(false);
  }
  // Everything shown depends on the line.
  emit lineChanged();
  // Latency is looked up by the line's tag, and the benefit values, announced through
  // accountChanged, also read share_ and special_; without these two signals the view would keep
  // the values from before the line was known.
  emit delayChanged();
  emit accountChanged();
  if (args->autoStart && hasLine()) {
    // Timed on the controller: a start asked for goes ahead even if the page goes.
    const QString text = outboundToJson(*record()).text(OrderedJson::Pipe::Escaped);
    // Local pointers are taken because naming ctx_ in the lambda would capture `this`, which may
    // be gone when the timer fires. The line is turned into text beforehand for the same reason.
    SignInContext* c = ctx_.signIn;
    LineDialogs* dialogs = ctx_.dialogs;
    QTimer::singleShot(appTimings().autoStartDelay, &controller, [c, dialogs, text] { startAsked(*c, *dialogs, text); });
  }
}

std::optional<OutboundRecord> ConnectPageModel::record() const {
  if (share_) return outboundFromShareNode(*share_);
  if (special_) return outboundFromSpecialLine(*special_);
  return std::nullopt;
}

// Starts without looking at the status; toggleConnection() does that before it calls here.
void ConnectPageModel::startConnection() {
  if (!ctx_.valid()) return;
  SignInContext* c = ctx_.signIn;
  const auto r = record();
  if (!r) {
    c->root.router().go(QStringLiteral("/home"));
    return;
  }
  startAsked(*c, *ctx_.dialogs, outboundToJson(*r).text(OrderedJson::Pipe::Escaped));
}

void ConnectPageModel::toggleConnection() {
  if (!ctx_.valid()) return;
  SignInContext* c = ctx_.signIn;
  const ZelmioStatus s = c->root.connectionController().status();
  logDebug(QStringLiteral("status:") + toText(s));
  switch (s) {
    case ZelmioStatus::Idle: {
      const auto remaining = c->root.accountState().remainingTraffic();
      // Only share lines are held to the account's traffic. 0 or less blocks the start, 1 is
      // enough, and an unknown amount lets the start through.
      if (share_ && remaining && *remaining < 1) {
        c->overlay.showToast(c->text("quota_traffic_used"));
        c->root.router().go(QStringLiteral("/home"));
        return;
      }
      startConnection();
      return;
    }
    case ZelmioStatus::Connected: stopAsked(*c); return;
    // While a start or stop is under way a press is dropped, neither queued nor treated as a
    // cancel.
    case ZelmioStatus::Connecting:
    case ZelmioStatus::DisConnecting: return;
  }
}

void ConnectPageModel::switchRunMode(bool tun) {
  if (!ctx_.valid()) return;
  SignInContext* c = ctx_.signIn;
  const WindowsRunMode mode = tun ? WindowsRunMode::Tun : WindowsRunMode::System;
  // A failed store is only logged: the mode still applies to the running application.
  if (!c->prefs.setText(QString::fromLatin1(pref::kRunMode), tun ? QStringLiteral("tun") : QStringLiteral("system"))) {
    logError(QStringLiteral("the run mode could not be stored"));
  }
  // Must come before the restart, because startEngine() reads the run mode from the settings to
  // choose between TUN and system proxy.
  c->root.engineSettings().setRunMode(mode);
  if (c->root.connectionController().status() == ZelmioStatus::Connected) restartConnection();
  logDebug(QStringLiteral("windows tun mode :") + (tun ? QStringLiteral("true") : QStringLiteral("false")));
}

// Expects a valid context, which switchRunMode() has checked. Unlike stopAsked() it does not call
// the controller's disconnect(); the status is first touched by markConnecting() after the pause.
void ConnectPageModel::restartConnection() {
  SignInContext* c = ctx_.signIn;
  const auto r = record();
  if (!r) {
    c->root.router().go(QStringLiteral("/home"));
    return;
  }
  const QString text = outboundToJson(*r).text(OrderedJson::Pipe::Escaped);
  ConnectionController* controller = &c->root.connectionController();
  // The start is chained to the stop's answer so that the two never overlap from here. A failed
  // stop is logged and the restart goes on.
  c->bridge.bridgeStop([c, controller, text](BridgeResult<void> stopped) {
    if (!stopped) {
      logError(QStringLiteral("stop failed"), stopped.error().code + QStringLiteral(": ") + stopped.error().message);
    }
    // The controller is the timer's context object: the pending start survives the page but is
    // dropped if the controller is destroyed.
    QTimer::singleShot(appTimings().restartPause, controller, [c, controller, text] {
      controller->markConnecting();
      // A refused restart shows nothing: the start limit brings the status back.
      startEngine(*c, text, [](bool) {});
    });
  });
}

void ConnectPageModel::changeProxyModel(int code) {
  if (!ctx_.valid()) return;
  const auto mode = proxyModeFromCode(code);
  if (!mode) return;
  logDebug(QStringLiteral("Proxy model onchange:") + proxyModeLabel(*mode));
  // The setting changes first and is not rolled back if the bridge call fails. Unlike a run-mode
  // switch, this needs no stop and start.
  ctx_.signIn->root.engineSettings().setProxyMode(*mode);
  ctx_.signIn->bridge.bridgeSetProxyPolicy(proxyModeCode(*mode), [](BridgeResult<bool> r) {
    if (!r) logError(QStringLiteral("set_proxy_policy failed"), r.error().code);
  });
}

void ConnectPageModel::pingCurrentLine() {
  if (!ctx_.valid()) return;
  const auto r = record();
  if (!r) return;
  // The answer carries no latency, only success or an error; the page shows what NodeListState
  // holds for the tag.
  ctx_.signIn->bridge.bridgePing({outboundToJson(*r).text(OrderedJson::Pipe::Escaped)}, [](BridgeResult<void> p) {
    if (!p) logError(QStringLiteral("ping failed"), p.error().code);
  });
}

bool ConnectPageModel::backCheck() {
  if (!ctx_.valid()) return false;
  logDebug(QStringLiteral("connect page back"));
  // Only Connected raises the question. In any other state false is returned and the caller may
  // leave the page at once.
  if (ctx_.signIn->root.connectionController().status() != ZelmioStatus::Connected) return false;
  SignInContext* c = ctx_.signIn;
  ctx_.dialogs->showDisconnectConfirm([c] { stopAsked(*c); });
  return true;
}

void ConnectPageModel::backArrow() {
  // backCheck() also returns false without a context, hence the second test before signIn is used.
  if (!backCheck() && ctx_.valid()) ctx_.signIn->root.router().go(QStringLiteral("/desktop_home"));
}

void ConnectPageModel::openRenewal() {
  const QString kind = benefitKind();
  // A non-empty kind implies a valid context: "vip" is given only after that test, and special_ is
  // set only by a start() that passed it.
  if (kind.isEmpty()) return;
  ctx_.signIn->root.router().push(kind == QLatin1String("special") ? QStringLiteral("/my_special_line")
                                                                   : QStringLiteral("/market"));
}

// ---- Shown values ----

QString ConnectPageModel::lineName() const {
  if (share_) return share_->node_name;
  if (special_) return special_->package_name;
  return {};
}

QString ConnectPageModel::country() const {
  if (share_) return share_->country;
  if (special_) return special_->country;
  return {};
}

// No line gives an empty path, while a line with an unlisted country still gets the default
// picture.
QString ConnectPageModel::flag() const { return hasLine() ? flagAssetPath(country()) : QString(); }

QString ConnectPageModel::bandwidth() const {
  return special_ ? QString::number(bandwidthMegabits(special_->bandwidth)) : QString();
}

std::optional<int> ConnectPageModel::latency() const {
  const auto r = record();
  if (!r || !ctx_.valid()) return std::nullopt;
  return ctx_.signIn->root.nodeListState().latency(r->tag);
}

bool ConnectPageModel::delayShown() const { return latency().has_value(); }
// A stored latency of 0 or less counts as a timeout but is still a value: for 0, delayShown() is
// true, delayMs() is "0" and the colour is red.
bool ConnectPageModel::delayTimeout() const { return latency() && delayView(*latency()).timeout; }
QString ConnectPageModel::delayMs() const { return latency() ? QString::number(*latency()) : QString(); }
QString ConnectPageModel::delayColour() const { return latency() ? delayView(*latency()).colour : QString(); }

QString ConnectPageModel::trafficK() const {
  if (!ctx_.valid() || !ctx_.signIn->root.accountState().profile()) return QStringLiteral("0");
  const UserProfile& p = *ctx_.signIn->root.accountState().profile();
  return QString::number(remainingTraffic(p.flow, p.pflow).k);
}

// With flow 1000000 and pflow 536000, trafficK() gives "1536000" and this gives "2", since half a
// unit rounds up.
QString ConnectPageModel::trafficG() const {
  if (!ctx_.valid() || !ctx_.signIn->root.accountState().profile()) return QStringLiteral("0");
  const UserProfile& p = *ctx_.signIn->root.accountState().profile();
  return QString::number(remainingTraffic(p.flow, p.pflow).g);
}

QString ConnectPageModel::benefitKind() const {
  // 29 days left shows the card, 30 does not.
  if (special_ && !share_) return special_->remain < 30 ? QStringLiteral("special") : QString();
  if (share_ && ctx_.valid()) {
    const auto& p = ctx_.signIn->root.accountState().profile();
    // The limit is shorter for the account: 14 days left shows the card, 15 does not, and a role
    // of 2 or lower never does.
    if (p && p->time < 15 && p->role > 2) return QStringLiteral("vip");
  }
  return {};
}

QString ConnectPageModel::benefitDays() const {
  if (special_ && !share_) return QString::number(special_->remain);
  // Without a special line the days are the account's own, and they are given even when
  // benefitKind() shows no card.
  if (ctx_.valid() && ctx_.signIn->root.accountState().profile()) {
    return QString::number(ctx_.signIn->root.accountState().profile()->time);
  }
  return {};
}

bool ConnectPageModel::benefitExpired() const { return special_ && !share_ && special_->remain == 0; }

int ConnectPageModel::status() const {
  return ctx_.valid() ? ctx_.signIn->root.connectionController().statusCode() : 0;
}

QString ConnectPageModel::txK() const {
  return ctx_.valid() ? QString::number(wholeKilobytes(ctx_.signIn->root.connectionController().txRate()))
                      : QString();
}

QString ConnectPageModel::rxK() const {
  return ctx_.valid() ? QString::number(wholeKilobytes(ctx_.signIn->root.connectionController().rxRate()))
                      : QString();
}

QString ConnectPageModel::runTime() const {
  return ctx_.valid() ? formatRunTime(ctx_.signIn->root.connectionController().secondsConnected()) : QString();
}

int ConnectPageModel::proxyMode() const {
  return ctx_.valid() ? proxyModeCode(ctx_.signIn->root.engineSettings().config().ctl.proxy_mode) : -1;
}

QString ConnectPageModel::proxyModeTextId() const {
  return ctx_.valid() ? proxyModeNameTextId(ctx_.signIn->root.engineSettings().config().ctl.proxy_mode)
                      : QString();
}

bool ConnectPageModel::tunMode() const {
  return ctx_.valid() && ctx_.signIn->root.engineSettings().runMode() == WindowsRunMode::Tun;
}

}  // namespace zelmio::app
