#pragma once
// The user's own rule file, acl_manual.conf: reading its rule lines, adding
// and deleting rules, and turning what the user typed into a rule. The file
// is "[Rule]" followed by one TYPE,VALUE,ACTION line per rule, without a
// trailing line break; the engine reads it at its next set-up.

#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace zelmio::app {

// <rootDataPath>/acl/acl_manual.conf
QString manualRulePath(const QString& rootDataPath);

// Address tests over the whole text (an IPv6 zone after "%" is ignored).
bool isIpv4Address(const QString& text);
bool isIpv6Address(const QString& text);
bool isIpv4Cidr(const QString& text);
bool isIpv6Cidr(const QString& text);

// The host of a typed address (scheme, user part, path and port cut off),
// when it is a domain of at least two labels ending in two letters or more.
std::optional<QString> normalizeRuleDomain(const QString& text);
// A network in CIDR form: a CIDR as typed, or a single address as /32 or /128.
std::optional<QString> normalizeRuleNetwork(const QString& text);

// What the add-rule dialog makes of its text field and action.
struct RuleInput {
  enum class Kind { Empty, Rule, Invalid };
  Kind kind = Kind::Empty;
  QString rule;  // TYPE,VALUE,ACTION for Kind::Rule
};
RuleInput ruleFromInput(const QString& typed, const QString& action);

// Lines split at "\n", "\r\n" or "\r" that hold exactly three comma-separated
// fields. None when the file is missing, unreadable or not UTF-8.
std::optional<QStringList> readManualRules(const QString& path);
// Appends "\n" + rule to an existing file; false when it is missing or on any error.
bool appendManualRule(const QString& path, const QString& rule);
// Drops every rule line whose value is exactly `value` and writes the rest
// back joined by "\n"; false when the file is missing or on any error.
bool deleteManualRule(const QString& path, const QString& value);

// The rule editor card and its add-rule dialog, for the settings page.
class RuleEditorModel : public QObject {
  Q_OBJECT
  // Each row: {value, action}; the type is not shown.
  Q_PROPERTY(QVariantList rules READ rules NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool dialogOpen READ dialogOpen NOTIFY changed)
  Q_PROPERTY(QString dialogText READ dialogText WRITE setDialogText NOTIFY changed)
  Q_PROPERTY(QString dialogAction READ dialogAction WRITE setDialogAction NOTIFY changed)

 public:
  // Uses the active context of the run.
  explicit RuleEditorModel(QObject* parent = nullptr);

  QVariantList rules() const { return rules_; }
  bool loading() const { return loading_; }
  bool dialogOpen() const { return dialogOpen_; }
  QString dialogText() const { return dialogText_; }
  QString dialogAction() const { return dialogAction_; }
  void setDialogText(const QString& v);
  void setDialogAction(const QString& v);

  // Reads the file anew; the list shows "Loading..." until then.
  Q_INVOKABLE void reload();
  Q_INVOKABLE void openAddDialog();
  Q_INVOKABLE void cancelAddDialog();
  Q_INVOKABLE void confirmAddDialog();
  Q_INVOKABLE void deleteRule(const QString& value);

  QString path() const { return path_; }

 signals:
  void changed();

 private:
  void afterEdit(bool ok);

  QString path_;
  QVariantList rules_;
  bool loading_ = true;
  bool dialogOpen_ = false;
  QString dialogText_;
  QString dialogAction_ = QStringLiteral("PROXY");
};

}  // namespace zelmio::app
