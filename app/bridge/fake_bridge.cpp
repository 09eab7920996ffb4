/*
 * Keeps one scripted answer per method name, which a later script for that name replaces and a
 * call does not use up; each call is logged before its answer is copied out and queued, so
 * rescripting afterwards leaves that reply unchanged.
 */
#include "app/bridge/fake_bridge.h"

#include <QMetaObject>

namespace zelmio::app {

void FakeBridge::answer(const QString& method, const QVariant& value) { script_.insert(method, value); }

void FakeBridge::fail(const QString& method, const QString& code, const QString& message) {
  script_.insert(method, std::unexpected(BridgeError{code, message}));
}

QStringList FakeBridge::calledMethods() const {
  QStringList out;
  for (const auto& c : calls_) out.append(c.method);
  return out;
}

int FakeBridge::callCount(const QString& method) const {
  int n = 0;
  for (const auto& c : calls_) n += c.method == method ? 1 : 0;
  return n;
}

void FakeBridge::invokeMethod(const QString& method, const QVariant& argument, BridgeReply reply) {
  calls_.append({method, argument});
  // An unscripted call carries its method name as the error message.
  BridgeAnswer a = script_.contains(method)
                       ? script_.value(method)
                       : BridgeAnswer(std::unexpected(BridgeError{QStringLiteral("unscripted"), method}));
  QMetaObject::invokeMethod(
      this, [a = std::move(a), reply = std::move(reply)] { reply(a); }, Qt::QueuedConnection);
}

}  // namespace zelmio::app
