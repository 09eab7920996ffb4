#pragma once
// The application's one view of the engine: the connection status, the time
// counted while connected, the last traffic rates, the line in use and
// whether a used-up quota stops the engine. It is the only listener of the
// bridge's events; latencies and remaining traffic go on to the holders that
// keep them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/bridge/native_bridge.h"
#include "app/core/util/enums.h"
#include "app/core/util/records.h"

namespace zelmio::app {

// A whole decimal number with an optional sign and surrounding blanks; none
// for anything else, or outside 64 bits.
std::optional<std::int64_t> readWholeNumber(const QString& text);

class ConnectionController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int status READ statusCode NOTIFY changed)
  Q_PROPERTY(qint64 txRate READ txRate NOTIFY changed)
  Q_PROPERTY(qint64 rxRate READ rxRate NOTIFY changed)
  Q_PROPERTY(qint64 secondsConnected READ secondsConnected NOTIFY changed)

 public:
  // `onLatency`: a line's measured delay. `onTraffic`: the engine's counters
  // for the held profile; answers the remaining traffic, or none when there
  // is no profile to compare with.
  using LatencySink = std::function<void(const QString& tag, int delay)>;
  using TrafficSink = std::function<std::optional<std::int64_t>(std::int64_t flow, std::int64_t pflow)>;

  ConnectionController(NativeBridge& bridge, LatencySink onLatency, TrafficSink onTraffic,
                       QObject* parent = nullptr);

  ZelmioStatus status() const { return status_; }
  int statusCode() const { return static_cast<int>(status_); }
  std::int64_t txRate() const { return txRate_; }
  std::int64_t rxRate() const { return rxRate_; }
  std::int64_t secondsConnected() const { return secondsConnected_; }
  const std::optional<OutboundRecord>& currentLine() const { return currentLine_; }
  void setCurrentLine(std::optional<OutboundRecord> line) { currentLine_ = std::move(line); }
  bool quotaCheck() const { return quotaCheck_; }
  void setQuotaCheck(bool on) { quotaCheck_ = on; }
  bool tickerRunning() const { return ticker_.isActive(); }
  bool eventsPaused() const { return paused_; }

  // Connecting now; back to Idle unless the engine reports a start in time.
  Q_INVOKABLE void markConnecting();
  // DisConnecting now; back to Idle unless the stop finishes in time. The
  // caller sends the bridge "stop" itself.
  Q_INVOKABLE void disconnect();
  void resetToIdle();
  // Events wait in order until the first home frame resumes them.
  Q_INVOKABLE void resumeBridgeEvents();
  // One event text: items that each end in "|".
  void handleBridgeEvent(const QString& text);

 signals:
  void changed();

 private:
  void onEventText(const QString& text);
  // False when the rest of the text must be dropped.
  bool handlePiece(const QString& piece);
  void handleSyncEvent(const QString& piece);
  void handleFlowEvent(const QString& piece);
  void handlePingEvent(const QString& piece);
  void enter(ZelmioStatus status, std::int64_t seconds, bool tick);
  void startLimit(ZelmioStatus status, std::chrono::milliseconds limit);

  NativeBridge& bridge_;
  LatencySink onLatency_;
  TrafficSink onTraffic_;
  ZelmioStatus status_ = ZelmioStatus::Idle;
  std::int64_t txRate_ = 0;
  std::int64_t rxRate_ = 0;
  std::int64_t secondsConnected_ = 0;
  std::optional<OutboundRecord> currentLine_;
  bool quotaCheck_ = false;
  bool paused_ = true;
  QList<QString> queued_;
  QTimer ticker_;
  std::uint64_t limitGeneration_ = 0;
};

}  // namespace zelmio::app
