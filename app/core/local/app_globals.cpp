/*
 * Supplies the built-in addresses, each with a fallback, and the single process-wide record whose
 * write-once texts log a wrong order of calls instead of throwing.
 */
#include "app/core/local/app_globals.h"

#include "app/core/util/app_log.h"

namespace zelmio::app {

DefaultServers defaultServers(const AppSettings& s) {
  // The fallbacks are documentation addresses: a deployment names its own.
  return DefaultServers{
      .channelName = QStringLiteral("OFFICIAL"),
      .primaryResolver = s.text(kPrimaryResolverSetting, QStringLiteral("https://resolve1.example.com")),
      .secondaryResolver = s.text(kSecondaryResolverSetting, QStringLiteral("https://resolve2.example.com")),
      .defaultApiHost = s.text(kDefaultApiHostSetting, QStringLiteral("https://192.0.2.10")),
      .websiteAddress = s.text(kWebsiteAddressSetting, QStringLiteral("https://www.example.com")),
  };
}

bool SetOnce::set(const QString& v) {
  // Tests whether a value is held, not its content, so an empty text also uses up the one
  // assignment. A refused call leaves the first value in place.
  if (value_) {
    logError(QStringLiteral("a start-up value was assigned twice"));
    return false;
  }
  value_ = v;
  return true;
}

QString SetOnce::get() const {
  if (!value_) {
    logError(QStringLiteral("a start-up value was read before start-up set it"));
    return {};
  }
  return *value_;
}

AppGlobals& appGlobals() {
  static AppGlobals g;
  return g;
}

}  // namespace zelmio::app
