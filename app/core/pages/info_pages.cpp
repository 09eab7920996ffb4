/*
 * Supplies the information pages with texts bundled as Qt resources and with values read from the
 * shared state. loadAssetText() reads and caches a file; its text then goes through
 * parseIssueItems() for the question lists or markdownWithoutHtml() for the documents.
 * InfoPagesView joins these with the account, the site settings and the language, and raises a
 * revision number when one of them changes. Copied texts leave through one process-wide writer,
 * which has to be installed with setClipboardWriter() before a copy can have an effect.
 */
#include "app/core/pages/info_pages.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include "app/core/pages/sign_in.h"
#include "app/core/state/account_state.h"
#include "app/core/state/engine_settings.h"
#include "app/core/ui/app_root.h"
#include "app/core/ui/overlay.h"
#include "app/core/ui/texts.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {

namespace {
// Created empty on first use, so it can be reached at any point of start-up; an empty
// std::function tests false, which is how writeClipboard() notices that no writer is installed.
ClipboardWriter& clipboardWriter() {
  static ClipboardWriter w;
  return w;
}
}  // namespace

std::expected<QString, QString> loadAssetText(const QString& asset) {
  // Shared by all callers and not locked, so calls must stay on one thread. A failed read is not
  // kept, so the next call tries the file again.
  static QHash<QString, QString> kept;
  if (auto it = kept.constFind(asset); it != kept.cend()) return *it;
  // The ":/" prefix selects Qt's resource system; the cache key and the error text use the name
  // without it.
  QFile f(QStringLiteral(":/") + asset);
  if (!f.open(QIODevice::ReadOnly)) return std::unexpected(QStringLiteral("no asset ") + asset);
  QString text = QString::fromUtf8(f.readAll());
  kept.insert(asset, text);
  return text;
}

// All or nothing: one bad item discards the items already read. An empty JSON list is valid and
// gives an empty result.
std::expected<QList<IssueItem>, FormatError> parseIssueItems(const QString& json) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isArray()) {
    return std::unexpected(FormatError{QStringLiteral("issue list is not a JSON list")});
  }
  QList<IssueItem> out;
  for (const QJsonValue& v : doc.array()) {
    if (!v.isObject()) return std::unexpected(FormatError{QStringLiteral("issue item is not an object")});
    const QJsonObject o = v.toObject();
    RecordReader r(o, QStringLiteral("IssueItem"));
    IssueItem item{r.text("title"), r.text("desc")};
    // Checked after both fields are read and before the item is kept, so an item with a reading
    // error never enters the list.
    if (r.error()) return std::unexpected(*r.error());
    out.append(std::move(item));
  }
  return out;
}

// The query may be longer than the title but not shorter: "Billing help" opens "Billing", while
// "Bill" does not.
bool opensFor(const QString& query, const QString& title) { return !query.isEmpty() && query.startsWith(title); }

QString invitationMessage(const QString& code, const QString& webSite, bool chinese) {
  return appText("invite_msg_head", chinese) + code + appText("invite_msg_site", chinese) + webSite +
         appText("invite_msg_tail", chinese);
}

QString markdownWithoutHtml(const QString& markdown) {
  QString out;
  out.reserve(markdown.size() + 16);
  bool fenced = false;
  const QStringList lines = markdown.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    const QString trimmed = line.trimmed();
    // A fence line flips the state and is itself copied unchanged, which is why the next condition
    // tests for the markers again: the closing line has just set `fenced` to false.
    if (trimmed.startsWith(QLatin1String("```")) || trimmed.startsWith(QLatin1String("~~~"))) fenced = !fenced;
    if (fenced || trimmed.startsWith(QLatin1String("```")) || trimmed.startsWith(QLatin1String("~~~"))) {
      out += line;
    } else {
      // A backslash makes "<" a literal character: no tag, no comment, no
      // autolink can start from it.
      for (QChar c : line) {
        // Outside a fence, "a<b" becomes "a\<b".
        if (c == QLatin1Char('<')) out += QLatin1Char('\\');
        out += c;
      }
    }
    // split() removed the line breaks; putting one back after each line but the last keeps a final
    // newline exactly as it was.
    if (i + 1 < lines.size()) out += QLatin1Char('\n');
  }
  return out;
}

void setClipboardWriter(ClipboardWriter writer) { clipboardWriter() = std::move(writer); }

void writeClipboard(const QString& text) {
  if (clipboardWriter()) {
    clipboardWriter()(text);
  } else {
    logError(QStringLiteral("no clipboard to copy to"));
  }
}

InfoPagesView::InfoPagesView(SignInContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx) {
  // The invokable getters have no notify signal of their own. A binding that also reads `revision`
  // is evaluated again after a bump, and the number is raised before the signal so that listeners
  // see the new one.
  auto bump = [this] {
    ++revision_;
    emit changed();
  };
  connect(&ctx_.root.accountState(), &AccountState::changed, this, bump);
  connect(&ctx_.root.engineSettings(), &EngineSettings::changed, this, bump);
  connect(&ctx_.language, &Language::changed, this, bump);
}

QVariantList InfoPagesView::aboutContacts() const {
  const SiteContacts& sys = ctx_.root.engineSettings().siteConfig().sys;
  auto row = [](const QString& label, const QString& value, const QString& icon) {
    // The label already contains the value for display; `value` holds it bare, for copyValue().
    return QVariantMap{{QStringLiteral("label"), label + value},
                       {QStringLiteral("value"), value},
                       {QStringLiteral("icon"), icon}};
  };
  QVariantList out{row(QStringLiteral("email: "), sys.email, QStringLiteral("mail")),
                   row(QStringLiteral("web: "), sys.web_side, QStringLiteral("home"))};
  // A telegram text shorter than two characters, such as "" or "@", gets no row; the email and web
  // rows are always present.
  if (sys.telegram.size() >= 2) out.append(row(QStringLiteral("telegram: "), sys.telegram, QStringLiteral("ticket")));
  return out;
}

QString InfoPagesView::appVersion() const { return ctx_.globals.appVersion; }

QVariantList InfoPagesView::issueSections(const QString& topic, const QString& tag) const {
  struct Section {
    const char* title;
    const char* file;
    const char* icon;
  };
  static constexpr Section kSections[] = {
      {"issue_account", "assets/doc/issue_account.json", "person"},
      {"issue_finance", "assets/doc/issue_finance.json", "gift"},
      {"issue_line", "assets/doc/issue_line.json", "line"},
      {"issue_other", "assets/doc/issue_other.json", "help"},
  };
  QVariantList out;
  for (const Section& s : kSections) {
    const QString title = ctx_.text(s.title);
    // Each section starts as not loaded and is added to the result whatever happens to its file,
    // so a failed one keeps its title and icon but has no "items" key. The topic is compared with
    // the translated title and must therefore be in the current language.
    QVariantMap m{{QStringLiteral("title"), title},
                  {QStringLiteral("icon"), QString::fromLatin1(s.icon)},
                  {QStringLiteral("open"), opensFor(topic, title)},
                  {QStringLiteral("loaded"), false}};
    const QString file = QString::fromLatin1(s.file);
    auto text = loadAssetText(file);
    if (!text) {
      logDebug(QStringLiteral("load file error: ") + text.error());
    } else if (auto items = parseIssueItems(*text); !items) {
      logDebug(QStringLiteral("load file error: ") + file + QStringLiteral(": ") + items.error().text);
    } else {
      QVariantList list;
      for (const IssueItem& it : *items) {
        list.append(QVariantMap{{QStringLiteral("title"), it.title},
                                {QStringLiteral("desc"), it.desc},
                                {QStringLiteral("open"), opensFor(tag, it.title)}});
      }
      m.insert(QStringLiteral("loaded"), true);
      m.insert(QStringLiteral("items"), list);
    }
    out.append(m);
  }
  return out;
}

QString InfoPagesView::documentText(const QString& asset) const {
  auto text = loadAssetText(asset);
  if (!text) {
    logDebug(QStringLiteral("load file error: ") + text.error());
    return {};
  }
  return markdownWithoutHtml(*text);
}

QString InfoPagesView::inviteCode() const {
  const auto& p = ctx_.root.accountState().profile();
  // Empty when no profile is present; invitation() then still builds the message, with nothing in
  // the code's place.
  return p ? p->inviter : QString();
}

QString InfoPagesView::invitation() const {
  return invitationMessage(inviteCode(), ctx_.root.engineSettings().siteConfig().sys.web_side,
                           ctx_.language.isChinese());
}

void InfoPagesView::copyInvitation() {
  writeClipboard(invitation());
  ctx_.overlay.showSuccess(ctx_.text("copied"));
}

void InfoPagesView::copyValue(const QString& value) { writeClipboard(value); }

}  // namespace zelmio::app
