#pragma once
// The application's settings file: one JSON object named by ZELMIO_SETTINGS.
// Deployment values (built-in addresses) and secrets (the payload key) live
// there instead of in the program.

#include <expected>
#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace zelmio::app {

class AppSettings {
 public:
  AppSettings() = default;
  explicit AppSettings(QJsonObject obj) : obj_(std::move(obj)) {}

  // Errors name the file and what is wrong with it, never its content.
  [[nodiscard]] static std::expected<AppSettings, QString> loadFile(const QString& path);
  [[nodiscard]] static std::expected<AppSettings, QString> parse(const QByteArray& json);
  // The file named by ZELMIO_SETTINGS; without the variable, no settings.
  [[nodiscard]] static std::expected<AppSettings, QString> fromEnvironment();

  // A text value; a missing key or a value of another type gives the fallback.
  QString text(const QString& key, const QString& fallback = {}) const;
  // A list of texts; a missing key or a value of another type gives an empty
  // list, and entries that are not texts are left out.
  QStringList textList(const QString& key) const;
  // A key holding standard base64 of exactly `size` bytes.
  [[nodiscard]] std::expected<QByteArray, QString> keyBytes(const QString& key, qsizetype size) const;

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
inline constexpr const char* kApiClientCertificateSetting = "api_client_certificate";
inline constexpr const char* kApiClientKeySetting = "api_client_key";
inline constexpr const char* kBootstrapFingerprintsSetting = "bootstrap_fingerprints";
inline constexpr const char* kSupportEmailSetting = "support_email";
inline constexpr const char* kSupportTelegramSetting = "support_telegram";
inline constexpr const char* kPublicDohResolverSetting = "public_doh_resolver";
inline constexpr const char* kPublicPlainResolverSetting = "public_plain_resolver";

}  // namespace zelmio::app
