/*
 * Holds the state of the shared notice overlay and of the shared modal dialog, which views read
 * through properties and refresh on changed(). The show functions of Overlay end in show(), which
 * overwrites the previous notice and sets the timer; a timeout, a permitted tap or a caller takes
 * the notice down through dismiss(). DialogHost stores what a dialog needs first, then opens it by
 * name, and buttonPressed() picks the action from that name.
 */
#include "app/core/ui/overlay.h"

#include <QUrl>

#include "app/core/util/app_log.h"
#include "app/core/util/app_timing.h"

namespace zelmio::app {

Overlay::Overlay(QObject* parent) : QObject(parent) {
  autoClose_.setSingleShot(true);
  connect(&autoClose_, &QTimer::timeout, this, &Overlay::dismiss);
}

void Overlay::show(const QString& kind, const QString& sign, const QString& text, bool tapCloses, int autoCloseMs) {
  kind_ = kind;
  sign_ = sign;
  text_ = text;
  tapCloses_ = tapCloses;
  // A timer left from the previous notice would otherwise take this one down early. With 0 ms no
  // new timer starts, so progress stays.
  autoClose_.stop();
  if (autoCloseMs > 0) autoClose_.start(autoCloseMs);
  emit changed();
  emit shown(kind, text);
}

namespace {
int noticeMs() { return static_cast<int>(appTimings().noticeDuration.count()); }
}  // namespace

void Overlay::showProgress(const QString& text, bool tapCloses, const QString& sign) {
  show(QStringLiteral("progress"), sign, text, tapCloses, 0);
}

void Overlay::showError(const QString& text, bool tapCloses) {
  show(QStringLiteral("error"), QStringLiteral("error"), text, tapCloses, noticeMs());
}

void Overlay::showSuccess(const QString& text) {
  show(QStringLiteral("success"), QStringLiteral("success"), text, false, noticeMs());
}

void Overlay::showInfo(const QString& text) { show(QStringLiteral("info"), QStringLiteral("info"), text, false, noticeMs()); }

void Overlay::showToast(const QString& text, int ms, bool tapCloses) {
  show(QStringLiteral("toast"), QString(), text, tapCloses, ms > 0 ? ms : noticeMs());
}

void Overlay::showErrorBox(const QString& text) { showProgress(text, true, QStringLiteral("error")); }

void Overlay::dismissIfShowing(const QString& text) {
  // The kind is tested too, since the text is empty both when nothing is shown and for a notice
  // without text.
  if (!kind_.isEmpty() && text_ == text) dismiss();
}

void Overlay::dismiss() {
  autoClose_.stop();
  if (kind_.isEmpty()) return;
  kind_.clear();
  sign_.clear();
  text_.clear();
  tapCloses_ = false;
  emit changed();
}

void Overlay::tapped() {
  if (tapCloses_) dismiss();
}

bool isBrowsableUrl(const QString& url) {
  // StrictMode refuses malformed input instead of repairing it, and the host test below drops
  // forms such as "https:page".
  const QUrl u(url, QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  return u.isValid() && !u.host().isEmpty() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

void DialogHost::open(const QString& dialog) {
  dialog_ = dialog;
  emit changed();
}

void DialogHost::showDeviceLimitedDialog() { open(QStringLiteral("deviceLimited")); }

void DialogHost::showAccountLimitedDialog(const QString& email, const QString& telegram) {
  // Stored before open(), whose changed() makes the views read the contacts.
  email_ = email;
  telegram_ = telegram;
  open(QStringLiteral("accountLimited"));
}

void DialogHost::showRegionLimitedDialog() { open(QStringLiteral("regionLimited")); }

void DialogHost::showVersionTooOldDialog(const QString& websiteAddress) {
  website_ = websiteAddress;
  open(QStringLiteral("versionTooOld"));
}

void DialogHost::showRegisteredBeforeDialog(std::function<void()> proceed) {
  proceed_ = std::move(proceed);
  open(QStringLiteral("registeredBefore"));
}

void DialogHost::close() {
  // Cleared even when no dialog is open, so a stored callback and what it captured are released.
  proceed_ = nullptr;
  if (dialog_.isEmpty()) return;
  dialog_.clear();
  emit changed();
}

void DialogHost::buttonPressed() {
  if (dialog_ == QLatin1String("deviceLimited") || dialog_ == QLatin1String("regionLimited")) {
    // These two dialogs stay open here; closing the application is left to whoever handles the
    // signal.
    emit quitRequested();
  } else if (dialog_ == QLatin1String("accountLimited")) {
    close();
  } else if (dialog_ == QLatin1String("versionTooOld")) {
    if (isBrowsableUrl(website_)) {
      emit openUrlRequested(website_);
    } else {
      logError(QStringLiteral("the web-site address is not an http or https address"));
    }
  } else if (dialog_ == QLatin1String("registeredBefore") && proceed_) {
    proceed_();
  }
}

void DialogHost::outsideTapped() {
  // The account dialog and the earlier-account notice stay until their button.
  if (dialog_ == QLatin1String("accountLimited") || dialog_ == QLatin1String("registeredBefore")) return;
  close();
}

}  // namespace zelmio::app
