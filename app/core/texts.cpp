#include "app/core/texts.h"

#include <array>
#include <cstring>

#include "app/core/app_log.h"

namespace zelmio::app {
namespace {

// Letter for letter as the product shows them, misspellings included.
constexpr std::array kTexts{
    TextPair{"inner_error", "内部异常", "Inner Error"},
    // Ours, not the product's: the caption of the page that stands in for a
    // screen not built yet.
    TextPair{"placeholder_caption", "此页面尚在建设中", "This page is under construction"},
};

}  // namespace

std::span<const TextPair> textTable() { return kTexts; }

QString appText(const char* id, bool chinese) {
  for (const TextPair& t : kTexts) {
    if (std::strcmp(t.id, id) == 0) return QString::fromUtf8(chinese ? t.zh : t.en);
  }
  logError(QStringLiteral("no text for id ") + QString::fromUtf8(id));
  return QString::fromUtf8(id);
}

QVariantMap textMap(bool chinese) {
  QVariantMap m;
  for (const TextPair& t : kTexts) m.insert(QString::fromUtf8(t.id), QString::fromUtf8(chinese ? t.zh : t.en));
  return m;
}

}  // namespace zelmio::app
