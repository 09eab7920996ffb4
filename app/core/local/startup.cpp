/*
 * Fills the globals in two stages. The default servers are copied at once; then a chain of bridge
 * requests yields the device id unless a stored one serves, the environment check and the network
 * interface, each asked for in the callback of the one before. The last callback sets the device,
 * the host list and the current host, then calls done. The callbacks keep references to the
 * globals, the preferences and the bridge, so these must outlive the chain, while the context
 * itself is not kept.
 */
#include "app/core/local/startup.h"

#include <memory>

#include <QCoreApplication>
#include <QOperatingSystemVersion>
#include <QSysInfo>
#include <QUuid>

#include "app/core/local/payload_cipher.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {

SystemInfo currentSystemInfo() {
  SystemInfo info;
  info.computerName = QSysInfo::machineHostName();
  const QOperatingSystemVersion os = QOperatingSystemVersion::current();
  // Qt reports an unknown version part as a negative number, so an unknown major selects the
  // kernel version and an unknown minor becomes 0.
  if (os.majorVersion() >= 0) {
    info.osMajor = os.majorVersion();
    info.osMinor = std::max(os.minorVersion(), 0);
  } else {
    // Where the platform has no product version of its own, the kernel's
    // version stands in, as Windows reports its kernel's.
    const QStringList parts = QSysInfo::kernelVersion().split(u'.');
    info.osMajor = parts.value(0).toInt();
    // Cuts a suffix off the minor part: "6.1-rc2" splits into "6" and "1-rc2" and gives 6 and 1. A
    // part that is absent reads as an empty text and so as 0.
    info.osMinor = parts.value(1).section(u'-', 0, 0).toInt();
  }
  info.packageVersion = QCoreApplication::applicationVersion();
  return info;
}

void generateDeviceUuid(NativeBridge& bridge, std::function<void(QString)> done) {
  bridge.readDeviceId([done = std::move(done)](std::optional<QString> did) {
    if (did) {
      logDebug(QStringLiteral("wind uuid:") + *did);
      done(*did);
      return;
    }
    done(QStringLiteral("uuid") + QUuid::createUuid().toString(QUuid::Id128));
  });
}

void loadDeviceUuid(bool tokenStored, StartupContext& ctx, std::function<void(QString)> done) {
  if (tokenStored) {
    if (auto stored = ctx.prefs.readDeviceUuid()) {
      // Runs done before this function returns; on the path below it runs from the bridge's
      // callback.
      done(*stored);
      return;
    }
  }
  Preferences& prefs = ctx.prefs;
  generateDeviceUuid(ctx.bridge, [&prefs, done = std::move(done)](QString id) {
    prefs.saveDeviceUuid(id);
    done(id);
  });
}

void buildDeviceRecord(bool tokenStored, StartupContext& ctx, std::function<void(Device)> done) {
  // Copied because the callbacks may run after the caller's context is gone.
  const SystemInfo sys = ctx.system;
  NativeBridge& bridge = ctx.bridge;
  // mutable lets done be moved on into the next callback; in a const lambda the std::move would
  // copy it.
  loadDeviceUuid(tokenStored, ctx, [&bridge, sys, done = std::move(done)](QString did) mutable {
    bridge.bridgeEnvCheck([&bridge, sys, did, done = std::move(done)](BridgeResult<QString> echeck) mutable {
      // An error answer is treated like no answer, so start-up never stops here.
      const QString check = echeck ? *echeck : QStringLiteral("0");
      bridge.bridgeNetworkInterface([sys, did, check, done = std::move(done)](std::optional<QString> extra) {
        Device d;
        d.did = did;
        d.host = sys.computerName + QStringLiteral("|") + check;
        d.platform = FPlatform::WIN;
        d.version = QString::number(sys.osMajor) + QStringLiteral(".") + QString::number(sys.osMinor);
        d.app_version = sys.packageVersion;
        d.app_sign = extra.value_or(QStringLiteral("err:no found interface"));
        done(d);
      });
    });
  });
}

std::optional<QStringList> readBackupHosts(const Preferences& prefs) {
  auto stored = prefs.readBackupHostsPref();
  if (!stored) return std::nullopt;
  QStringList hosts;
  for (const QString& payload : *stored) {
    auto host = decryptFromBase64(payload);
    if (!host) {
      logError(QStringLiteral("a stored backup host does not decrypt, skipped"), host.error());
      continue;
    }
    hosts.append(*host);
  }
  if (hosts.isEmpty()) return std::nullopt;
  return hosts;
}

std::optional<QString> readMainHost(const Preferences& prefs) { return prefs.readDecrypted(pref::kMainHost); }

void loadStartupConfig(AppGlobals& globals, bool tokenStored, StartupContext& ctx,
                       std::function<void(bool)> done) {
  const DefaultServers& s = ctx.servers;
  globals.channelName.set(s.channelName);
  globals.websiteAddress.set(s.websiteAddress);
  globals.primaryResolver.set(s.primaryResolver);
  globals.secondaryResolver.set(s.secondaryResolver);
  globals.currentHost = s.defaultApiHost;
  Preferences& prefs = ctx.prefs;
  buildDeviceRecord(tokenStored, ctx, [&globals, &prefs, done = std::move(done)](Device device) {
    globals.device = device;
    globals.appVersion = device.app_version;
    if (auto backups = readBackupHosts(prefs)) globals.hostList.append(*backups);
    // With default A, backups B1 and B2 and a stored main host M, the current host becomes M and
    // the list B1, B2, A, so the default stays available. If M equals A nothing changes, which
    // keeps A from being listed as well as current.
    if (auto main = readMainHost(prefs); main && *main != globals.currentHost) {
      globals.hostList.append(globals.currentHost);
      globals.currentHost = *main;
    }
    done(true);
  });
}

}  // namespace zelmio::app
