#pragma once
// The application's console log: one process-wide logger at debug and error
// level, printed only in debug builds. Callers never pass a secret, a token or
// a plain request body.

#include <QString>

namespace zelmio::app {

void logDebug(const QString& text);
void logError(const QString& text, const QString& error = {});

}  // namespace zelmio::app
