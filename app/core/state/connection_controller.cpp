/*
 * Turns the engine's event texts into one connection status, traffic rates and a seconds count.
 * Texts from the bridge queue up while paused, then go through handleBridgeEvent, which splits
 * them at "|" and hands each item to the handler its prefix selects. Started, Alived and Terminal
 * change the status through enter, which also resets the rates and runs or stops the ticker; Sync
 * and Ping pass their numbers to the two sinks. Connecting and DisConnecting come from startLimit,
 * whose timer falls back to Idle if nothing has changed the status by then.
 */
#include "app/core/state/connection_controller.h"

#include <climits>

#include "app/core/util/app_log.h"
#include "app/core/util/app_timing.h"

namespace zelmio::app {

std::optional<std::int64_t> readWholeNumber(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  qsizetype i = (t[0] == u'+' || t[0] == u'-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  // After this scan only ASCII digits follow the sign, so the conversion below can fail only on
  // range: "18446744073709551615" passes here and is refused there.
  for (qsizetype k = i; k < t.size(); ++k) {
    if (t[k] < u'0' || t[k] > u'9') return std::nullopt;
  }
  bool ok = false;
  const qlonglong v = t.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return v;
}

ConnectionController::ConnectionController(NativeBridge& bridge, LatencySink onLatency, TrafficSink onTraffic,
                                           QObject* parent)
    : QObject(parent), bridge_(bridge), onLatency_(std::move(onLatency)), onTraffic_(std::move(onTraffic)) {
  ticker_.setInterval(appTimings().runTick);
  connect(&ticker_, &QTimer::timeout, this, [this] {
    ++secondsConnected_;
    logDebug(QStringLiteral("connected seconds:") + QString::number(secondsConnected_));
    emit changed();
  });
  connect(&bridge_, &NativeBridge::textEvent, this, &ConnectionController::onEventText);
  connect(&bridge_, &NativeBridge::eventError, this,
          [](const QString& error) { logError(QStringLiteral("Error: ") + error); });
}

// Only texts from the bridge's signal are held back; a direct call of handleBridgeEvent skips the
// queue.
void ConnectionController::onEventText(const QString& text) {
  if (paused_) {
    queued_.append(text);
    return;
  }
  handleBridgeEvent(text);
}

void ConnectionController::resumeBridgeEvents() {
  if (!paused_) return;
  paused_ = false;
  // Texts that arrive while the queue drains still go behind it.
  while (!queued_.isEmpty() && !paused_) handleBridgeEvent(queued_.takeFirst());
}

// Takes on a status the engine has settled. Both rates drop to zero each time, so a Flow item
// counts only if it comes after the Started or Alived item.
void ConnectionController::enter(ZelmioStatus status, std::int64_t seconds, bool tick) {
  txRate_ = 0;
  rxRate_ = 0;
  secondsConnected_ = seconds;
  status_ = status;
  // A running ticker is left alone, so a repeated Started or Alived replaces the seconds without
  // restarting the interval. The interval is read again here because the timings may have been
  // rescaled since construction.
  if (tick && !ticker_.isActive()) {
    ticker_.setInterval(appTimings().runTick);
    ticker_.start();
  } else if (!tick) {
    ticker_.stop();
  }
  emit changed();
}

void ConnectionController::resetToIdle() { enter(ZelmioStatus::Idle, 0, false); }

void ConnectionController::startLimit(ZelmioStatus status, std::chrono::milliseconds limit) {
  status_ = status;
  emit changed();
  // A limit belongs to the request that set it: a later request of the same
  // kind gets its own whole limit rather than the rest of an older one.
  const std::uint64_t generation = ++limitGeneration_;
  // The status test drops the limit once the engine has answered. The generation test covers
  // Connecting, Terminal, Connecting: the status matches again, but the first timer holds 1 while
  // the counter is at 2.
  QTimer::singleShot(limit, this, [this, status, generation] {
    if (status_ != status || generation != limitGeneration_) return;
    logDebug(QStringLiteral("no answer from the engine in time, status back to idle from ") + toText(status));
    resetToIdle();
  });
}

void ConnectionController::markConnecting() { startLimit(ZelmioStatus::Connecting, appTimings().connectLimit); }

void ConnectionController::disconnect() { startLimit(ZelmioStatus::DisConnecting, appTimings().disconnectLimit); }

void ConnectionController::handleBridgeEvent(const QString& text) {
  // "Started|" splits into "Started" and an empty piece; the empty one matches no prefix and is
  // passed over.
  const QStringList pieces = text.split(u'|');
  for (const QString& piece : pieces) {
    if (!handlePiece(piece)) return;
  }
}

bool ConnectionController::handlePiece(const QString& piece) {
  if (piece.startsWith(QLatin1String("Started"))) {
    enter(ZelmioStatus::Connected, 0, true);
  } else if (piece.startsWith(QLatin1String("Alived"))) {
    // The number starts after the seven characters of "Alived:", so a bare "Alived" counts as
    // unreadable.
    const auto n = piece.size() > 7 ? readWholeNumber(piece.mid(7)) : std::nullopt;
    if (!n) {
      logError(QStringLiteral("[MSG] ALIVED msg:") + piece + QStringLiteral(" ,parse failed, igore it!"));
      return false;
    }
    // Zero or less leaves the status, rates and ticker as they are; it does not mean Idle.
    if (*n > 0) enter(ZelmioStatus::Connected, *n, true);
  } else if (piece.startsWith(QLatin1String("Terminal"))) {
    enter(ZelmioStatus::Idle, 0, false);
  } else if (piece.startsWith(QLatin1String("Sync"))) {
    handleSyncEvent(piece);
  } else if (piece.startsWith(QLatin1String("Flow"))) {
    handleFlowEvent(piece);
  } else if (piece.startsWith(QLatin1String("Ping"))) {
    handlePingEvent(piece);
  }
  return true;
}

void ConnectionController::handleSyncEvent(const QString& piece) {
  const qsizetype a = piece.indexOf(QLatin1String("flow:"));
  // "flow:" also occurs inside "pflow:". In "Sync pflow:1,flow:0" a is 6 and b is 5, which the
  // length test below rejects.
  const qsizetype b = piece.indexOf(QLatin1String("pflow:"));
  if (a < 0 || b < 0) return;
  auto failed = [&] {
    logError(QStringLiteral("[MSG] SYNC  msg:") + piece + QStringLiteral(" ,parse failed, igore it!"));
  };
  // Leaves out the separator before "pflow:". In "Sync id:4,flow:100,pflow:0" a is 10 and b is 19,
  // so three characters from 15 give "100".
  const qsizetype flowEnd = b - 1;
  if (flowEnd < a + 5) return failed();
  const auto flow = readWholeNumber(piece.mid(a + 5, flowEnd - (a + 5)));
  const auto pflow = readWholeNumber(piece.mid(b + 6));
  if (!flow || !pflow) return failed();
  logDebug(QStringLiteral("[MSG] SYNC  msg:") + piece);
  if (!quotaCheck_) return;
  const std::optional<std::int64_t> remaining = onTraffic_ ? onTraffic_(*flow, *pflow) : std::nullopt;
  if (!remaining) return failed();
  // Once the status is DisConnecting, further Sync items no longer send a stop.
  if (*remaining >= 1 || status_ != ZelmioStatus::Connected) return;
  logDebug(QStringLiteral("no traffic left, stopping the engine"));
  // The answer may come after this controller is destroyed, so the callback must not hold a bare
  // pointer.
  QPointer<ConnectionController> self(this);
  bridge_.bridgeStop([self, piece](BridgeResult<void> r) {
    if (!self) return;
    if (!r) {
      logError(QStringLiteral("[MSG] SYNC  msg:") + piece + QStringLiteral(" ,parse failed, igore it!"),
               r.error().code + QStringLiteral(": ") + r.error().message);
      return;
    }
    self->disconnect();
  });
}

void ConnectionController::handleFlowEvent(const QString& piece) {
  const qsizetype a = piece.indexOf(QLatin1String("rx:"));
  const qsizetype b = piece.indexOf(QLatin1String("tx:"));
  // A missing key or tx before rx ends here without a log line; only unreadable numbers are
  // logged.
  if (a < 0 || b < 0 || b - 1 < a + 3) return;
  const auto rx = readWholeNumber(piece.mid(a + 3, b - 1 - (a + 3)));
  const auto tx = readWholeNumber(piece.mid(b + 3));
  // Both numbers must be readable before either rate changes, so the pair always comes from one
  // item.
  if (!rx || !tx) {
    logError(QStringLiteral("[MSG] FLOW msg:") + piece + QStringLiteral(" ,parse failed, igore it!"));
    return;
  }
  logDebug(QStringLiteral("[MSG] FLOW rx :") + QString::number(*rx) + QStringLiteral(" tx:") + QString::number(*tx));
  txRate_ = *tx;
  rxRate_ = *rx;
  emit changed();
}

void ConnectionController::handlePingEvent(const QString& piece) {
  const qsizetype a = piece.indexOf(QLatin1String("tag:"));
  const qsizetype b = piece.indexOf(QLatin1String("delay:"));
  if (a < 0 || b < 0 || b - 1 < a + 4) return;
  const QString tag = piece.mid(a + 4, b - 1 - (a + 4)).trimmed();
  const auto delay = readWholeNumber(piece.mid(b + 6));
  // The range is checked before the narrowing cast: 4294967296 fits 64 bits but would not survive
  // as an int.
  if (!delay || *delay < INT_MIN || *delay > INT_MAX) {
    logError(QStringLiteral("[MSG] PING msg:") + piece + QStringLiteral(" ,parse failed, igore it!"));
    return;
  }
  logDebug(QStringLiteral("[MSG] PING ") + tag + QStringLiteral(":") + QString::number(*delay));
  if (onLatency_) onLatency_(tag, static_cast<int>(*delay));
}

}  // namespace zelmio::app
