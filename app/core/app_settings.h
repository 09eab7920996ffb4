#pragma once
// The application's settings file: one JSON object named by ZELMIO_SETTINGS.
// Deployment values (built-in addresses) and secrets (the payload key) live
// there instead of in the program.

#include <expected>
#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace zelmio::app {

class AppSettings {
 public:
  AppSettings() = default;
  explicit AppSettings(QJsonObject obj) : obj_(std::move(obj)) {}

  // Errors name the file and what is wrong with it, never its content.
  static std::expected<AppSettings, QString> loadFile(const QString& path);
  static std::expected<AppSettings, QString> parse(const QByteArray& json);
  // The file named by ZELMIO_SETTINGS; without the variable, no settings.
  static std::expected<AppSettings, QString> fromEnvironment();

  // A text value; a missing key or a value of another type gives the fallback.
  QString text(const QString& key, const QString& fallback = {}) const;
  // A key holding standard base64 of exactly `size` bytes.
  std::expected<QByteArray, QString> keyBytes(const QString& key, qsizetype size) const;

 private:
  QJsonObject obj_;
};

// The process-wide settings, installed once at start-up (tests install theirs).
const AppSettings& appSettings();
void installAppSettings(AppSettings s);

// Settings keys.
inline constexpr const char* kPayloadKeySetting = "payload_key";
inline constexpr const char* kPrimaryResolverSetting = "primary_resolver";
inline constexpr const char* kSecondaryResolverSetting = "secondary_resolver";
inline constexpr const char* kDefaultApiHostSetting = "default_api_host";
inline constexpr const char* kWebsiteAddressSetting = "website_address";

}  // namespace zelmio::app
