/*
 * Builds each log entry as rows of a box and writes it to stderr as UTF-8. Both public functions
 * go through printFramed, which has an empty body when NDEBUG is defined.
 */
#include "app/core/util/app_log.h"

#include <cstdio>
#include <mutex>

#include <QStringList>

namespace zelmio::app {
namespace {

constexpr int kFrameWidth = 120;

// Each entry is drawn in a frame 120 columns wide; longer lines wrap inside it.
void printFramed(const char* level, const QString& text, const QString& error) {
#ifdef NDEBUG
  (void)level;
  (void)text;
  (void)error;
#else
  static std::mutex mu;
  const QString rule(kFrameWidth, QChar(u'─'));
  QStringList lines;
  auto add = [&](const QString& s) {
    for (const QString& line : s.split(u'\n')) {
      // Two columns go to the border, so 250 characters become rows of 118, 118 and 14. The "at ==
      // 0" test lets an empty line still produce one row.
      for (qsizetype at = 0; at < line.size() || at == 0; at += kFrameWidth - 2) {
        lines.append(QStringLiteral("│ ") + line.mid(at, kFrameWidth - 2));
        if (line.size() <= kFrameWidth - 2) break;
      }
    }
  };
  add(QStringLiteral("[%1] %2").arg(QString::fromLatin1(level), text));
  if (!error.isEmpty()) add(error);
  // Held for the whole frame, so entries from different threads cannot interleave.
  std::lock_guard lock(mu);
  std::fprintf(stderr, "┌%s\n", rule.toUtf8().constData());
  for (const QString& l : lines) std::fprintf(stderr, "%s\n", l.toUtf8().constData());
  std::fprintf(stderr, "└%s\n", rule.toUtf8().constData());
#endif
}

}  // namespace

void logDebug(const QString& text) { printFramed("debug", text, {}); }
void logError(const QString& text, const QString& error) { printFramed("error", text, error); }

}  // namespace zelmio::app
