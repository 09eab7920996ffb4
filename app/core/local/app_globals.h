#pragma once
// Process-wide values fixed at start-up: the built-in addresses, the API host
// in use and its fallbacks, the pinned certificate fingerprints and the device
// record.

#include <optional>

#include <QString>
#include <QStringList>

#include "app/core/local/app_settings.h"
#include "app/core/local/device.h"

namespace zelmio::app {

// The built-in servers, from the settings file.
struct DefaultServers {
  QString channelName;
  QString primaryResolver;
  QString secondaryResolver;
  QString defaultApiHost;
  QString websiteAddress;
};

DefaultServers defaultServers(const AppSettings& settings);

// A text that may be assigned once; a second assignment is refused.
class SetOnce {
 public:
  bool set(const QString& v);
  bool isSet() const { return value_.has_value(); }
  // Reading before the assignment is a programming error: it logs and yields "".
  QString get() const;

 private:
  std::optional<QString> value_;
};

struct AppGlobals {
  SetOnce channelName;
  SetOnce websiteAddress;
  SetOnce primaryResolver;
  SetOnce secondaryResolver;
  QString currentHost;
  QStringList hostList;
  QStringList pinnedFingerprints;
  Device device;
  QString appVersion;

  void setPinnedFingerprints(const QStringList& f) { pinnedFingerprints = f; }
};

// The record the running application uses.
AppGlobals& appGlobals();

}  // namespace zelmio::app
