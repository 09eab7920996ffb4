#pragma once
// The application's small persistent values. They are read from disk once, at
// first use, kept in memory, and each change is written through at once. The
// login token is the exception: it lives in the secret store.

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "app/core/local/secret_store.h"

namespace zelmio::app {

namespace pref {
inline constexpr const char* kToken = "token";
inline constexpr const char* kUuid = "uuid";
inline constexpr const char* kMainHost = "mainh";
inline constexpr const char* kBackupHosts = "backuph";
inline constexpr const char* kResolveHost = "resolveh";
inline constexpr const char* kRunMode = "win_run_mode";
inline constexpr const char* kProxyModel = "proxy_model";
inline constexpr const char* kDnsAddr = "dns_addr";
inline constexpr const char* kIntroduce = "introduce";
inline constexpr const char* kBindEmail = "bind_email";
}  // namespace pref

class Preferences {
 public:
  // Values go to `dir`/preferences.json, secrets to `dir`/secrets.
  explicit Preferences(QString dir);

  // Typed reads: none when the key is absent or holds another type (the
  // latter also logs an error, naming the key only).
  std::optional<QString> text(const QString& key) const;
  std::optional<bool> flag(const QString& key) const;
  std::optional<QStringList> textList(const QString& key) const;
  // Writes report whether the value reached the disk.
  bool setText(const QString& key, const QString& value);
  bool setFlag(const QString& key, bool value);
  bool setTextList(const QString& key, const QStringList& value);
  bool remove(const QString& key);

  bool saveToken(const QString& token);
  std::optional<QString> readToken() const;
  bool clearToken();

  bool saveDeviceUuid(const QString& uuid) { return setText(pref::kUuid, uuid); }
  std::optional<QString> readDeviceUuid() const { return text(pref::kUuid); }

  // "mainh" holds the host in payload form; fails without a payload key.
  bool saveMainHost(const QString& host);
  // Entries stay in payload form.
  bool writeBackupHostsPref(const QStringList& payloads) { return setTextList(pref::kBackupHosts, payloads); }
  std::optional<QStringList> readBackupHostsPref() const { return textList(pref::kBackupHosts); }
  // "resolveh" decrypted; none when absent or when it does not decrypt.
  std::optional<QString> readResolveHost() const { return readDecrypted(pref::kResolveHost); }
  // A text stored in payload form, decrypted; none when absent, of another
  // type, or when it does not decrypt (logged without its content).
  std::optional<QString> readDecrypted(const QString& key) const;

 private:
  void ensureLoaded() const;
  std::optional<QJsonValue> typed(const QString& key, bool (QJsonValue::*is)() const) const;
  bool store(const QString& key, const QJsonValue& value);

  QString file_;
  SecretStore secrets_;
  mutable bool loaded_ = false;
  mutable QJsonObject values_;
};

}  // namespace zelmio::app
