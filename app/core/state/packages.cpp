/*
 * Turns the backend's market reply into typed package lists and computes the texts and figures
 * shown for them. Parsing goes list by list through one shared reader and stops at the first
 * fault, so a caller gets either a complete result or an error, never half a list. The figure
 * helpers keep no state and work on plain numbers; the monthly price builds on the same rounding
 * helper twice.
 */
#include "app/core/state/packages.h"

#include <cmath>

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>

namespace zelmio::app {

namespace {

// Reads one list into out and returns nothing on success, including when the key is absent or null
// and out stays as it was. On an error out may already hold the earlier records, so the caller
// must drop it.
template <class T, class Read>
std::optional<FormatError> readList(const QJsonObject& o, const char* key, QList<T>& out, Read read) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return std::nullopt;
  if (!v.isArray()) return FormatError{QStringLiteral("PackageList.") + QLatin1String(key)};
  for (const QJsonValue& item : v.toArray()) {
    if (!item.isObject()) return FormatError{QStringLiteral("PackageList.") + QLatin1String(key) + QStringLiteral(" item")};
    const QJsonObject record = item.toObject();
    RecordReader r(record, QLatin1String(key));
    T t = read(r);
    // One check after read is enough for the whole record: the field reads carry on and the reader
    // holds the error. It must come before the append, or a faulty record would enter the list.
    if (r.error()) return r.error();
    out.append(std::move(t));
  }
  return std::nullopt;
}

// One row of the table: the code as the backend sends it and its two display names, all UTF-8
// literals.
struct CountryName {
  const char* code;
  const char* zh;
  const char* en;
};

// Letter for letter as the product shows them.
constexpr CountryName kCountries[] = {
    {"ad", "安道尔共和国", "Andorra"}, {"ae", "阿拉伯联合酋长国", "United Arab Emirates"},
    {"ar", "阿根廷", "Argentina"},     {"at", "奥地利", "Austria"},
    {"au", "澳大利亚", "Australia"},   {"az", "阿塞拜疆", "Azerbaijan"},
    {"be", "比利时", "Belgium"},       {"br", "巴西", "Brazil"},
    {"ca", "加拿大", "Canada"},        {"cf", "中非共和国", "Central African Republic"},
    {"cg", "刚果", "Congo"},           {"ch", "瑞士", "Switzerland"},
    {"cn", "中国", "China"},           {"co", "哥伦比亚", "Colombia"},
    {"cs", "捷克", "Czech"},           {"cu", "古巴", "Cuba"},
    {"cz", "捷克", "Czech Republic"},  {"de", "德国", "Germany"},
    {"dk", "丹麦", "Denmark"},         {"eg", "埃及", "Egypt"},
    {"es", "西班牙", "Spain"},         {"fi", "芬兰", "Finland"},
    {"fr", "法国", "France"},          {"uk", "英国", "United Kiongdom"},
    {"gr", "希腊", "Greece"},          {"hk", "香港", "Hongkong"},
    {"hu", "匈牙利", "Hungary"},       {"id", "印度尼西亚", "Indonesia"},
    {"ie", "爱尔兰", "Ireland"},       {"in", "印度", "India"},
    {"it", "意大利", "Italy"},         {"jp", "日本", "Japan"},
    {"kr", "韩国", "Korea"},           {"mo", "澳门", "Macao"},
    {"mx", "墨西哥", "Mexico"},        {"my", "马来西亚", "Malaysia"},
    {"nl", "荷兰", "Netherlands"},     {"pl", "波兰", "Poland"},
    {"pt", "葡萄牙", "Portugal"},      {"ru", "俄罗斯", "Russia"},
    {"sa", "沙特阿拉伯", "Saudi Arabia"}, {"se", "瑞典", "Sweden"},
    {"sg", "新加坡", "Singapore"},     {"th", "泰国", "Thailand"},
    {"tr", "土耳其", "Turkey"},        {"tw", "台湾省", "Taiwan"},
    {"us", "美国", " America"},        {"vn", "越南", "Vietnam"},
    {"za", "南非", "South Africa"},
};
// Adding or removing a row breaks the build until this count is changed too, which guards against
// accidental edits.
static_assert(std::size(kCountries) == 49);

}  // namespace

// Three outcomes must be kept apart: an error, a success holding no list (no data sent), and a
// success holding a list whose parts may be empty. Testing only the outer value does not tell the
// last two apart.
std::expected<std::optional<PackageList>, FormatError> parsePackageList(const QJsonValue& data) {
  if (data.isUndefined() || data.isNull()) return std::optional<PackageList>{};
  if (!data.isObject()) return std::unexpected(FormatError{QStringLiteral("PackageList is not an object")});
  const QJsonObject o = data.toObject();
  PackageList list;
  if (auto e = readList<VipPackage>(o, "vip_info", list.vip_info, [](RecordReader& r) {
        VipPackage p;
        p.id = r.integer("id");
        p.package_name = r.text("package_name");
        p.node_count = r.integer("node_count");
        p.device_limit = r.integer("device_limit");
        p.period = r.integer("period");
        p.flow = r.integer("flow");
        p.price = r.integer("price");
        p.tag = r.text("tag");
        return p;
      })) {
    return std::unexpected(*e);
  }
  if (auto e = readList<TrafficPackage>(o, "flow_info", list.flow_info, [](RecordReader& r) {
        TrafficPackage p;
        p.flow = r.integer("flow");
        p.id = r.integer("id");
        p.package_name = r.text("package_name");
        p.price = r.integer("price");
        p.tag = r.text("tag");
        return p;
      })) {
    return std::unexpected(*e);
  }
  if (auto e = readList<SpecialLinePackage>(o, "special_info", list.special_info, [](RecordReader& r) {
        SpecialLinePackage p;
        p.id = r.integer("id");
        p.package_name = r.text("package_name");
        p.country = r.text("country");
        p.bandwidth = r.integer("bandwidth");
        p.flow = r.integer("flow");
        p.price = r.integer("price");
        p.stock = r.integer("stock");
        p.device_limit = r.integer("device_limit");
        p.tag = r.text("tag");
        return p;
      })) {
    return std::unexpected(*e);
  }
  return std::optional<PackageList>(std::move(list));
}

// The match is exact and the table is in lower case, so "jp" is found but "JP" gives the unknown
// name.
QString countryName(const QString& code, bool systemChinese) {
  for (const CountryName& c : kCountries) {
    if (code == QLatin1String(c.code)) return QString::fromUtf8(systemChinese ? c.zh : c.en);
  }
  return systemChinese ? QStringLiteral("未知") : QStringLiteral("Unknown");
}

bool systemLanguageIsChinese() { return QLocale::system().language() == QLocale::Chinese; }

// Both divisions drop the fraction: 2,500,000 gives 2G, 1,023,999 gives 999M, and anything from 0
// to 1023 gives 0M.
QString trafficSizeText(std::int64_t amount) {
  const std::int64_t g = amount / 1024000;
  if (g != 0) return QString::number(g) + QLatin1Char('G');
  return QString::number(amount / 1024) + QLatin1Char('M');
}

// The gap matters: 33 to 89 days match no test and fall through to None. At the upper edge 360 is
// still Quarter and 361 is Year.
VipGroup vipGroupOf(std::int64_t periodDays) {
  if (periodDays <= 32) return VipGroup::Month;
  if (periodDays >= 90 && periodDays <= 360) return VipGroup::Quarter;
  if (periodDays > 360) return VipGroup::Year;
  return VipGroup::None;
}

// The rounded value must fit in 64 bits, since casting a larger double or a NaN is undefined.
std::int64_t roundHalfAway(double v) { return static_cast<std::int64_t>(std::round(v)); }

// Rounds three times: days to months, cents to whole units, then the quotient. For 365 days and
// 19900 cents that is 12 months, 199 units, 16.58 and so 17. The early rounding can show: 60 days
// and 250 cents give 3 / 2 = 1.5 and so 2, where 1.25 would have given 1.
std::optional<std::int64_t> vipMonthlyPrice(const VipPackage& p) {
  const std::int64_t months = roundHalfAway(static_cast<double>(p.period) / 30.0);
  // Up to 44 days round to one month or none and get no monthly price; 45 days round to 2. This
  // also keeps zero from becoming the divisor.
  if (months <= 1) return std::nullopt;
  return roundHalfAway(static_cast<double>(roundHalfAway(static_cast<double>(p.price) / 100.0)) /
                       static_cast<double>(months));
}

// 1990 gives 19.9 and 2000 gives 20.0. Text in exponent form is left alone, because a ".0" after
// the exponent would not be a number.
QString shortestPriceText(std::int64_t cents) {
  QString text = QString::number(static_cast<double>(cents) / 100.0, 'g', QLocale::FloatingPointShortest);
  if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
  return text;
}

}  // namespace zelmio::app
