#include "app/bridge/detached_bridge.h"

#include <QMetaObject>

namespace zelmio::app {

void DetachedBridge::invokeMethod(const QString& method, const QVariant&, BridgeReply reply) {
  // Answers arrive later, as from a real native side.
  QMetaObject::invokeMethod(
      this,
      [method, reply = std::move(reply)] {
        reply(std::unexpected(BridgeError{QStringLiteral("unavailable"),
                                          QStringLiteral("no native side for ") + method}));
      },
      Qt::QueuedConnection);
}

}  // namespace zelmio::app
