/*
 * Reads the settings object from a file and answers typed lookups on it. Loading passes errors up
 * as texts, while text and list lookups fall back silently; only key lookups report what is wrong.
 * One process-wide instance sits behind a mutex and is empty until installed.
 */
#include "app/core/local/app_settings.h"

#include <mutex>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include "app/core/util/base64.h"

namespace zelmio::app {
namespace {

std::mutex g_mu;
AppSettings& globalSettings() {
  static AppSettings s;
  return s;
}

}  // namespace

std::expected<AppSettings, QString> AppSettings::parse(const QByteArray& json) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
  if (err.error != QJsonParseError::NoError) return std::unexpected(QStringLiteral("not valid JSON"));
  if (!doc.isObject()) return std::unexpected(QStringLiteral("not a JSON object"));
  return AppSettings(doc.object());
}

std::expected<AppSettings, QString> AppSettings::loadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    return std::unexpected(QStringLiteral("settings file ") + path + QStringLiteral(": cannot be read"));
  }
  auto s = parse(f.readAll());
  // parse() does not know the path, so it is put in front of its message here.
  if (!s) return std::unexpected(QStringLiteral("settings file ") + path + QStringLiteral(": ") + s.error());
  return s;
}

std::expected<AppSettings, QString> AppSettings::fromEnvironment() {
  const QString path = qEnvironmentVariable("ZELMIO_SETTINGS");
  // An empty variable counts as unset and gives empty settings, whereas a named file that cannot
  // be read is an error.
  if (path.isEmpty()) return AppSettings();
  return loadFile(path);
}

QString AppSettings::text(const QString& key, const QString& fallback) const {
  const QJsonValue v = obj_.value(key);
  return v.isString() ? v.toString() : fallback;
}

QStringList AppSettings::textList(const QString& key) const {
  QStringList out;
  const QJsonValue v = obj_.value(key);
  if (!v.isArray()) return out;
  for (const QJsonValue& e : v.toArray()) {
    if (e.isString()) out.append(e.toString());
  }
  return out;
}

std::expected<QByteArray, QString> AppSettings::keyBytes(const QString& key, qsizetype size) const {
  const QJsonValue v = obj_.value(key);
  if (v.isUndefined()) return std::unexpected(QStringLiteral("setting ") + key + QStringLiteral(" is missing"));
  if (!v.isString()) return std::unexpected(QStringLiteral("setting ") + key + QStringLiteral(" is not a text"));
  auto bytes = decodeBase64Strict(v.toString().toLatin1());
  // Asked for 32 bytes, a text that decodes to 31 is refused like one that does not decode. The
  // message gives the key's name and size, not its value.
  if (!bytes || bytes->size() != size) {
    return std::unexpected(QStringLiteral("setting ") + key + QStringLiteral(" is not base64 of ") +
                           QString::number(size) + QStringLiteral(" bytes"));
  }
  return *bytes;
}

const AppSettings& appSettings() {
  // The lock covers obtaining the reference, not its later use, so installing belongs before other
  // threads start reading.
  std::lock_guard lock(g_mu);
  return globalSettings();
}

void installAppSettings(AppSettings s) {
  std::lock_guard lock(g_mu);
  globalSettings() = std::move(s);
}

}  // namespace zelmio::app
