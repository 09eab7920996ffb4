/*
 * Turns language codes and the system's language list into one of two localisations, and keeps the
 * active one with its texts for the screens. Codes pass through canonicalLanguageCode() before
 * they are compared, and resolveLocalizations() tries the preferred names in order with
 * loadLocalizations(). Language caches the text map of its active localisation, so the two must
 * change together, as setActive() does.
 */
#include "app/core/ui/localization.h"

#include "app/core/ui/texts.h"

namespace zelmio::app {

QString canonicalLanguageCode(const QString& code) {
  // The ISO 639-1 codes that were withdrawn in favour of new ones.
  static const std::pair<const char*, const char*> kDeprecated[] = {
      {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
  };
  for (const auto& [old, current] : kDeprecated) {
    if (code == QLatin1String(old)) return QString::fromLatin1(current);
  }
  return code;
}

QStringList supportedLanguages() { return {QStringLiteral("en"), QStringLiteral("zh")}; }

bool isSupportedLanguage(const QString& code) {
  return supportedLanguages().contains(canonicalLanguageCode(code));
}

std::expected<AppLocalizations, QString> loadLocalizations(const QString& code) {
  const QString c = canonicalLanguageCode(code);
  if (c == QLatin1String("en")) return AppLocalizations::EnglishLocalizations;
  if (c == QLatin1String("zh")) return AppLocalizations::ChineseLocalizations;
  return std::unexpected(QStringLiteral("unsupported locale: ") + code);
}

AppLocalizations resolveLocalizations(const QStringList& preferred) {
  for (const QString& name : preferred) {
    // Cuts script and region off in both spellings: "zh-Hans-CN" and "ZH_cn" both become "zh".
    const QString language = name.section(u'-', 0, 0).section(u'_', 0, 0).toLower();
    if (auto l = loadLocalizations(language)) return *l;
  }
  return AppLocalizations::EnglishLocalizations;
}

// isChinese() reads active_ while texts_ is being built, so active_ must stay declared before
// texts_.
Language::Language(AppLocalizations active, QObject* parent)
    : QObject(parent), active_(active), texts_(textMap(isChinese())) {}

AppLocalizations Language::fromSystem() { return resolveLocalizations(QLocale::system().uiLanguages()); }

QString Language::text(const QString& id) const { return appText(id.toUtf8().constData(), isChinese()); }

void Language::setActive(AppLocalizations active) {
  if (active == active_) return;
  active_ = active;
  // Rebuilt after active_ changes, because isChinese() reads it, and before changed(), because
  // listeners read texts() then.
  texts_ = textMap(isChinese());
  emit changed();
}

}  // namespace zelmio::app
