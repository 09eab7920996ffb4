/*
 * Fills the acl folder under the data path from a fixed table, one file after another. A name
 * already present is skipped; a missing one is copied from a packaged resource or started with a
 * short text, and both ways end in writeNewFile. The first failure stops the run and is returned.
 * Files finished by then stay, so a later call goes on with the ones still absent.
 */
#include "app/core/local/rule_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "app/core/util/app_log.h"

namespace zelmio::app {
namespace {

std::expected<void, QString> writeNewFile(const QString& path, const QByteArray& bytes) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return std::unexpected(QStringLiteral("cannot create the folder of ") + path);
  // Written beside the target and moved in whole, so a crash leaves no half
  // file that later starts would keep.
  QSaveFile f(path);
  // A short write counts as a failure; leaving without a commit drops the temporary file and does
  // not touch the target.
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
    return std::unexpected(QStringLiteral("cannot write ") + path);
  }
  return {};
}

}  // namespace

std::expected<void, QString> copyAssetToFile(const QString& asset, const QString& path) {
  QFile in(asset);
  if (!in.open(QIODevice::ReadOnly)) return std::unexpected(QStringLiteral("no packaged asset ") + asset);
  return writeNewFile(path, in.readAll());
}

std::expected<void, QString> prepareRuleFiles(const QString& rootDataPath) {
  const QDir acl(QDir(rootDataPath).filePath(QStringLiteral("acl")));
  struct Step {
    const char* name;
    const char* asset;  // none: the user's own file, started empty
  };
  constexpr Step steps[] = {
      {"acl_default.conf", ":/assets/files/acl_default.conf"},
      {"acl_manual.conf", nullptr},
      {"acl_auto_white.conf", ":/assets/files/acl_auto_white.conf"},
      {"geoip-cn-private.mmdb", ":/assets/files/geoip-cn-private.mmdb"},
  };
  for (const Step& s : steps) {
    const QString path = acl.filePath(QString::fromLatin1(s.name));
    // Tests for presence and not for content, so changed packaged rules do not reach a folder that
    // already has the file.
    if (QFileInfo::exists(path)) {
      logDebug(QStringLiteral("rule file present: ") + QString::fromLatin1(s.name));
      continue;
    }
    auto r = s.asset ? copyAssetToFile(QString::fromLatin1(s.asset), path) : writeNewFile(path, "[Rule]");
    if (!r) return r;
  }
  return {};
}

}  // namespace zelmio::app
