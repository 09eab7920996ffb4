#pragma once
// The state behind the line list and the two home frames around it. The list
// reads the account and node-list holders and redraws from them; a chosen line
// goes through the line gates to the connect page. A page model lives exactly
// as long as its page; work that finishes after the page went touches nothing
// of it.

#include <variant>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "app/core/pages/line_gates.h"
#include "app/core/pages/sign_in.h"

namespace zelmio::app {

// What the pages of the connection screens reach: the run's sign-in context
// (holders, bridge, preferences, notices, router) and the line dialogs.
struct LineScreenContext {
  SignInContext* signIn = nullptr;
  LineDialogs* dialogs = nullptr;
  bool valid() const { return signIn && dialogs; }
};
// The context of this run (from the active sign-in context and dialog host).
LineScreenContext activeLineScreenContext();

// The user-visible reload of the lines: "Loading..." while it runs, then
// "Network Error" when it failed and `page` is still there.
void reloadLineList(const LineScreenContext& ctx, QPointer<QObject> page);

// Shows the home frame's user guide unless it was read or the site settings
// do not ask for it.
void runUserGuideCheck(const LineScreenContext& ctx, bool desktop);

class LinesPageModel : public QObject {
  Q_OBJECT
  // One entry per row of the list, in display order. Each has "kind":
  // "header" (a card's heading: "title", "special", "section"), "share",
  // "special" (a line; "row", "tag", "name", "flag", "bandwidth", ...),
  // "promo" (the special-line promotion card); "first"/"last" mark a
  // card's ends.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)

 public:
  explicit LinesPageModel(QObject* parent = nullptr);
  LinesPageModel(const LineScreenContext& ctx, QObject* parent = nullptr);

  QVariantList rows() const { return rows_; }

  // The first-load check: an empty list reloads once the page is built.
  Q_INVOKABLE void start();
  Q_INVOKABLE void reload();
  // Latency test of the shared lines of one card.
  Q_INVOKABLE void pingSection(int section);
  // Runs the gate of the line in that row and opens it.
  Q_INVOKABLE void openRow(int row);
  // The promotion card's link and button: the common issues on lines.
  Q_INVOKABLE void openPromo();
  // The latency shown for a tag: "shown", "timeout", "ms", "colour".
  Q_INVOKABLE QVariantMap delayOf(const QString& tag) const;

 signals:
  void rowsChanged();
  void delayChanged(const QString& tag);

 private:
  void rebuild();

  LineScreenContext ctx_;
  QVariantList rows_;
  std::vector<std::variant<std::monostate, ShareNode, SpecialLine>> rowLines_;
  std::vector<QList<ShareNode>> sections_;
  bool started_ = false;
};

// What both home frames share: the start that resumes the engine's events
// and runs the user-guide check, and the quick connect.
class HomeFrameModel : public QObject {
  Q_OBJECT
  // While the account has a quick line (quick node id 1 or more).
  Q_PROPERTY(bool quickConnectShown READ quickConnectShown NOTIFY changed)

 public:
  bool quickConnectShown() const;
  Q_INVOKABLE virtual void start() { startFrame(); }
  Q_INVOKABLE void quickConnect();

 signals:
  void changed();

 protected:
  HomeFrameModel(const LineScreenContext& ctx, bool desktop, QObject* parent);
  // The shared part of a start; true on the page's first start only.
  bool startFrame();
  LineScreenContext ctx_;

 private:
  bool desktop_;
  bool started_ = false;
};

class DesktopHomeModel : public HomeFrameModel {
  Q_OBJECT

 public:
  explicit DesktopHomeModel(QObject* parent = nullptr);
  DesktopHomeModel(const LineScreenContext& ctx, QObject* parent = nullptr);

  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void refresh();
};

class PhoneHomeModel : public HomeFrameModel {
  Q_OBJECT

 public:
  explicit PhoneHomeModel(QObject* parent = nullptr);
  PhoneHomeModel(const LineScreenContext& ctx, QObject* parent = nullptr);

  // Also checks the engine after a second, and moves a connected user to
  // the connect page after two.
  void start() override;
};

}  // namespace zelmio::app
