/*
 * Turns enumeration values into fixed texts and codes, and stored preference texts back into
 * values. The switches have no default label, so a compiler that warns about unhandled enumerators
 * can point out a newly added one. Reading a preference never fails: text that matches nothing
 * selects a default mode.
 */
#include "app/core/util/enums.h"

namespace zelmio::app {

QString toText(ZelmioStatus v) {
  switch (v) {
    case ZelmioStatus::Idle: return QStringLiteral("ZelmioStatus.Idle");
    case ZelmioStatus::Connecting: return QStringLiteral("ZelmioStatus.Connecting");
    case ZelmioStatus::Connected: return QStringLiteral("ZelmioStatus.Connected");
    case ZelmioStatus::DisConnecting: return QStringLiteral("ZelmioStatus.DisConnecting");
  }
  // Reached only by a number cast to the type that matches no enumerator; the result is a null
  // QString.
  return {};
}

QString toText(WindowsRunMode v) {
  return v == WindowsRunMode::Tun ? QStringLiteral("WindowsRunMode.Tun")
                                  : QStringLiteral("WindowsRunMode.System");
}

QString toText(ProxyMode v) {
  switch (v) {
    case ProxyMode::GLOBAL_PROXY: return QStringLiteral("ProxyMode.GLOBAL_PROXY");
    case ProxyMode::AUTO_WHITE: return QStringLiteral("ProxyMode.AUTO_WHITE");
    case ProxyMode::RESERVED: return QStringLiteral("ProxyMode.RESERVED");
    case ProxyMode::AUTO_DNS: return QStringLiteral("ProxyMode.AUTO_DNS");
    case ProxyMode::DIRECT: return QStringLiteral("ProxyMode.DIRECT");
  }
  return {};
}

QString toText(FPlatform v) {
  switch (v) {
    case FPlatform::ANDROID: return QStringLiteral("FPlatform.ANDROID");
    case FPlatform::IOS: return QStringLiteral("FPlatform.IOS");
    case FPlatform::MACOS: return QStringLiteral("FPlatform.MACOS");
    case FPlatform::WIN: return QStringLiteral("FPlatform.WIN");
  }
  return {};
}

// The type has a single value, so the argument is ignored; a second level would need a real choice
// here.
QString toText(LogLevel) { return QStringLiteral("LogLevel.DEBUG"); }

QString toText(BException v) {
  switch (v) {
    case BException::netErr: return QStringLiteral("BException.netErr");
    case BException::formatErr: return QStringLiteral("BException.formatErr");
    case BException::noneHostErr: return QStringLiteral("BException.noneHostErr");
    case BException::clientInnerErr: return QStringLiteral("BException.clientInnerErr");
    case BException::serverInnerErr: return QStringLiteral("BException.serverInnerErr");
    case BException::unknownErr: return QStringLiteral("BException.unknownErr");
  }
  return {};
}

// Relies on the explicit numbers in the enumeration: AUTO_DNS gives 3 because RESERVED occupies 2.
int proxyModeCode(ProxyMode m) { return static_cast<int>(m); }

QString proxyModeLabel(ProxyMode m) {
  switch (m) {
    case ProxyMode::GLOBAL_PROXY: return QStringLiteral("global_proxy");
    case ProxyMode::AUTO_WHITE: return QStringLiteral("auto_white");
    case ProxyMode::AUTO_DNS: return QStringLiteral("auto_dns");
    case ProxyMode::DIRECT: return QStringLiteral("direct");
    case ProxyMode::RESERVED: break;
  }
  return {};
}

ProxyMode proxyModeFromPref(const std::optional<QString>& stored) {
  if (!stored) return ProxyMode::AUTO_DNS;
  // Comparing against proxyModeLabel keeps reading and writing on the same spelling. AUTO_DNS
  // needs no entry, since "auto_dns" fails all three comparisons and reaches the final return.
  // RESERVED must stay out: its label is empty, so an empty stored text would match it instead of
  // giving the default.
  for (ProxyMode m : {ProxyMode::GLOBAL_PROXY, ProxyMode::AUTO_WHITE, ProxyMode::DIRECT}) {
    if (*stored == proxyModeLabel(m)) return m;
  }
  return ProxyMode::AUTO_DNS;
}

WindowsRunMode runModeFromPref(const std::optional<QString>& stored) {
  // The optional is tested before it is dereferenced, and the comparison is case-sensitive, so
  // "Tun" gives System.
  return stored && *stored == QStringLiteral("tun") ? WindowsRunMode::Tun : WindowsRunMode::System;
}

QString platformJsonText(FPlatform p) {
  switch (p) {
    case FPlatform::ANDROID: return QStringLiteral("android");
    case FPlatform::IOS: return QStringLiteral("ios");
    case FPlatform::MACOS: return QStringLiteral("macos");
    // WIN shares the final return with out-of-range values, so this function never yields an empty
    // text.
    case FPlatform::WIN: break;
  }
  return QStringLiteral("win");
}

}  // namespace zelmio::app
