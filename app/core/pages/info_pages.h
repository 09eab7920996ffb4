#pragma once
// The read-only information pages of a signed-in user: about, common issues,
// the two documents and the invitation page. Their texts ship inside the
// application and are read once; the invitation message and the contact
// values go to the clipboard through the writer the shell installs (this
// library has no window system).

#include <expected>
#include <functional>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "app/core/util/records.h"

namespace zelmio::app {

struct SignInContext;

// A text asset of the application ("assets/doc/privacy.md"), read as UTF-8
// and kept once read. The error names the asset.
[[nodiscard]] std::expected<QString, QString> loadAssetText(const QString& asset);

struct IssueItem {
  QString title;
  QString desc;
};
// A JSON list of {title, desc} texts; anything else is a format fault.
[[nodiscard]] std::expected<QList<IssueItem>, FormatError> parseIssueItems(const QString& json);

// Whether a section or question starts open: the query is given and begins
// with its title (letter case significant).
bool opensFor(const QString& query, const QString& title);

// The ready-made invitation, code and web site in their places.
QString invitationMessage(const QString& code, const QString& webSite, bool chinese);

// A document's Markdown with every raw HTML tag turned into plain text, so a
// shipped text can show markup but never load or run anything. Fenced code
// stays as it is (it is shown literally anyway).
QString markdownWithoutHtml(const QString& markdown);

// Where copied texts go; the shell installs the system clipboard.
using ClipboardWriter = std::function<void(const QString&)>;
void setClipboardWriter(ClipboardWriter writer);
void writeClipboard(const QString& text);

// What the four pages read. Nothing here listens: the invitation page
// rebuilds through `changed`, which follows the account, the site settings
// and the language.
class InfoPagesView : public QObject {
  Q_OBJECT
  Q_PROPERTY(int revision READ revision NOTIFY changed)

 public:
  explicit InfoPagesView(SignInContext& ctx, QObject* parent = nullptr);

  int revision() const { return revision_; }

  // [{label, value, icon}] for the about page, from the site settings.
  Q_INVOKABLE QVariantList aboutContacts() const;
  Q_INVOKABLE QString appVersion() const;
  // [{title, icon, open, loaded, items: [{title, desc, open}]}], four sections.
  Q_INVOKABLE QVariantList issueSections(const QString& topic, const QString& tag) const;
  // The document ready for Markdown display, or "" while it cannot be read.
  Q_INVOKABLE QString documentText(const QString& asset) const;
  Q_INVOKABLE QString inviteCode() const;
  Q_INVOKABLE QString invitation() const;
  // Puts the invitation on the clipboard, then says "Copied".
  Q_INVOKABLE void copyInvitation();
  // A contact value goes to the clipboard without a notice.
  Q_INVOKABLE void copyValue(const QString& value);

 signals:
  void changed();

 private:
  SignInContext& ctx_;
  int revision_ = 0;
};

}  // namespace zelmio::app
