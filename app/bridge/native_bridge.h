#pragma once
// The application's only road to the service: a method channel (named calls
// with one argument and one answer) and an event channel (status texts). The
// native half behind it belongs to the host; implementations of this class
// carry the raw calls, and the typed wrappers below apply the answer rules the
// rest of the application relies on.

#include <expected>
#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace zelmio::app {

// An error answer of the native side: a short code and a message.
struct BridgeError {
  QString code;
  QString message;
};

// A raw answer: a value, an invalid QVariant for "no answer", or an error.
using BridgeAnswer = std::expected<QVariant, BridgeError>;
using BridgeReply = std::function<void(BridgeAnswer)>;

template <class T>
using BridgeResult = std::expected<T, BridgeError>;

class NativeBridge : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~NativeBridge() override = default;

  // Method names as the native side knows them.
  static constexpr const char* kSetup = "setup";
  static constexpr const char* kStartTun = "start_tun";
  static constexpr const char* kStartSystem = "start_system";
  static constexpr const char* kStop = "stop";
  static constexpr const char* kSetProxyPolicy = "set_proxy_policy";
  static constexpr const char* kPing = "ping";
  static constexpr const char* kDid = "did";
  static constexpr const char* kExtra = "extra";
  static constexpr const char* kEcheck = "echeck";

  // "setup" {env, config}: starts the service; no answer reads as false.
  void bridgeSetup(const QString& config, const QString& env,
                   std::function<void(BridgeResult<bool>)> done);
  // "start_tun" / "start_system" {outbound}; no answer reads as false.
  void bridgeStartTun(const QString& outbound, std::function<void(BridgeResult<bool>)> done);
  void bridgeStartSystem(const QString& outbound, std::function<void(BridgeResult<bool>)> done);
  // "stop"; the answer carries nothing.
  void bridgeStop(std::function<void(BridgeResult<void>)> done);
  // "set_proxy_policy" with the proxy-mode code; no answer reads as false.
  void bridgeSetProxyPolicy(int code, std::function<void(BridgeResult<bool>)> done);
  // "ping" with the outbound texts; results come back as events.
  void bridgePing(const QStringList& outbounds, std::function<void(BridgeResult<void>)> done);
  // "did": an error counts as no answer.
  void readDeviceId(std::function<void(std::optional<QString>)> done);
  // "extra": an error counts as no answer.
  void bridgeNetworkInterface(std::function<void(std::optional<QString>)> done);
  // "echeck": no answer reads as "0".
  void bridgeEnvCheck(std::function<void(BridgeResult<QString>)> done);
  // Never sent on this platform: fails at once.
  void bridgeAliveCheck(std::function<void(BridgeResult<void>)> done);

 signals:
  // One event text of the event channel, as the service wrote it.
  void textEvent(const QString& text);
  // The event channel reported an error.
  void eventError(const QString& error);

 protected:
  // Carries one method call to the native side. The reply may run later on
  // the event loop, and runs exactly once.
  virtual void invokeMethod(const QString& method, const QVariant& argument, BridgeReply reply) = 0;
};

}  // namespace zelmio::app
