/*
 * Turns typed text into TYPE,VALUE,ACTION lines and keeps them in the user's rule file on behalf
 * of RuleEditorModel. Confirming the dialog sends the text through ruleFromInput, which tries a
 * domain first and then a network, and hands the resulting line to appendManualRule. A deletion
 * goes to deleteManualRule. Both outcomes meet in afterEdit, which rereads the file after a
 * success, so the list shows what is on disk. The path is fixed at construction, so the context
 * must be active by then.
 */
#include "app/core/pages/rule_editor.h"

#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTimer>

#include "app/core/pages/sign_in.h"
#include "app/core/util/app_log.h"

namespace zelmio::app {
namespace {

// Longer input is refused before any test runs on it: no address or domain
// comes near this length.
constexpr qsizetype kMaxTypedLength = 2048;
constexpr qsizetype kMaxDomainLength = 253;

// Compares with '0' to '9' because QChar::isDigit also accepts digits of other scripts. An empty
// text fails, so a missing octet or prefix length fails with it.
bool isAsciiDigits(QStringView s) {
  if (s.isEmpty()) return false;
  for (QChar c : s) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

bool isHexGroup(QStringView s) {
  if (s.isEmpty() || s.size() > 4) return false;
  for (QChar c : s) {
    const char16_t u = c.unicode();
    if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F'))) return false;
  }
  return true;
}

// A decimal prefix length from 0 to `max`; anything else fails.
bool isPrefixLength(QStringView s, int max) {
  if (!isAsciiDigits(s) || s.size() > 3) return false;
  return s.toInt() <= max;
}

// Two commas mean three fields, whatever they hold. "[Rule]" has no comma and so is not a rule.
bool isRuleLine(const QString& line) { return line.count(u',') == 2; }

QString ruleValue(const QString& line) { return line.section(u',', 1, 1); }

QStringList splitLines(const QString& text) {
  // The pair stands first in the pattern: with "\r" ahead of it, a Windows line break would split
  // twice and add an empty line.
  static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
  return text.split(breaks);
}

// The file as text; none when it is missing, unreadable or not UTF-8.
std::optional<QString> readUtf8File(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = f.readAll();
  // readAll gives an empty array both for an empty file and for a failure; error() tells them
  // apart.
  if (f.error() != QFileDevice::NoError) return std::nullopt;
  // Stateless turns a sequence cut off at the end of the data into an error. The decoding runs in
  // the assignment to text, so hasError has to be asked after it.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

}  // namespace

QString manualRulePath(const QString& rootDataPath) {
  return QDir(rootDataPath).filePath(QStringLiteral("acl/acl_manual.conf"));
}

bool isIpv4Address(const QString& text) {
  // Within 15 characters, three dots and one digit for each other part leave an octet at most nine
  // digits, so toInt below cannot overflow.
  if (text.size() > 15 || text.contains(u'/')) return false;
  const QStringList parts = text.split(u'.');
  if (parts.size() != 4) return false;
  for (const QString& p : parts) {
    if (!isAsciiDigits(p) || (p.size() > 1 && p.startsWith(u'0')) || p.toInt() > 255) return false;
  }
  return true;
}

bool isIpv6Address(const QString& text) {
  if (text.size() > kMaxTypedLength || text.contains(u'/')) return false;
  const QString address = text.section(u'%', 0, 0);
  if (address.count(QStringLiteral("::")) > 1) return false;
  const QStringList parts = address.split(u':');
  if (parts.size() < 2 || parts.size() > 8) return false;
  // "2001:db8::1" splits into "2001", "db8", "" and "1"; the empty part comes from the double
  // colon and has to pass.
  for (const QString& p : parts) {
    if (!p.isEmpty() && !isHexGroup(p)) return false;
  }
  return true;
}

bool isIpv4Cidr(const QString& text) {
  const QStringList parts = text.split(u'/');
  return parts.size() == 2 && isIpv4Address(parts[0]) && isPrefixLength(parts[1], 32);
}

bool isIpv6Cidr(const QString& text) {
  const QStringList parts = text.split(u'/');
  return parts.size() == 2 && isIpv6Address(parts[0]) && isPrefixLength(parts[1], 128);
}

std::optional<QString> normalizeRuleDomain(const QString& text) {
  if (text.size() > kMaxTypedLength) return std::nullopt;
  QString host = text;
  for (const char* scheme : {"http://", "https://"}) {
    if (host.startsWith(QLatin1String(scheme))) {
      host = host.mid(qsizetype(std::strlen(scheme)));
      break;
    }
  }
  if (const qsizetype at = host.indexOf(u'@'); at > 0) host = host.mid(at + 1);
  host = host.section(u'/', 0, 0).section(u':', 0, 0);
  if (host.isEmpty() || host.size() > kMaxDomainLength) return std::nullopt;
  static const QRegularExpression domain(
      QStringLiteral(R"(\A([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,}\z)"));
  if (!domain.match(host).hasMatch()) return std::nullopt;
  return host;
}

std::optional<QString> normalizeRuleNetwork(const QString& text) {
  if (text.size() > kMaxTypedLength) return std::nullopt;
  if (isIpv4Cidr(text) || isIpv6Cidr(text)) return text;
  if (isIpv4Address(text)) return text + QStringLiteral("/32");
  if (isIpv6Address(text)) return text + QStringLiteral("/128");
  return std::nullopt;
}

RuleInput ruleFromInput(const QString& typed, const QString& action) {
  // Tested before trimming: an untouched field gives Empty and no notice, while spaces alone fall
  // through to Invalid.
  if (typed.isEmpty()) return {};
  if (typed.size() > kMaxTypedLength) return {RuleInput::Kind::Invalid, {}};
  const QString trimmed = typed.trimmed();
  if (auto domain = normalizeRuleDomain(trimmed)) {
    return {RuleInput::Kind::Rule, QStringLiteral("DOMAIN-SUFFIX,") + *domain + u',' + action};
  }
  if (auto network = normalizeRuleNetwork(trimmed)) {
    return {RuleInput::Kind::Rule, QStringLiteral("IP-CIDR,") + *network + u',' + action};
  }
  return {RuleInput::Kind::Invalid, {}};
}

std::optional<QStringList> readManualRules(const QString& path) {
  auto text = readUtf8File(path);
  if (!text) return std::nullopt;
  QStringList rules;
  for (const QString& line : splitLines(*text)) {
    if (isRuleLine(line)) rules.append(line);
  }
  return rules;
}

bool appendManualRule(const QString& path, const QString& rule) {
  // Only the first start creates the file; a missing one stays missing.
  if (!QFileInfo::exists(path)) return false;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
  const QByteArray line = QByteArrayLiteral("\n") + rule.toUtf8();
  // Without the flush, a write error could stay hidden in the buffer until close.
  if (f.write(line) != line.size() || !f.flush()) return false;
  f.close();
  logDebug(QStringLiteral("manual rule added: ") + rule);
  return f.error() == QFileDevice::NoError;
}

bool deleteManualRule(const QString& path, const QString& value) {
  if (!QFileInfo::exists(path)) return false;
  // A file that does not read as text is left alone rather than rewritten
  // from a lossy decoding.
  auto text = readUtf8File(path);
  if (!text) return false;
  QStringList kept;
  for (const QString& line : splitLines(*text)) {
    // Type and action do not count, so all rules with this value go, duplicates included. Lines of
    // other shapes stay, though their breaks become "\n" in the join below.
    if (isRuleLine(line) && ruleValue(line) == value) continue;
    kept.append(line);
  }
  // Replaced whole, so a failed write never leaves half a rule file.
  QSaveFile f(path);
  const QByteArray bytes = kept.join(u'\n').toUtf8();
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return false;
  return f.commit();
}

// ---- The editor card ----

RuleEditorModel::RuleEditorModel(QObject* parent) : QObject(parent) {
  if (SignInContext* ctx = activeSignInContext()) {
    path_ = manualRulePath(ctx->rootDataPath);
  } else {
    logError(QStringLiteral("the rule editor was made before the run's context"));
  }
}

void RuleEditorModel::setDialogText(const QString& v) {
  if (dialogText_ == v) return;
  dialogText_ = v;
  emit changed();
}

void RuleEditorModel::setDialogAction(const QString& v) {
  if (dialogAction_ == v) return;
  dialogAction_ = v;
  emit changed();
}

void RuleEditorModel::reload() {
  loading_ = true;
  emit changed();
  // Read in a later turn, as a drawn card does, so that every read starts
  // from "Loading...".
  QPointer<RuleEditorModel> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    // Cleared here and not in reload(), so the old rows stay until the new read, and two reloads
    // in a row do not double them.
    self->rules_.clear();
    // A file that cannot be read leaves only the add row.
    for (const QString& line : readManualRules(self->path_).value_or(QStringList{})) {
      self->rules_.append(QVariantMap{{QStringLiteral("value"), line.section(u',', 1, 1)},
                                      {QStringLiteral("action"), line.section(u',', 2, 2)}});
    }
    self->loading_ = false;
    emit self->changed();
  });
}

void RuleEditorModel::openAddDialog() {
  // The action starts at PROXY each time. The text needs no reset here, as cancelling and
  // confirming both clear it.
  dialogAction_ = QStringLiteral("PROXY");
  dialogOpen_ = true;
  emit changed();
}

void RuleEditorModel::cancelAddDialog() {
  dialogText_.clear();
  dialogOpen_ = false;
  emit changed();
}

void RuleEditorModel::confirmAddDialog() {
  const QString typed = dialogText_;
  dialogText_.clear();
  dialogOpen_ = false;
  emit changed();
  const RuleInput input = ruleFromInput(typed, dialogAction_);
  if (input.kind == RuleInput::Kind::Empty) return;
  SignInContext* ctx = activeSignInContext();
  if (input.kind == RuleInput::Kind::Invalid) {
    if (ctx) ctx->overlay.showError(ctx->text("rule_input_invalid"), true);
    return;
  }
  afterEdit(appendManualRule(path_, input.rule));
}

void RuleEditorModel::deleteRule(const QString& value) { afterEdit(deleteManualRule(path_, value)); }

// Reports the outcome when a context is active. Only a success reloads; after a failure the shown
// rows stay as they were.
void RuleEditorModel::afterEdit(bool ok) {
  if (SignInContext* ctx = activeSignInContext()) {
    if (ok) {
      ctx->overlay.showSuccess(ctx->text("edit_restart_needed"));
    } else {
      ctx->overlay.showError(ctx->text("failed"));
    }
  }
  if (ok) reload();
}

}  // namespace zelmio::app
