/*
 * Keeps small values as one JSON object in memory and mirrors it in a file. The typed getters go
 * through typed() and the setters and remove() through store(); both load the file first, so a
 * change is made on top of what was stored before. Main and resolve hosts are held as encrypted
 * payloads and decrypted on reading, while the token bypasses the JSON object and goes to
 * secrets_. Even const reads may fill the mutable members, and no lock guards them, so concurrent
 * use needs locking by the caller.
 */
#include "app/core/local/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include "app/core/local/payload_cipher.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {
namespace {

void logWrongType(const QString& key) {
  logError(QStringLiteral("preference ") + key + QStringLiteral(" holds a value of another type"));
}

}  // namespace

Preferences::Preferences(QString dir)
    : file_(QDir(dir).filePath(QStringLiteral("preferences.json"))),
      secrets_(QDir(dir).filePath(QStringLiteral("secrets"))) {}

void Preferences::ensureLoaded() const {
  if (loaded_) return;
  // Set before the file is tried, so a failed load is logged once and not repeated on each access;
  // the object then goes on with no values.
  loaded_ = true;
  QFile f(file_);
  if (!f.exists()) return;
  if (!f.open(QIODevice::ReadOnly)) {
    logError(QStringLiteral("preferences: cannot read the file"));
    return;
  }
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    // A damaged file is treated as a first run; the next write replaces it.
    logError(QStringLiteral("preferences: the file is not a JSON object, starting empty"));
    return;
  }
  values_ = doc.object();
}

bool Preferences::store(const QString& key, const QJsonValue& value) {
  ensureLoaded();
  // Cheap to take, as QJsonObject shares its data until one side changes.
  const QJsonObject before = values_;
  // Undefined marks a removal, as remove() passes it; a JSON null would be stored as a value.
  if (value.isUndefined()) {
    values_.remove(key);
  } else {
    values_.insert(key, value);
  }
  const QFileInfo info(file_);
  QSaveFile f(file_);
  // The folder must exist before the file can be opened. QSaveFile writes to a temporary file that
  // replaces the target at commit(), so a failure at an earlier step leaves the old file whole.
  const bool ok = QDir().mkpath(info.absolutePath()) && f.open(QIODevice::WriteOnly) &&
                  f.write(QJsonDocument(values_).toJson(QJsonDocument::Compact)) >= 0 && f.commit();
  if (!ok) {
    logError(QStringLiteral("preferences: cannot write the file"));
    // Puts the old values back so that later reads do not show a change that was reported as
    // failed.
    values_ = before;
  }
  return ok;
}

// `is` is a member test such as &QJsonValue::isBool, which lets one lookup serve the three
// getters. A stored null is not undefined, so it counts as a wrong type and is logged.
std::optional<QJsonValue> Preferences::typed(const QString& key, bool (QJsonValue::*is)() const) const {
  ensureLoaded();
  const QJsonValue v = values_.value(key);
  if (v.isUndefined()) return std::nullopt;
  if (!(v.*is)()) {
    logWrongType(key);
    return std::nullopt;
  }
  return v;
}

std::optional<QString> Preferences::text(const QString& key) const {
  auto v = typed(key, &QJsonValue::isString);
  return v ? std::optional(v->toString()) : std::nullopt;
}

std::optional<bool> Preferences::flag(const QString& key) const {
  auto v = typed(key, &QJsonValue::isBool);
  return v ? std::optional(v->toBool()) : std::nullopt;
}

std::optional<QStringList> Preferences::textList(const QString& key) const {
  auto v = typed(key, &QJsonValue::isArray);
  if (!v) return std::nullopt;
  QStringList out;
  // One entry that is not a text voids the whole list: ["a", 1] gives none and not ["a"], whereas
  // [] gives an empty list.
  for (const QJsonValue& e : v->toArray()) {
    if (!e.isString()) {
      logWrongType(key);
      return std::nullopt;
    }
    out.append(e.toString());
  }
  return out;
}

bool Preferences::setText(const QString& key, const QString& value) { return store(key, value); }
bool Preferences::setFlag(const QString& key, bool value) { return store(key, value); }
bool Preferences::setTextList(const QString& key, const QStringList& value) {
  return store(key, QJsonArray::fromStringList(value));
}
bool Preferences::remove(const QString& key) { return store(key, QJsonValue(QJsonValue::Undefined)); }

bool Preferences::saveToken(const QString& token) { return secrets_.write(pref::kToken, token); }
std::optional<QString> Preferences::readToken() const { return secrets_.read(pref::kToken); }
bool Preferences::clearToken() { return secrets_.remove(pref::kToken); }

bool Preferences::saveMainHost(const QString& host) {
  // Encrypted first, so that without a key the host stored earlier stays as it was.
  auto payload = encryptToBase64(host);
  if (!payload) {
    logError(QStringLiteral("cannot store the main host"), payload.error());
    return false;
  }
  return setText(pref::kMainHost, *payload);
}

std::optional<QString> Preferences::readDecrypted(const QString& key) const {
  auto stored = text(key);
  if (!stored) return std::nullopt;
  auto plain = decryptFromBase64(*stored);
  if (!plain) {
    logError(QStringLiteral("preference ") + key + QStringLiteral(" does not decrypt, ignored"), plain.error());
    return std::nullopt;
  }
  return *plain;
}

}  // namespace zelmio::app
