/*
 * Turns raw line and traffic numbers into the texts, colours and asset paths that are displayed.
 * The functions depend on their arguments alone and keep no changing state, so they can be called
 * in any order. Out-of-range input gets a fixed fallback instead of an error.
 */
#include "app/core/pages/line_display.h"

#include <algorithm>
#include <climits>

namespace zelmio::app {

const QStringList& flagCountryCodes() {
  static const QStringList codes{
      QStringLiteral("au"), QStringLiteral("es"), QStringLiteral("id"),  QStringLiteral("kr"), QStringLiteral("ph"),
      QStringLiteral("sh"), QStringLiteral("th"), QStringLiteral("ukr"), QStringLiteral("br"), QStringLiteral("fr"),
      QStringLiteral("in"), QStringLiteral("ml"), QStringLiteral("po"),  QStringLiteral("sg"), QStringLiteral("tu"),
      QStringLiteral("us"), QStringLiteral("ca"), QStringLiteral("ge"),  QStringLiteral("it"), QStringLiteral("ne"),
      QStringLiteral("ro"), QStringLiteral("sw"), QStringLiteral("tw"),  QStringLiteral("vn"), QStringLiteral("hk"),
      QStringLiteral("jp"), QStringLiteral("nz"), QStringLiteral("ru"),  QStringLiteral("sz"), QStringLiteral("uk"),
  };
  return codes;
}

// Matching is exact and case-sensitive: "jp" gives jp.png, while "JP", an empty code or an
// unlisted one gives default.png.
QString flagAssetPath(const QString& code) {
  const QString name = flagCountryCodes().contains(code) ? code : QStringLiteral("default");
  return QStringLiteral("assets/images/country/") + name + QStringLiteral(".png");
}

// The bounds belong to the better grade: 350 is green, 351 and 1000 are yellow, 1001 is red. Red
// at 0 or below also sets the timeout flag, which tells it from a slow answer.
DelayView delayView(std::int64_t ms) {
  if (ms <= 0) return {true, QString::fromLatin1(kGradeRed)};
  if (ms <= 350) return {false, QString::fromLatin1(kGradeGreen)};
  if (ms <= 1000) return {false, QString::fromLatin1(kGradeYellow)};
  return {false, QString::fromLatin1(kGradeRed)};
}

// 6 days is red, 7 and 13 are yellow, 14 is green.
QString remainDaysColour(std::int64_t days) {
  if (days < 7) return QString::fromLatin1(kGradeRed);
  if (days < 14) return QString::fromLatin1(kGradeYellow);
  return QString::fromLatin1(kGradeGreen);
}

std::int64_t bandwidthMegabits(std::int64_t bandwidth) { return bandwidth / 1024; }

// Integer division drops the fraction: 1023 bytes give 0 and 2047 give 1.
std::int64_t wholeKilobytes(std::int64_t bytes) { return bytes / 1024; }

TrafficAmount remainingTraffic(std::int64_t flow, std::int64_t pflow) {
  std::int64_t sum = 0;
  // A sum can only overflow when both parts have the same sign, so the sign of `flow` tells the
  // direction: too large is held at the maximum, too small becomes 0 like any negative sum.
  if (__builtin_add_overflow(flow, pflow, &sum)) sum = flow > 0 ? INT64_MAX : 0;
  const std::int64_t k = std::max<std::int64_t>(sum, 0);
  // Half a G or more rounds up: compare the remainder with half the unit.
  constexpr std::int64_t unit = 1024000;
  // 1535999 leaves a remainder of 511999 and gives 1; 1536000 leaves exactly half a unit and gives
  // 2.
  const std::int64_t g = k / unit + (k % unit >= unit / 2 ? 1 : 0);
  return {k, g};
}

QString formatRunTime(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(seconds, 0);
  const std::int64_t days = s / 86400;
  auto two = [](std::int64_t v) { return QString::number(v).rightJustified(2, u'0'); };
  // 90061 seconds is one day, one hour, one minute and one second, shown as "1-01:01:01"; below a
  // day the "1-" part is left out.
  const QString clock = two((s / 3600) % 24) + u':' + two((s % 3600) / 60) + u':' + two(s % 60);
  return days == 0 ? clock : QString::number(days) + u'-' + clock;
}

QString featureTagColour(const QString& f) {
  // The first match wins, so the order below is a priority: a tag with both "ipv6" and "udp" is
  // mint green. Matching is case-sensitive, hence the two spellings of GPT.
  auto has = [&f](const char* part) { return f.contains(QString::fromUtf8(part)); };
  if (has("ipv6")) return QStringLiteral("#B8F0D8");                                // mint green
  if (has("道") || has("tunnel")) return QStringLiteral("#BFE3FF");                 // light blue
  if (has("GPT") || has("gpt")) return QStringLiteral("#1E7A4C");                   // dark green
  if (has("netflix") || has("spotify")) return QStringLiteral("#DDEFA8");           // pale yellow-green
  if (has("udp") || has("game") || has("steam")) return QStringLiteral("#FFC9DC");  // pink
  if (has("移动")) return QStringLiteral("#FFF2B0");                                // light yellow
  if (has("联通")) return QStringLiteral("#C8F2C2");                                // light green
  if (has("电信")) return QStringLiteral("#E3D9A6");                                // khaki
  return QStringLiteral("#E3E6EC");                                                 // grey
}

}  // namespace zelmio::app
