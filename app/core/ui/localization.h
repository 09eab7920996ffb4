#pragma once
// Language choice: the application speaks English or Chinese, picked from the
// system's preferred languages, English when none of them is supported.

#include <expected>

#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace zelmio::app {

enum class AppLocalizations { EnglishLocalizations, ChineseLocalizations };

// Replaces a deprecated ISO 639 language code by its current one ("iw" -> "he").
QString canonicalLanguageCode(const QString& code);

// Whether the localisation factory supports a language code.
bool isSupportedLanguage(const QString& code);

// Loads the localisation of a language code; any language but "en" and "zh"
// fails with an error naming the locale.
[[nodiscard]] std::expected<AppLocalizations, QString> loadLocalizations(const QString& code);

// The supported locales in the order the root offers them.
QStringList supportedLanguages();

// Picks the localisation for the system's preferred languages (BCP 47 names,
// most preferred first): the first one whose language is supported, otherwise
// the first supported locale, English.
AppLocalizations resolveLocalizations(const QStringList& preferred);

// The active localisation as screens see it. `isChinese` chooses every
// two-language text; `t` maps every text id to its text in that language.
class Language : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isChinese READ isChinese NOTIFY changed)
  Q_PROPERTY(QVariantMap t READ texts NOTIFY changed)

 public:
  explicit Language(AppLocalizations active = AppLocalizations::EnglishLocalizations,
                    QObject* parent = nullptr);

  // From the system's languages.
  static AppLocalizations fromSystem();

  AppLocalizations localizationsOf() const { return active_; }
  bool isChinese() const { return active_ == AppLocalizations::ChineseLocalizations; }
  QVariantMap texts() const { return texts_; }
  Q_INVOKABLE QString text(const QString& id) const;

  void setActive(AppLocalizations active);

 signals:
  void changed();

 private:
  AppLocalizations active_;
  QVariantMap texts_;
};

}  // namespace zelmio::app
