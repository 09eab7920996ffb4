#pragma once
// How the line list and the connect page turn line and engine numbers into
// what the user sees: flag images, latency and day grades, bandwidth, traffic
// and rate amounts, the run time, and the colours of a line's feature tags.
// Pure functions, so each rule can be checked on its own.

#include <cstdint>

#include <QString>
#include <QStringList>

namespace zelmio::app {

// The country codes that have a flag image, compared exactly (case included).
const QStringList& flagCountryCodes();
// "assets/images/country/<code>.png", or the default flag for any other code.
QString flagAssetPath(const QString& code);

// Colours of the grades, as the screens draw them.
inline constexpr const char* kGradeGreen = "#1FA463";
inline constexpr const char* kGradeYellow = "#E5A000";
inline constexpr const char* kGradeRed = "#E5484D";

// A measured delay in milliseconds: 1..350 green, 351..1000 yellow, above
// red. 0 and below are failed tests (-1) or unusable lines (-2).
struct DelayView {
  bool timeout = false;
  QString colour;
};
DelayView delayView(std::int64_t ms);

// Days left on a special line: below 7 red, 7..13 yellow, from 14 green.
QString remainDaysColour(std::int64_t days);

// Bandwidth arrives in K; shown as whole M (integer division).
std::int64_t bandwidthMegabits(std::int64_t bandwidth);
// Engine byte counts shown as whole K.
std::int64_t wholeKilobytes(std::int64_t bytes);

// Remaining traffic in K (never below 0) and its G rounded half up, where one
// G is 1,024,000 K as the backend counts.
struct TrafficAmount {
  std::int64_t k = 0;
  std::int64_t g = 0;
};
TrafficAmount remainingTraffic(std::int64_t flow, std::int64_t pflow);

// "hh:mm:ss" below a day, "d-hh:mm:ss" from one day on.
QString formatRunTime(std::int64_t seconds);

// The background of a feature tag: the first matching substring rule wins.
QString featureTagColour(const QString& feature);
// At most this many feature tags are shown per line.
inline constexpr int kShownFeatureTags = 3;

}  // namespace zelmio::app
