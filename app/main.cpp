// Zelmio: the desktop application. `--screenshot LOCATION --out DIR` saves
// what that location shows in Chinese and in English, then quits.

#include <cstdio>
#include <cstring>
#include <memory>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>

#include "app/bridge/detached_bridge.h"
#include "app/bridge/pipe_bridge.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/util/app_log.h"
#include "app/shell/application.h"
#include "app/shell/screenshot.h"

using namespace zelmio::app;

// A windowed session and a screenshot run share this start-up and differ in the graphics set-up,
// the bridge and what follows once the window is shown. The bridge and the preferences are
// declared before the Application that receives them by reference, so they are destroyed after it.
int main(int argc, char** argv) {
  bool screenshot = false;
  // The raw arguments are scanned because the platform plugin and the graphics API have to be
  // chosen before QGuiApplication is constructed, while the parser runs only after that.
  for (int i = 1; i < argc; ++i) screenshot = screenshot || std::strcmp(argv[i], "--screenshot") == 0;
  if (screenshot) {
    // Pictures are taken without a display, drawn by the software renderer.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }

  QGuiApplication qtApp(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Zelmio"));
  QGuiApplication::setOrganizationName(QStringLiteral("Zelmio"));
  QGuiApplication::setApplicationVersion(QStringLiteral(ZELMIO_APP_VERSION));

  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption shotOption(QStringLiteral("screenshot"),
                                      QStringLiteral("Save PNGs of LOCATION in Chinese and English, then quit."),
                                      QStringLiteral("LOCATION"));
  const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder for the PNGs."),
                                     QStringLiteral("DIR"), QStringLiteral("."));
  parser.addOption(shotOption);
  parser.addOption(outOption);
  // process() ends the program itself for --help, --version and unknown options, so nothing below
  // runs in those cases.
  parser.process(qtApp);

  // A failure to load is logged and does not stop the start; the code below reads through
  // appSettings() either way.
  auto settings = AppSettings::fromEnvironment();
  if (settings) {
    installAppSettings(*settings);
  } else {
    logError(QStringLiteral("settings not loaded"), settings.error());
  }
  // Asked for here so that a missing key shows up in the log at start. The cipher is not kept, and
  // the start goes on without it.
  if (auto cipher = payloadCipher(); !cipher) logError(QStringLiteral("no payload key"), cipher.error());

  // Pictures never start a service; a session drives it over its pipe.
  std::unique_ptr<NativeBridge> bridgeOwner;
  if (parser.isSet(shotOption)) {
    bridgeOwner = std::make_unique<DetachedBridge>();
  } else {
    const AppSettings& s = appSettings();
    bridgeOwner = std::make_unique<PipeBridge>(PipeBridgeOptions::fromSettings(
        s.text(QString::fromLatin1(kServiceProgramSetting)), s.text(QString::fromLatin1(kServiceSettingsSetting)),
        s.text(QString::fromLatin1(kServiceOutputSetting))));
  }
  NativeBridge& bridge = *bridgeOwner;
  Preferences prefs(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
  Application app(bridge, prefs, appGlobals(), currentSystemInfo(), defaultServers(appSettings()),
                  Language::fromSystem());

  int exitCode = 0;
  // The callback refers to locals of main, which stay alive because main does not return before
  // exec() does.
  app.start([&](QQuickWindow* window) {
    if (!window) {
      QCoreApplication::exit(1);
      return;
    }
    if (!parser.isSet(shotOption)) return;
    auto files = saveScreenshots(app, parser.value(shotOption), parser.value(outOption));
    // The paths go to standard output, one per line, and a failure goes to standard error with
    // exit code 1, so a calling script can tell the two apart.
    if (files) {
      for (const QString& f : *files) std::printf("%s\n", f.toUtf8().constData());
    } else {
      std::fprintf(stderr, "screenshot failed: %s\n", files.error().toUtf8().constData());
      exitCode = 1;
    }
    // exit() has no effect while no event loop is running, so a direct call would be lost if this
    // callback ran before exec(). The zero timer fires once the loop is turning.
    QTimer::singleShot(0, [&] { QCoreApplication::exit(exitCode); });
  });
  return qtApp.exec();
}
