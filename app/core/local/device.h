#pragma once
// The device record sent as `device_info` with backend requests and as
// `device` to the service.

#include <QString>

#include "app/core/util/enums.h"
#include "app/core/util/ordered_json.h"

namespace zelmio::app {

struct Device {
  QString did = QStringLiteral("unknow");
  QString host = QStringLiteral("unknow");  // computer name, "|", the "echeck" answer
  FPlatform platform = FPlatform::ANDROID;
  QString version = QStringLiteral("unknow");      // OS major "." minor
  QString app_version = QStringLiteral("unknow");  // the application's version
  QString app_sign = QStringLiteral("unknow");     // the "extra" answer
};

// Keys in the order the backend expects; empty texts are written "unknow".
OrderedJson deviceInfoToJson(const Device& d);

}  // namespace zelmio::app
