#pragma once
// The goods of the market: the package records of the backend's list, the
// country names of special lines, and the figures their cards show.

#include <cstdint>
#include <expected>
#include <optional>

#include <QList>
#include <QString>

#include "app/core/util/records.h"

namespace zelmio::app {

struct VipPackage {
  std::int64_t id = 0;
  QString package_name;
  std::int64_t node_count = 0;
  std::int64_t device_limit = 0;
  std::int64_t period = 0;  // days
  std::int64_t flow = 0;    // monthly traffic
  std::int64_t price = 0;   // cents
  QString tag;
};

struct TrafficPackage {
  std::int64_t flow = 0;
  std::int64_t id = 0;
  QString package_name;
  std::int64_t price = 0;
  QString tag;
};

struct SpecialLinePackage {
  std::int64_t id = 0;
  QString package_name;
  QString country;
  std::int64_t bandwidth = 0;
  std::int64_t flow = 0;
  std::int64_t price = 0;  // per month
  std::int64_t stock = 0;
  std::int64_t device_limit = 0;
  QString tag;
};

struct PackageList {
  QList<VipPackage> vip_info;
  QList<TrafficPackage> flow_info;
  QList<SpecialLinePackage> special_info;
};

// Each list optional (absent or null: empty); a record with a missing or
// mistyped key spoils the whole reply. Absent or null data: none.
[[nodiscard]] std::expected<std::optional<PackageList>, FormatError> parsePackageList(const QJsonValue& data);

// The name of a two-letter code, Chinese when the system's language is;
// "未知"/"Unknown" for a code not in the table.
QString countryName(const QString& code, bool systemChinese);
bool systemLanguageIsChinese();

// Whole G of 1,024,000, else whole M of 1024.
QString trafficSizeText(std::int64_t amount);

// VIP groups by period: month (≤ 32 days), quarter (90..360), year (> 360);
// other periods are not offered.
enum class VipGroup { Month, Quarter, Year, None };
VipGroup vipGroupOf(std::int64_t periodDays);

// Half away from zero, as the cards round.
std::int64_t roundHalfAway(double v);
// The monthly price of a VIP package of more than one month, in whole units.
std::optional<std::int64_t> vipMonthlyPrice(const VipPackage& p);
// Cents as the shortest decimal with at least one digit after the point.
QString shortestPriceText(std::int64_t cents);

}  // namespace zelmio::app
