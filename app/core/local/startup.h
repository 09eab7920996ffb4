#pragma once
// What must hold before the first screen: the globals filled from the settings
// and the stored preferences, and the device record with its stable id.

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include "app/bridge/native_bridge.h"
#include "app/core/local/app_globals.h"
#include "app/core/local/preferences.h"

namespace zelmio::app {

// What the platform tells about this machine and this package.
struct SystemInfo {
  QString computerName;
  int osMajor = 0;
  int osMinor = 0;
  QString packageVersion;
};

SystemInfo currentSystemInfo();

struct StartupContext {
  NativeBridge& bridge;
  Preferences& prefs;
  SystemInfo system;
  DefaultServers servers;
};

// Fills `globals`; `done` always receives true. The bridge answers arrive on
// the event loop, so `done` runs later.
void loadStartupConfig(AppGlobals& globals, bool tokenStored, StartupContext& ctx,
                       std::function<void(bool)> done);

void buildDeviceRecord(bool tokenStored, StartupContext& ctx, std::function<void(Device)> done);

// The stored id when a token is stored too; otherwise a new id, stored.
void loadDeviceUuid(bool tokenStored, StartupContext& ctx, std::function<void(QString)> done);

// The native side's id, or "uuid" + a random UUID in 32 lower-case hex digits.
void generateDeviceUuid(NativeBridge& bridge, std::function<void(QString)> done);

// The stored host preferences, decrypted. An entry that does not decrypt is
// left out (and logged without its content); none when nothing usable is stored.
std::optional<QStringList> readBackupHosts(const Preferences& prefs);
std::optional<QString> readMainHost(const Preferences& prefs);

}  // namespace zelmio::app
