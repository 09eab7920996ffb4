#pragma once
// The bridge of an application that runs without its native side: every call
// fails with an error answer and no event ever arrives.

#include "app/bridge/native_bridge.h"

namespace zelmio::app {

class DetachedBridge final : public NativeBridge {
  Q_OBJECT

 public:
  using NativeBridge::NativeBridge;

 protected:
  void invokeMethod(const QString& method, const QVariant& argument, BridgeReply reply) override;
};

}  // namespace zelmio::app
