#pragma once
// The feedback every page shares: one overlay that shows one indication at a
// time (a newer one replaces the shown one), and one modal dialog at a time
// for the refusals that sign-in replies share.

#include <functional>

#include <QObject>
#include <QString>
#include <QTimer>

namespace zelmio::app {

class Overlay : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString kind READ kind NOTIFY changed)
  Q_PROPERTY(QString sign READ sign NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool tapCloses READ tapCloses NOTIFY changed)

 public:
  // What is shown: "" (nothing), "progress", "error", "success", "info", "toast".
  // Signs: "busy", "warning", "error", "success", "info", or "" for a toast.
  explicit Overlay(QObject* parent = nullptr);

  QString kind() const { return kind_; }
  QString sign() const { return sign_; }
  QString text() const { return text_; }
  bool tapCloses() const { return tapCloses_; }

  // Stays until replaced or dismissed; a tap closes it only when `tapCloses`.
  void showProgress(const QString& text, bool tapCloses, const QString& sign = QStringLiteral("busy"));
  // These close by themselves after the notice duration; the error notice
  // also at a tap on it when `tapCloses`.
  void showError(const QString& text, bool tapCloses = false);
  void showSuccess(const QString& text);
  void showInfo(const QString& text);
  // Plain text in the middle; `ms` <= 0 means the notice duration.
  void showToast(const QString& text, int ms = 0, bool tapCloses = false);
  // The error box: a lasting error notice that a tap closes.
  void showErrorBox(const QString& text);
  // Takes down the indication showing `text`, and only that: once a request's
  // page has gone, another page's notice may stand there instead.
  void dismissIfShowing(const QString& text);
  Q_INVOKABLE void dismiss();
  Q_INVOKABLE void tapped();

 signals:
  void changed();
  // Every indication as it is shown, for listeners that keep a record.
  void shown(const QString& kind, const QString& text);

 private:
  void show(const QString& kind, const QString& sign, const QString& text, bool tapCloses, int autoCloseMs);

  QString kind_;
  QString sign_;
  QString text_;
  bool tapCloses_ = false;
  QTimer autoClose_;
};

class DialogHost : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString dialog READ dialog NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString telegram READ telegram NOTIFY changed)

 public:
  // Dialogs: "deviceLimited", "accountLimited", "regionLimited",
  // "versionTooOld", "registeredBefore"; "" when none is open.
  using QObject::QObject;

  QString dialog() const { return dialog_; }
  QString email() const { return email_; }
  QString telegram() const { return telegram_; }

  void showDeviceLimitedDialog();
  // Shows the support contacts held at the moment it opens.
  void showAccountLimitedDialog(const QString& email, const QString& telegram);
  void showRegionLimitedDialog();
  void showVersionTooOldDialog(const QString& websiteAddress);
  // Its button runs `proceed`; only that leads on, the dialog stays until then.
  void showRegisteredBeforeDialog(std::function<void()> proceed);
  void close();

  Q_INVOKABLE void buttonPressed();
  Q_INVOKABLE void outsideTapped();

 signals:
  void changed();
  // The application should close (the platform decides how).
  void quitRequested();
  // An http or https address for the default browser.
  void openUrlRequested(const QString& url);

 private:
  void open(const QString& dialog);

  QString dialog_;
  QString email_;
  QString telegram_;
  QString website_;
  std::function<void()> proceed_;
};

// Only http and https addresses go to the platform's URL launcher.
bool isBrowsableUrl(const QString& url);

}  // namespace zelmio::app
