#pragma once
// Saves what the window shows for one location, once in Chinese and once in
// English, as PNG files named after the location and the language.

#include <expected>

#include <QString>
#include <QStringList>

namespace zelmio::app {

class Application;

// Returns the files written.
[[nodiscard]] std::expected<QStringList, QString> saveScreenshots(Application& app, const QString& location,
                                                    const QString& outDir);

}  // namespace zelmio::app
