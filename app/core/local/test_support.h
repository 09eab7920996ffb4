#pragma once
// Shared by the application's tests: a fresh payload key for this process,
// never a committed one.

#include <QByteArray>
#include <QJsonObject>
#include <QRandomGenerator>

#include "app/core/local/app_settings.h"

namespace zelmio::app::testing {

// Installs settings holding a newly generated payload key and returns the key.
inline QByteArray installGeneratedPayloadKey(QJsonObject extra = {}) {
  QByteArray key(32, '\0');
  QRandomGenerator::system()->generate(key.begin(), key.end());
  extra.insert(QString::fromLatin1(kPayloadKeySetting), QString::fromLatin1(key.toBase64()));
  installAppSettings(AppSettings(extra));
  return key;
}

}  // namespace zelmio::app::testing
