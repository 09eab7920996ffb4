// The application as it starts: the window's geometry, the first location,
// the two languages on screen, and the screenshot harness.

#include <QCoreApplication>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "app/bridge/fake_bridge.h"
#include "app/core/local/test_support.h"
#include "app/core/ui/texts.h"
#include "app/shell/application.h"
#include "app/shell/screenshot.h"
#include "app/shell/window.h"

using namespace zelmio::app;

namespace {

QQuickItem* findItem(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name && item->isVisible()) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

// How many different colours a picture holds, up to a small bound.
int colourCount(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height() && seen.size() < 16; y += 3) {
    for (int x = 0; x < image.width() && seen.size() < 16; x += 3) seen.insert(image.pixel(x, y));
  }
  return static_cast<int>(seen.size());
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  std::unique_ptr<FakeBridge> bridge_;
  std::unique_ptr<Preferences> prefs_;
  AppGlobals globals_;
  std::unique_ptr<Application> app_;
  QQuickWindow* window_ = nullptr;

 private slots:
  void initTestCase() {
    testing::installGeneratedPayloadKey();
    bridge_ = std::make_unique<FakeBridge>();
    bridge_->answer(NativeBridge::kDid, QStringLiteral("dev-9"));
    bridge_->answer(NativeBridge::kEcheck, QStringLiteral("1"));
    bridge_->answer(NativeBridge::kExtra, QStringLiteral("eth0"));
    prefs_ = std::make_unique<Preferences>(dir_.path());
    app_ = std::make_unique<Application>(*bridge_, *prefs_, globals_,
                                         SystemInfo{QStringLiteral("pc"), 10, 0, QStringLiteral("1.0.0")},
                                         defaultServers(appSettings()), AppLocalizations::ChineseLocalizations,
                                         dir_.filePath(QStringLiteral("Documents")));
    bool shown = false;
    app_->start([&](QQuickWindow* w) {
      window_ = w;
      shown = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return shown; }, 5000));
    QVERIFY(window_);
    QVERIFY(QTest::qWaitForWindowExposed(window_));
  }

  void cleanupTestCase() { app_.reset(); }

  void windowGeometry() {
    QCOMPARE(window_->size(), QSize(kWindowWidth, kWindowHeight));
    QCOMPARE(window_->minimumSize(), QSize(kMinWindowWidth, kMinWindowHeight));
    QCOMPARE(QGuiApplication::screens().size(), 2);
    QScreen* screen = QGuiApplication::screens().at(1);
    QCOMPARE(window_->screen(), screen);
    const QRect area = screen->availableGeometry();
    QCOMPARE(window_->position(), QPoint(area.x() + (area.width() - kWindowWidth) / 2,
                                         area.y() + (area.height() - kWindowHeight) / 2));
    QVERIFY(window_->isVisible());
    QCOMPARE(window_->windowStates(), Qt::WindowNoState);
    QCOMPARE(window_->flags() & Qt::WindowType_Mask, Qt::Window);  // a taskbar window, not a tool
    QCOMPARE(window_->color().alpha(), 0);
    QCOMPARE(window_->title(), QStringLiteral("ZelMio"));
  }

  void startsOnSplash() {
    QCOMPARE(app_->root().router().location(), QStringLiteral("/splash"));
    QVERIFY(findItem(window_->contentItem(), QStringLiteral("page_WelcomePage")));
    QCOMPARE(globals_.device.did, QStringLiteral("dev-9"));
    QCOMPARE(globals_.device.host, QStringLiteral("pc|1"));
    QCOMPARE(prefs_->readDeviceUuid().value_or(""), QStringLiteral("dev-9"));
  }

  void notFoundTextInBothLanguages() {
    app_->root().router().go(QStringLiteral("/zelmio?type=none"));
    app_->language().setActive(AppLocalizations::ChineseLocalizations);
    QQuickItem* label = findItem(window_->contentItem(), QStringLiteral("notFoundText"));
    QVERIFY(label);
    QCOMPARE(label->property("text").toString(), QStringLiteral("内部异常"));
    app_->language().setActive(AppLocalizations::EnglishLocalizations);
    QCOMPARE(label->property("text").toString(), QStringLiteral("Inner Error"));
  }

  void pushAndPopKeepPages() {
    Router& router = app_->root().router();
    router.go(QStringLiteral("/desktop_home"));
    router.push(QStringLiteral("/settings"));
    QVERIFY(findItem(window_->contentItem(), QStringLiteral("page_SettingsPage")));
    router.pop();
    QVERIFY(findItem(window_->contentItem(), QStringLiteral("page_DesktopHomePage")));
    router.push(QStringLiteral("/no_such_page"));
    QQuickItem* error = findItem(window_->contentItem(), QStringLiteral("routerErrorText"));
    QVERIFY(error);
    QVERIFY(error->property("text").toString().contains(QLatin1String("/no_such_page")));
  }

  // The harness on the first location: both languages drawn, and they differ.
  void screenshots() {
    QTemporaryDir out;
    auto files = saveScreenshots(*app_, QStringLiteral("/splash"), out.path());
    QVERIFY2(files.has_value(), files ? "" : qPrintable(files.error()));
    QCOMPARE(files->size(), 2);
    QVERIFY(files->at(0).endsWith(QLatin1String("splash-zh.png")));
    QVERIFY(files->at(1).endsWith(QLatin1String("splash-en.png")));
    const QImage zh(files->at(0));
    const QImage en(files->at(1));
    QVERIFY(!zh.isNull() && !en.isNull());
    QCOMPARE(zh.size(), QSize(kWindowWidth, kWindowHeight) * window_->devicePixelRatio());
    QVERIFY(colourCount(zh) > 2);
    QVERIFY(colourCount(en) > 2);
    QVERIFY(zh != en);
  }

  // Chinese text is drawn with real glyphs, not the boxes of a missing font.
  // Code points of the supplementary private use area are in no font, so any
  // run of them draws as a row of identical boxes; the same count of Han
  // characters must look different from that row, and two different Han
  // strings must look different from each other (a row of boxes would not).
  void chineseGlyphsRendered() {
    app_->language().setActive(AppLocalizations::ChineseLocalizations);
    // A detail location without its work order: the not-found page, whose
    // one text needs no backend.
    app_->root().router().go(QStringLiteral("/work_order_desc"));
    QQuickItem* caption = findItem(window_->contentItem(), QStringLiteral("notFoundText"));
    QVERIFY(caption);
    const QString chinese = caption->property("text").toString();
    QCOMPARE(chinese, appText("inner_error", true));
    const qsizetype count = chinese.size();  // Han characters: one UTF-16 unit each
    QVERIFY(count >= 4);

    auto privateUse = [count](char32_t first) {
      QString s;
      for (qsizetype i = 0; i < count; ++i) {
        const char32_t c = first + char32_t(i);
        s += QString::fromUcs4(&c, 1);
      }
      return s;
    };
    auto render = [&](const QString& text) {
      caption->setProperty("text", text);
      QCoreApplication::processEvents();
      return window_->grabWindow();
    };
    // Let the page's entrance transition end before taking the baseline.
    QTest::qWait(600);
    const QImage asShown = window_->grabWindow();
    const QImage boxes = render(privateUse(0xF0000));
    const QImage otherBoxes = render(privateUse(0xF0100));
    QString otherHan = QStringLiteral("网络连接正在重试请稍候");
    otherHan.truncate(count);
    const QImage other = render(otherHan);
    const QImage again = render(chinese);

    QVERIFY(!asShown.isNull());
    QCOMPARE(again, asShown);     // the drawing depends on the text alone
    QCOMPARE(otherBoxes, boxes);  // the baseline really is a row of boxes
    QVERIFY2(asShown != boxes, "Chinese text is drawn as boxes");
    QVERIFY2(other != asShown, "different Chinese texts look alike");
    QVERIFY(other != boxes);
  }
};

// Two offscreen displays side by side; the pointer rests on the second, so
// the window must open centred there rather than on the primary one.
int main(int argc, char** argv) {
  QTemporaryDir config;
  const QString file = config.filePath(QStringLiteral("screens.json"));
  QFile f(file);
  if (!f.open(QIODevice::WriteOnly)) return 2;
  f.write(R"({"windowFrameMargins": false, "screens": [
      {"name": "one", "x": 0, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96},
      {"name": "two", "x": 1280, "y": 0, "width": 2560, "height": 1440, "logicalDpi": 96}]})");
  f.close();
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + file.toUtf8());
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  QCursor::setPos(QPoint(2000, 700));
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "window_test.moc"
