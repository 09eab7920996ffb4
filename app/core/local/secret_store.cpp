#include "app/core/local/secret_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "app/core/util/app_log.h"

namespace zelmio::app {
namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerDir = kOwnerOnly | QFileDevice::ExeOwner;

}  // namespace

QString SecretStore::path(const QString& name) const { return QDir(dir_).filePath(name); }

bool SecretStore::write(const QString& name, const QString& value) {
  if (!QDir().mkpath(dir_) || !QFile::setPermissions(dir_, kOwnerDir)) {
    logError(QStringLiteral("secret store: cannot prepare its folder"));
    return false;
  }
  const QString target = path(name);
  // The replacement file inherits the permissions of the file it replaces, so
  // an owner-only file is put in place first; the secret itself is then only
  // ever written to a file that nobody else may open.
  if (!QFileInfo::exists(target)) {
    QFile seed(target);
    if (!seed.open(QIODevice::WriteOnly)) {
      logError(QStringLiteral("secret store: cannot create a file"));
      return false;
    }
    seed.close();
  }
  if (!QFile::setPermissions(target, kOwnerOnly)) {
    logError(QStringLiteral("secret store: cannot restrict a file"));
    return false;
  }
  QSaveFile f(target);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write(value.toUtf8());
  if (!f.commit()) {
    logError(QStringLiteral("secret store: cannot write a file"));
    return false;
  }
  return true;
}

std::optional<QString> SecretStore::read(const QString& name) const {
  QFile f(path(name));
  if (!f.exists()) return std::nullopt;
  if (!f.open(QIODevice::ReadOnly)) {
    logError(QStringLiteral("secret store: cannot read a file"));
    return std::nullopt;
  }
  return QString::fromUtf8(f.readAll());
}

bool SecretStore::remove(const QString& name) {
  QFile f(path(name));
  return !f.exists() || f.remove();
}

}  // namespace zelmio::app
