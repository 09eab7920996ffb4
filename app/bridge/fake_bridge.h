#pragma once
// A scriptable native side for tests: each method answers with a set value,
// with no answer, or with an error, always later on the event loop; every call
// is recorded, and tests push event texts through it.

#include <QHash>
#include <QList>

#include "app/bridge/native_bridge.h"

namespace zelmio::app {

class FakeBridge final : public NativeBridge {
  Q_OBJECT

 public:
  struct Call {
    QString method;
    QVariant argument;
  };

  using NativeBridge::NativeBridge;

  // The next calls of `method` answer `value`; an invalid QVariant is "no answer".
  void answer(const QString& method, const QVariant& value);
  // The next calls of `method` answer with an error.
  void fail(const QString& method, const QString& code, const QString& message);
  // A method without a scripted answer fails with the code "unscripted".

  const QList<Call>& calls() const { return calls_; }
  QStringList calledMethods() const;
  int callCount(const QString& method) const;

  void sendEvent(const QString& text) { emit textEvent(text); }
  void sendEventError(const QString& error) { emit eventError(error); }

 protected:
  void invokeMethod(const QString& method, const QVariant& argument, BridgeReply reply) override;

 private:
  QHash<QString, BridgeAnswer> script_;
  QList<Call> calls_;
};

}  // namespace zelmio::app
