#pragma once
// The whole application offscreen against the fake backend, for the tests
// that drive its screens: the backend's "main" instance with the settings
// that lead the application there, the scriptable bridge standing in for the
// native side, and the ways a user finds, reads and taps what is shown.
//
// A test class derives from it and, in initTestCase, calls startBackend(),
// adds its own scenarios and bridge answers, then startApplication() and,
// where it works signed in, signInAsVisitor(). Each of these reports a
// failure through QTest; the caller checks QTest::currentTestFailed().

#include <functional>
#include <memory>

#include <QDir>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "app/bridge/fake_bridge.h"
#include "app/core/local/app_settings.h"
#include "app/core/local/preferences.h"
#include "app/core/local/test_support.h"
#include "app/shell/application.h"
#include "tests/app_backend/fake_backend.h"
#include "tests/app_backend/quick_driver.h"

namespace zelmio::app::testing {

// The reply envelope the fake backend sends: `data` only when given, the
// message "success" below 1000 and `msg` from there on.
inline QJsonObject apiReply(int code, const QJsonValue& data = QJsonValue::Undefined,
                            const QString& msg = QStringLiteral("refused")) {
  QJsonObject o{{"code", code}, {"msg", code < 1000 ? QStringLiteral("success") : msg}};
  if (!data.isUndefined()) o.insert("data", data);
  return o;
}

// A loopback listener that counts every connection made to it: a label that
// read a backend text as markup would fetch that text's image from here.
class FetchRecorder {
 public:
  FetchRecorder() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++connections_;
        s->close();
        s->deleteLater();
      }
    });
  }
  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  int connections() const { return connections_; }

 private:
  QTcpServer server_;
  int connections_ = 0;
};

class AppScreenFixture : public QObject {
 protected:
  FakeBackend backend_;
  QTemporaryDir dir_;
  QString root_;  // the documents folder
  std::unique_ptr<FakeBridge> bridge_;
  std::unique_ptr<Preferences> prefs_;
  AppGlobals globals_;
  std::unique_ptr<Application> app_;
  QQuickWindow* window_ = nullptr;

  // The backend with a fresh payload key, the settings that name it as the
  // API host and both resolvers (plus `extraSettings`), its CA trusted, host
  // resolution answered with its own address; a bridge that answers the
  // device id "dev-9", the service check, the adapter and "setup".
  void startBackend(const QJsonObject& extraSettings = {}) {
    const QByteArray key = installGeneratedPayloadKey(extraSettings);
    const QString err = backend_.start({QStringLiteral("main")}, key);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    // Now that its address is known, the backend becomes every host.
    QJsonObject settings = extraSettings;
    settings.insert(QString::fromLatin1(kPayloadKeySetting), QString::fromLatin1(key.toBase64()));
    for (const char* host : {kDefaultApiHostSetting, kPrimaryResolverSetting, kSecondaryResolverSetting}) {
      settings.insert(QString::fromLatin1(host), mainUrl());
    }
    installAppSettings(AppSettings(settings));
    backend_.trustItsCa();
    backend_.scenario("main", QStringLiteral("/domain/resolve"), {QJsonObject{{"data", QJsonArray{mainUrl()}}}},
                      true);
    root_ = dir_.filePath(QStringLiteral("Documents"));
    bridge_ = std::make_unique<FakeBridge>();
    bridge_->answer(NativeBridge::kDid, QStringLiteral("dev-9"));
    bridge_->answer(NativeBridge::kEcheck, QStringLiteral("1"));
    bridge_->answer(NativeBridge::kExtra, QStringLiteral("eth0"));
    bridge_->answer(NativeBridge::kSetup, true);
    prefs_ = std::make_unique<Preferences>(dir_.filePath(QStringLiteral("appdata")));
  }

  // The application in English with its window shown; `beforeStart` runs
  // just before it starts.
  void startApplication(const std::function<void()>& beforeStart = {}) {
    app_ = std::make_unique<Application>(*bridge_, *prefs_, globals_,
                                         SystemInfo{QStringLiteral("pc"), 10, 0, QStringLiteral("1.0.0")},
                                         defaultServers(appSettings()), AppLocalizations::EnglishLocalizations, root_);
    bool shown = false;
    if (beforeStart) beforeStart();
    app_->start([&](QQuickWindow* w) {
      window_ = w;
      shown = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return shown; }, 10000));
    QVERIFY(window_);
    QVERIFY(QTest::qWaitForWindowExposed(window_));
  }

  // The platform's answers to a new server address (quit) and to addresses
  // for the browser are cut off, so that the test stays and opens nothing.
  void keepTheApplicationOpen() {
    QObject::disconnect(&app_->dialogs(), &DialogHost::quitRequested, app_.get(), nullptr);
    QObject::disconnect(&app_->pageDialogs(), &PageDialogs::openUrlRequested, app_.get(), nullptr);
  }

  // From the welcome page's buttons through the visitor account to the
  // desktop home; with `waitForListNotice`, until the home's first line-list
  // notice has come and gone.
  void signInAsVisitor(bool waitForListNotice = true) {
    QTRY_VERIFY_WITH_TIMEOUT(item("welcomeButtons"), 10000);
    QVERIFY(click(QStringLiteral("welcomeVisitorArea")));
    QTRY_COMPARE_WITH_TIMEOUT(router().location(), QStringLiteral("/desktop_home"), 30000);
    QVERIFY(account().profile());
    if (!waitForListNotice) return;
    QTRY_VERIFY_WITH_TIMEOUT(!overlay().kind().isEmpty(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(overlay().kind(), QString(), 10000);
  }

  // All of the above for a test that starts signed in as a visitor and
  // keeps the application open.
  void startSignedIn(bool waitForListNotice = true) {
    startBackend();
    if (QTest::currentTestFailed()) return;
    startApplication();
    if (QTest::currentTestFailed()) return;
    keepTheApplicationOpen();
    signInAsVisitor(waitForListNotice);
  }

  QString mainUrl() const { return backend_.instance(QStringLiteral("main")).url; }
  Router& router() { return app_->root().router(); }
  Overlay& overlay() { return app_->overlay(); }
  DialogHost& dialogs() { return app_->dialogs(); }
  AccountState& account() { return app_->root().accountState(); }
  PageDialogs& pageDialogs() { return app_->pageDialogs(); }

  // The first visible item of that name, on the pages or in a popup.
  QQuickItem* item(const QString& name) { return findVisibleItem(window_, name); }
  // A tap in the middle of the named item, once it is there (list delegates
  // appear a frame later) and laid out; false when none came.
  bool click(const QString& name) {
    (void)QTest::qWaitFor([&] { return item(name) != nullptr; }, 5000);
    // Items that just appeared are laid out on the next polish, and delegates
    // of a model that changed go later; let both happen before aiming.
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return clickItem(window_, item(name));
  }
  // A tap near an item's top-left corner, clear of whatever it centres.
  bool clickCorner(const QString& name) {
    QQuickItem* it = item(name);
    if (!it) return false;
    QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, it->mapToScene(QPointF(4, 4)).toPoint());
    return true;
  }
  // The `text` property as it stands; "<missing NAME>" without such an item.
  QString rawText(const QString& name) {
    QQuickItem* it = item(name);
    return it ? it->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
  }
  // The text as shown: styled labels lose their markup; "<none>" without such an item.
  QString textOf(const QString& name) {
    QQuickItem* it = item(name);
    if (!it) return QStringLiteral("<none>");
    QString text = it->property("text").toString();
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    text.remove(tags);
    return text.replace(QLatin1String("&lt;"), QLatin1String("<"))
        .replace(QLatin1String("&gt;"), QLatin1String(">"))
        .replace(QLatin1String("&amp;"), QLatin1String("&"));
  }
  // The named label shows `literal` as it stands: that very text, in plain
  // text, laid out as wide as its characters (markup would draw less of it),
  // or as wide as the label where it had to wrap or cut the text.
  void expectDrawnAsPlainText(const QString& name, const QString& literal) {
    QQuickItem* it = item(name);
    QVERIFY2(it, qPrintable(name));
    QCOMPARE(it->property("text").toString(), literal);
    QCOMPARE(it->property("textFormat").toInt(), 0);  // Text.PlainText
    const bool fitted = it->property("lineCount").toInt() > 1 || it->property("truncated").toBool();
    const qreal whole = fitted ? it->width() : QFontMetricsF(it->property("font").value<QFont>()).horizontalAdvance(literal);
    const qreal drawn = it->property("contentWidth").toReal();
    QVERIFY2(drawn >= 0.9 * whole, qPrintable(QStringLiteral("%1: %2 of %3 drawn").arg(name).arg(drawn).arg(whole)));
  }
  // Clicks go to the focused field: key by key, as typed.
  void typeInto(const QString& name, const QString& text) {
    QQuickItem* field = item(name);
    QVERIFY2(field, qPrintable(name));
    field->forceActiveFocus();
    for (QChar c : text) QTest::keyClick(window_, c.toLatin1());
  }
  // The frame of the page on top of the stack.
  QQuickItem* topFrame() {
    QQuickItem* page = item(QStringLiteral("page_") + router().stack().last().toVariant().value("page").toString());
    return page ? page->findChild<QQuickItem*>(QStringLiteral("pageFrame")) : nullptr;
  }
  template <class Model>
  Model* pageModel(const QString& page) {
    QQuickItem* p = item(page);
    return p ? p->findChild<Model*>() : nullptr;
  }

  // The requests to `path` seen since the last look (every path's log is forgotten).
  QJsonArray takeLog(const QString& path) {
    QJsonArray out;
    for (const QJsonValue& e : backend_.takeLog()) {
      if (e.toObject().value("path").toString() == path) out.append(e);
    }
    return out;
  }
  // Requests to `path` seen from now until `count` have come, and no more
  // (the log is taken as it is read, so it is counted, not compared).
  void waitForRequests(const QString& path, int count) {
    int seen = 0;
    QTRY_VERIFY_WITH_TIMEOUT((seen += takeLog(path).size()) >= count, 20000);
    QCOMPARE(seen, count);
  }

  // The signed-in profile as uid 7 with this role, e-mail and agent flag.
  void setProfile(std::int64_t role, const QString& email, bool agent = false) {
    UserProfile p = account().profile().value_or(UserProfile{});
    p.uid = 7;
    p.role = role;
    p.email = email;
    p.agent = agent;
    p.user_name = QStringLiteral("user-7");
    p.nick_name = QStringLiteral("Tester");
    p.flow = 1536000;
    p.pflow = 2048;
    p.time = 30;
    account().setUserProfile(p);
    emit account().changed();
  }

  void resize(int width) {
    window_->resize(width, 720);
    // The scene follows the window a little later.
    QTRY_COMPARE(window_->contentItem()->width(), qreal(width));
  }

  // The window as drawn now, kept in the build folder for a look by eye.
  void saveShot(const QString& name) {
    const QString out = QStringLiteral(ZELMIO_SCREENSHOT_DIR);
    QVERIFY(QDir().mkpath(out));
    QTest::qWait(300);  // drawn signs paint on a later frame
    const QImage image = window_->grabWindow();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(QDir(out).filePath(name + QStringLiteral(".png")), "PNG"));
  }

  // `f` once in Chinese and once in English, with the suffix "-zh" or "-en";
  // English again afterwards.
  template <class F>
  void inBothLanguages(F&& f) {
    for (auto [language, code] : {std::pair{AppLocalizations::ChineseLocalizations, "zh"},
                                  std::pair{AppLocalizations::EnglishLocalizations, "en"}}) {
      app_->language().setActive(language);
      f(QStringLiteral("-") + QLatin1String(code));
    }
    app_->language().setActive(AppLocalizations::EnglishLocalizations);
  }
};

}  // namespace zelmio::app::testing
