#pragma once
// The enumerations shared by the screens, the preference store and the
// service. Their integer codes and texts travel to the service and into the
// stored preferences, so they are fixed here.

#include <optional>

#include <QString>

namespace zelmio::app {

enum class ZelmioStatus { Idle = 0, Connecting = 1, Connected = 2, DisConnecting = 3 };

enum class WindowsRunMode { System = 0, Tun = 1 };

// Declaration order matters for the text forms; codes are explicit. The value
// in position 2 is never set or sent by this application.
enum class ProxyMode { GLOBAL_PROXY = 0, AUTO_WHITE = 1, RESERVED = 2, AUTO_DNS = 3, DIRECT = 4 };

enum class FPlatform { ANDROID = 0, IOS = 1, MACOS = 2, WIN = 3 };

enum class LogLevel { DEBUG = 0 };

enum class BException {
  netErr = 0,
  formatErr = 1,
  noneHostErr = 2,
  clientInnerErr = 3,
  serverInnerErr = 4,
  unknownErr = 5,
};

// Text forms: the enumeration's name, ".", the value's name.
QString toText(ZelmioStatus v);
QString toText(WindowsRunMode v);
QString toText(ProxyMode v);
QString toText(FPlatform v);
QString toText(LogLevel v);
QString toText(BException v);

// The code sent as `proxy_mode` and as the "set_proxy_policy" argument.
int proxyModeCode(ProxyMode m);
// The preference text of a mode; empty for the unused value.
QString proxyModeLabel(ProxyMode m);
// "proxy_model": exact labels of global proxy, auto white and direct; anything
// else, or nothing, is the default AUTO_DNS.
ProxyMode proxyModeFromPref(const std::optional<QString>& stored);
// "win_run_mode": exactly "tun" is Tun; anything else, or nothing, is System.
WindowsRunMode runModeFromPref(const std::optional<QString>& stored);

// The JSON text of a platform in the device record.
QString platformJsonText(FPlatform p);

// The engine log level as written in the configuration.
inline QString logLevelJsonText(LogLevel) { return QStringLiteral("debug"); }

}  // namespace zelmio::app
