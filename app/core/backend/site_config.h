#pragma once
// The site settings the backend publishes: support contacts, feature
// switches, the newest application version, backup API hosts, the platform
// rule file and a DNS pair for the engine. They are loaded after every
// sign-in, from a per-version cache file in the documents folder when one
// exists, else from the backend; a fresh load also brings the platform rule
// file up to date.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>

#include "app/core/backend/api_client.h"
#include "app/core/local/app_settings.h"
#include "app/core/util/ordered_json.h"
#include "app/core/util/records.h"

namespace zelmio::app {

class HostFailover;

struct DnsPair {
  QString secure;  // a DNS-over-TLS or DNS-over-HTTPS upstream text
  QString bare;    // a plain resolver address
  bool operator==(const DnsPair&) const = default;
};

struct SiteContacts {
  QString email;
  QString telegram;
  QString web_side;
  bool operator==(const SiteContacts&) const = default;
};

struct SiteControlFlags {
  bool special_node_null_notice = false;
  bool ios_pay = true;
  bool risk_notify = false;
  bool operator==(const SiteControlFlags&) const = default;
};

struct AppVersionInfo {
  QString os;
  QString version;
  QString note;
  QString url;
  QString md5;
  bool operator==(const AppVersionInfo&) const = default;
};

struct AclFileInfo {
  QString url;
  QString md5;  // of the file's content, lower-case hex
  bool operator==(const AclFileInfo&) const = default;
};

struct SiteConfig {
  SiteContacts sys;
  SiteControlFlags control;
  std::optional<AppVersionInfo> version;
  QStringList backup;
  AclFileInfo acl;
  DnsPair dns;
  bool operator==(const SiteConfig&) const = default;
};

// The public resolver pair of the settings file (defaults when absent).
DnsPair defaultDnsPair(const AppSettings& settings);
// What the application holds before any load.
SiteConfig defaultSiteConfig(const AppSettings& settings);

// `sys` with its three texts is required; every other part may be missing
// (or null) and then takes its default, but a part that is present must be
// complete and of the right types.
[[nodiscard]] std::expected<SiteConfig, FormatError> siteConfigFromJson(const QJsonValue& json);
OrderedJson siteConfigToJson(const SiteConfig& c);
void mergeSiteConfig(SiteConfig& held, const SiteConfig& loaded);

// A version text names a file: only [A-Za-z0-9._-]{1,64}, and not "." or "..".
bool isSafeVersionText(const QString& version);

// The MD5 of a file's bytes in lower-case hex; none when it does not exist
// or cannot be read.
std::optional<QString> fileMd5(const QString& path);
// Writes the text through a temporary file that replaces `path` only when complete.
bool writeTextFile(const QString& path, const QString& text);

// Largest rule file a download accepts.
inline constexpr qint64 kMaxDownloadBytes = 64 * 1024 * 1024;

// Downloads `url` (http or https, ordinary certificate verification, no
// client certificate) into `path`. The old file is replaced, atomically, only
// by a complete download whose MD5 equals `expectedMd5`; otherwise it stays.
// Failures: netErr for the transport and for statuses other than 200 and
// 206, formatErr for a wrong MD5, clientInnerErr when the file cannot be written.
void downloadFile(const QString& url, const QString& path, const QString& expectedMd5,
                  std::function<void(std::expected<void, BException>)> done);

// Where loaded site settings are kept (the engine settings, which sit above
// the backend client and hand it this much of themselves). A QObject, so that
// a reply that comes after its holder went changes nothing.
class SiteConfigHolder : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual SiteConfig& siteConfig() = 0;
  // The DNS pair the site settings name for the engine.
  virtual void setPlatformDns(const QString& secure, const QString& bare) = 0;
};

class SiteConfigLoader {
 public:
  // `rootDataPath` is the documents folder; the cache lives in its "conf"
  // folder, the rule files in its "acl" folder.
  SiteConfigLoader(HostFailover& hosts, QString rootDataPath);

  // Never fails: failures are logged, and a cache file that caused or
  // followed one is deleted so that the next sign-in fetches again.
  void loadSiteConfig(SiteConfigHolder& settings, std::int64_t uid, const QString& version, std::function<void()> done);
  void fetchSiteSettings(std::int64_t uid, ApiCallback<SiteConfig> done);

  // None for a version that may not name a file.
  std::optional<QString> siteConfigFilePath(const QString& version) const;
  // The "acl" folder, ending in a separator; created when missing.
  QString aclDirectory() const;
  bool platformAclNeedsUpdate(const QString& md5) const;
  void downloadPlatformAcl(const QString& url, const QString& md5, std::function<void(bool)> done);

 private:
  HostFailover& hosts_;
  QString root_;
};

}  // namespace zelmio::app
