/*
 * Turns the device record into JSON with a fixed key order.
 */
#include "app/core/local/device.h"

namespace zelmio::app {
namespace {

// An empty OS version goes out as "unknow", the text a fresh Device starts with, so the two look
// alike.
QString orUnknown(const QString& s) { return s.isEmpty() ? QStringLiteral("unknow") : s; }

}  // namespace

OrderedJson deviceInfoToJson(const Device& d) {
  return OrderedJson::Object{
      {QStringLiteral("did"), d.did},
      {QStringLiteral("host"), d.host},
      {QStringLiteral("version"), orUnknown(d.version)},
      {QStringLiteral("app_version"), orUnknown(d.app_version)},
      {QStringLiteral("app_sign"), orUnknown(d.app_sign)},
      {QStringLiteral("platform"), platformJsonText(d.platform)},
  };
}

}  // namespace zelmio::app
