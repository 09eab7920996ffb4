/*
 * Turns raw channel answers into typed results. A wrapper packs its arguments into one QVariant,
 * wraps the caller's callback in an adapter that applies the answer rule, and passes both to the
 * virtual invokeMethod. When the reply runs, the adapter converts the answer and calls the
 * callback once. No state is kept here, so calls do not affect one another at this level.
 */
#include "app/bridge/native_bridge.h"

#include <QVariantMap>

namespace zelmio::app {
namespace {

// A boolean answer: true only for a boolean true; no answer or another type is false.
std::function<void(BridgeAnswer)> asBool(std::function<void(BridgeResult<bool>)> done) {
  return [done = std::move(done)](BridgeAnswer a) {
    if (!a) {
      done(std::unexpected(a.error()));
      return;
    }
    // The type test comes first because toBool() converts: the text "true" or the number 1 would
    // otherwise count as true.
    done(a->typeId() == QMetaType::Bool && a->toBool());
  };
}

std::function<void(BridgeAnswer)> asVoid(std::function<void(BridgeResult<void>)> done) {
  return [done = std::move(done)](BridgeAnswer a) {
    if (!a) {
      done(std::unexpected(a.error()));
      return;
    }
    // The empty braces build a successful void result; whatever value the answer held is dropped.
    done({});
  };
}

// A text answer where an error or anything but a text counts as none.
std::function<void(BridgeAnswer)> asOptionalText(std::function<void(std::optional<QString>)> done) {
  return [done = std::move(done)](BridgeAnswer a) {
    // The error test must stay on the left, since an expected that holds an error must not be
    // dereferenced.
    if (!a || a->typeId() != QMetaType::QString) {
      done(std::nullopt);
      return;
    }
    done(a->toString());
  };
}

}  // namespace

void NativeBridge::bridgeSetup(const QString& config, const QString& env,
                               std::function<void(BridgeResult<bool>)> done) {
  QVariantMap args{{QStringLiteral("env"), env}, {QStringLiteral("config"), config}};
  invokeMethod(kSetup, args, asBool(std::move(done)));
}

void NativeBridge::bridgeStartTun(const QString& outbound, std::function<void(BridgeResult<bool>)> done) {
  invokeMethod(kStartTun, QVariantMap{{QStringLiteral("outbound"), outbound}}, asBool(std::move(done)));
}

void NativeBridge::bridgeStartSystem(const QString& outbound,
                                     std::function<void(BridgeResult<bool>)> done) {
  invokeMethod(kStartSystem, QVariantMap{{QStringLiteral("outbound"), outbound}},
               asBool(std::move(done)));
}

void NativeBridge::bridgeStop(std::function<void(BridgeResult<void>)> done) {
  invokeMethod(kStop, QVariant(), asVoid(std::move(done)));
}

void NativeBridge::bridgeSetProxyPolicy(int code, std::function<void(BridgeResult<bool>)> done) {
  // The code travels as a bare integer, not in a map as the outbound texts do.
  invokeMethod(kSetProxyPolicy, code, asBool(std::move(done)));
}

void NativeBridge::bridgePing(const QStringList& outbounds, std::function<void(BridgeResult<void>)> done) {
  invokeMethod(kPing, outbounds, asVoid(std::move(done)));
}

void NativeBridge::readDeviceId(std::function<void(std::optional<QString>)> done) {
  invokeMethod(kDid, QVariant(), asOptionalText(std::move(done)));
}

void NativeBridge::bridgeNetworkInterface(std::function<void(std::optional<QString>)> done) {
  invokeMethod(kExtra, QVariant(), asOptionalText(std::move(done)));
}

void NativeBridge::bridgeEnvCheck(std::function<void(BridgeResult<QString>)> done) {
  invokeMethod(kEcheck, QVariant(), [done = std::move(done)](BridgeAnswer a) {
    if (!a) {
      done(std::unexpected(a.error()));
      return;
    }
    // Covers an invalid QVariant as well as another type: the number 42 gives "0", not "42".
    // Errors were passed on above and never become "0".
    if (a->typeId() != QMetaType::QString) {
      done(QStringLiteral("0"));
      return;
    }
    done(a->toString());
  });
}

// Calls back before returning, without invokeMethod, so whatever the callback uses must be ready
// before the call.
void NativeBridge::bridgeAliveCheck(std::function<void(BridgeResult<void>)> done) {
  done(std::unexpected(BridgeError{QStringLiteral("not support"),
                                   QStringLiteral("aliveCheck not support platform")}));
}

}  // namespace zelmio::app
