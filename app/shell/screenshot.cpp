/*
 * Photographs the existing window once per language: it switches the language, navigates, lets
 * pending events run and grabs the frame. The file-name stem is worked out once, so the two names
 * differ only in the language code. A failure returns at once and leaves a picture already written
 * in place. The language and location set last stay active afterwards.
 */
#include "app/shell/screenshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQuickWindow>
#include <QRegularExpression>

#include "app/shell/application.h"

namespace zelmio::app {

std::expected<QStringList, QString> saveScreenshots(Application& app, const QString& location,
                                                    const QString& outDir) {
  QQuickWindow* window = app.window();
  if (!window) return std::unexpected(QStringLiteral("no window"));
  if (!QDir().mkpath(outDir)) return std::unexpected(QStringLiteral("cannot create ") + outDir);
  QString stem = location;
  // Each run of other characters becomes one underscore and a leading one is dropped:
  // "/work_order_desc?id=5" gives "work_order_desc_id_5". The stem is cut to 60 characters, and
  // "/" alone leaves nothing, hence the fallback name.
  stem.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("_"));
  stem = stem.mid(stem.startsWith(u'_') ? 1 : 0, 60);
  if (stem.isEmpty()) stem = QStringLiteral("root");
  QStringList written;
  const std::pair<AppLocalizations, const char*> languages[] = {
      {AppLocalizations::ChineseLocalizations, "zh"},
      {AppLocalizations::EnglishLocalizations, "en"},
  };
  for (const auto& [language, code] : languages) {
    app.language().setActive(language);
    app.root().router().go(location);
    QCoreApplication::processEvents();
    const QImage image = window->grabWindow();
    if (image.isNull()) return std::unexpected(QStringLiteral("the window could not be captured"));
    const QString file = QDir(outDir).filePath(stem + u'-' + QLatin1String(code) + QStringLiteral(".png"));
    if (!image.save(file, "PNG")) return std::unexpected(QStringLiteral("cannot write ") + file);
    written.append(file);
  }
  return written;
}

}  // namespace zelmio::app
