// zelmio-session: the application, driven by a script instead of a hand. It
// builds the same application as Zelmio (window, pages, holders, the pipe
// bridge to zelmio_service; the settings file named by ZELMIO_SETTINGS) and
// reads commands from standard input, one a line; it ends at "quit" or at
// the end of its input. Runs without a screen (QT_QPA_PLATFORM=offscreen).
//
//   signin [SECONDS]            visitor sign-in on the welcome page (or the stored token's)
//   connect system|tun LINK [SECONDS]   starts a line as the connect page does
//   ui-connect [SECONDS]        the home's quick connect, then the connect page starts the line
//   ui-disconnect [SECONDS]     the connect page's button
//   policy CODE                 the proxy mode for the running engine
//   ping LINK                   a latency test of one line
//   wait-flow SECONDS           until a traffic report shows bytes
//   wait-status NAME SECONDS    until the connection shows NAME (Idle, Connected, ...)
//   disconnect [SECONDS]        stops the line as the connect page does
//   status                      the connection as the application shows it
//   shot LOCATION DIR           pictures of a location in both languages
//   quit
//
// Every command ends with one line "= ok ..." or "= fail ..."; events of
// the bridge are printed as they arrive ("event ...", "bridge-error ...").

#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include "app/bridge/pipe_bridge.h"
#include "app/core/local/payload_cipher.h"
#include "app/core/state/connection_controller.h"
#include "app/core/util/app_log.h"
#include "app/core/util/records.h"
#include "app/shell/application.h"
#include "app/shell/screenshot.h"

using namespace zelmio::app;

namespace {

void say(const QString& line) {
  std::fprintf(stdout, "%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

QQuickItem* findVisible(QQuickItem* item, const QString& name) {
  if (!item || !item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findVisible(child, name)) return found;
  }
  return nullptr;
}

// Waits on the event loop until `done` holds or the time is up.
bool waitFor(const std::function<bool()>& done, int seconds) {
  QDeadlineTimer deadline(seconds * 1000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QTest::qWait(20);
  }
  return true;
}

class Inbox {
 public:
  void push(QString line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::optional<QString> take() {
    std::lock_guard lock(mu_);
    if (lines_.empty()) return std::nullopt;
    QString l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }

 private:
  std::mutex mu_;
  std::deque<QString> lines_;
};

int secondsArg(const QStringList& words, int index, int fallback) {
  bool ok = false;
  int v = words.value(index).toInt(&ok);
  return ok && v > 0 ? v : fallback;
}

class Session {
 public:
  Session(Application& app, NativeBridge& bridge) : app_(app), bridge_(bridge) {}

  bool signIn(int seconds) {
    Router& router = app_.root().router();
    QQuickWindow* w = app_.window();
    bool clicked = false;
    const bool left = waitFor(
        [&] {
          const QString loc = router.location();
          if (!loc.isEmpty() && loc != QLatin1String("/splash")) return true;
          if (!clicked && w) {
            if (QQuickItem* v = findVisible(w->contentItem(), QStringLiteral("welcomeVisitorArea"))) {
              const QPointF c = v->mapToScene(QPointF(v->width() / 2, v->height() / 2));
              QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, c.toPoint());
              clicked = true;
              say(QStringLiteral("  clicked the visitor link"));
            }
          }
          return false;
        },
        seconds);
    // The home frame is where the connection starts to follow the engine.
    app_.root().connectionController().resumeBridgeEvents();
    if (!left) return result(false, QStringLiteral("still at ") + router.location());
    return result(true, QStringLiteral("location ") + router.location());
  }

  bool connect(const QString& mode, const QString& link, int seconds) {
    ConnectionController& c = app_.root().connectionController();
    OutboundRecord line{1, QStringLiteral("s_1"), link, QStringLiteral("share"), QStringLiteral("demo"),
                        QStringLiteral("zz")};
    c.setCurrentLine(line);
    c.setQuotaCheck(true);
    c.markConnecting();
    const QString json = outboundToJson(line).text();
    std::optional<bool> answer;
    std::optional<QString> error;
    auto done = [&](BridgeResult<bool> r) {
      if (r) {
        answer = *r;
      } else {
        error = r.error().code + QStringLiteral(": ") + r.error().message;
      }
    };
    if (mode == QLatin1String("tun")) {
      bridge_.bridgeStartTun(json, done);
    } else {
      bridge_.bridgeStartSystem(json, done);
    }
    if (!waitFor([&] { return answer || error; }, seconds)) return result(false, QStringLiteral("no answer"));
    if (error) return result(false, *error);
    if (!*answer) return result(false, QStringLiteral("start refused"));
    say(QStringLiteral("  start handed over"));
    // A start the engine reports late still counts, as the page shows it.
    waitFor([&] { return c.status() == ZelmioStatus::Connected; }, seconds);
    return result(c.status() == ZelmioStatus::Connected, QStringLiteral("status ") + toText(c.status()));
  }

  // As a user does it: the home frame's quick connect opens the connect page,
  // which starts the line; on that page, its button.
  bool uiConnect(int seconds) {
    ConnectionController& c = app_.root().connectionController();
    // On the connect page already (after a disconnect), its button starts again.
    const bool onPage = findVisible(app_.window()->contentItem(), QStringLiteral("connectButtonArea")) != nullptr;
    if (!click(onPage ? QStringLiteral("connectButtonArea") : QStringLiteral("homeQuickConnect"), seconds)) {
      return result(false, QStringLiteral("no connect control"));
    }
    auto pageOpen = [&] {
      return findVisible(app_.window()->contentItem(), QStringLiteral("connectButtonArea")) != nullptr;
    };
    // A tap that meets something lying over the home (a notice, the guide
    // of a new user) opens nothing; a user taps again.
    if (!onPage && !waitFor(pageOpen, 3)) {
      say(QStringLiteral("  the tap did not open the connect page; once more"));
      if (!click(QStringLiteral("homeQuickConnect"), seconds)) return result(false, QStringLiteral("no quick connect"));
    }
    waitFor([&] { return c.status() == ZelmioStatus::Connected; }, seconds);
    return result(c.status() == ZelmioStatus::Connected, QStringLiteral("status ") + toText(c.status()));
  }

  // The connect page's button while connected.
  bool uiDisconnect(int seconds) {
    ConnectionController& c = app_.root().connectionController();
    if (!click(QStringLiteral("connectButtonArea"), seconds)) return result(false, QStringLiteral("no connect button"));
    waitFor([&] { return c.status() == ZelmioStatus::Idle; }, seconds);
    return result(c.status() == ZelmioStatus::Idle, QStringLiteral("status ") + toText(c.status()));
  }

  bool policy(int code) {
    std::optional<BridgeResult<bool>> r;
    bridge_.bridgeSetProxyPolicy(code, [&](BridgeResult<bool> a) { r = a; });
    if (!waitFor([&] { return r.has_value(); }, 10)) return result(false, QStringLiteral("no answer"));
    if (!*r) return result(false, r->error().message);
    return result(**r, QStringLiteral("proxy mode ") + QString::number(code));
  }

  bool ping(const QString& link) {
    OutboundRecord line{2, QStringLiteral("s_2"), link, QStringLiteral("share"), QStringLiteral("demo"),
                        QStringLiteral("zz")};
    std::optional<BridgeResult<void>> r;
    bridge_.bridgePing({outboundToJson(line).text()}, [&](BridgeResult<void> a) { r = a; });
    if (!waitFor([&] { return r.has_value(); }, 10)) return result(false, QStringLiteral("no answer"));
    return r->has_value() ? result(true, QStringLiteral("ping sent")) : result(false, r->error().message);
  }

  bool waitFlow(int seconds) {
    ConnectionController& c = app_.root().connectionController();
    const bool seen = waitFor([&] { return c.rxRate() > 0 || c.txRate() > 0; }, seconds);
    return result(seen, rates());
  }

  bool waitStatus(const QString& name, int seconds) {
    ConnectionController& c = app_.root().connectionController();
    auto shows = [&] {
      const QString t = toText(c.status());
      return t == name || t.endsWith(QLatin1Char('.') + name);
    };
    const bool seen = waitFor(shows, seconds);
    return result(seen, QStringLiteral("status ") + toText(c.status()));
  }

  bool disconnect(int seconds) {
    ConnectionController& c = app_.root().connectionController();
    c.disconnect();
    bool answered = false;
    bridge_.bridgeStop([&](BridgeResult<void>) { answered = true; });
    waitFor([&] { return answered && c.status() == ZelmioStatus::Idle; }, seconds);
    return result(c.status() == ZelmioStatus::Idle, QStringLiteral("status ") + toText(c.status()));
  }

  bool status() {
    ConnectionController& c = app_.root().connectionController();
    return result(true, QStringLiteral("status ") + toText(c.status()) + QStringLiteral(" ") + rates() +
                            QStringLiteral(" seconds ") + QString::number(c.secondsConnected()));
  }

  bool shot(const QString& location, const QString& dir) {
    auto files = saveScreenshots(app_, location, dir);
    if (!files) return result(false, files.error());
    return result(true, files->join(QLatin1Char(' ')));
  }

 private:
  bool click(const QString& name, int seconds) {
    QQuickWindow* w = app_.window();
    QQuickItem* item = nullptr;
    waitFor([&] { return (item = findVisible(w->contentItem(), name)) != nullptr; }, seconds);
    if (!item) return false;
    // A progress notice holds the page (the home's first line-list load
    // comes right after sign-in); a user waits for it to go before tapping.
    waitFor([&] { return app_.overlay().kind() != QLatin1String("progress"); }, seconds);
    item = findVisible(w->contentItem(), name);
    if (!item) return false;
    const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, c.toPoint());
    say(QStringLiteral("  clicked ") + name);
    return true;
  }
  QString rates() const {
    ConnectionController& c = app_.root().connectionController();
    return QStringLiteral("rx ") + QString::number(c.rxRate()) + QStringLiteral(" tx ") + QString::number(c.txRate());
  }
  static bool result(bool ok, const QString& text) {
    say((ok ? QStringLiteral("= ok ") : QStringLiteral("= fail ")) + text);
    return ok;
  }

  Application& app_;
  NativeBridge& bridge_;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication qtApp(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Zelmio"));
  QGuiApplication::setOrganizationName(QStringLiteral("Zelmio"));
  QGuiApplication::setApplicationVersion(QStringLiteral("1.0.0"));

  auto settings = AppSettings::fromEnvironment();
  if (!settings) {
    say(QStringLiteral("= fail settings: ") + settings.error());
    return 1;
  }
  installAppSettings(*settings);
  if (auto cipher = payloadCipher(); !cipher) {
    say(QStringLiteral("= fail no payload key"));
    return 1;
  }

  const AppSettings& s = appSettings();
  PipeBridge bridge(PipeBridgeOptions::fromSettings(s.text(QString::fromLatin1(kServiceProgramSetting)),
                                                    s.text(QString::fromLatin1(kServiceSettingsSetting)),
                                                    s.text(QString::fromLatin1(kServiceOutputSetting))));
  QObject::connect(&bridge, &NativeBridge::textEvent, [](const QString& t) { say(QStringLiteral("event ") + t); });
  QObject::connect(&bridge, &NativeBridge::eventError,
                   [](const QString& e) { say(QStringLiteral("bridge-error ") + e); });
  Preferences prefs(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
  Application app(bridge, prefs, appGlobals(), currentSystemInfo(), defaultServers(appSettings()),
                  Language::fromSystem());

  bool shown = false;
  app.start([&](QQuickWindow* w) {
    shown = true;
    if (!w) say(QStringLiteral("= fail the window could not be built"));
  });
  if (!waitFor([&] { return shown; }, 20) || !app.window()) return 1;
  say(QStringLiteral("= ok window shown"));

  // Lines of standard input wait here until the loop below takes them.
  auto inbox = std::make_shared<Inbox>();
  std::thread([inbox] {
    std::string line;
    while (std::getline(std::cin, line)) inbox->push(QString::fromStdString(line));
    inbox->push(QStringLiteral("quit"));
  }).detach();

  Session session(app, bridge);
  for (;;) {
    std::optional<QString> next;
    waitFor([&] { return (next = inbox->take()).has_value(); }, 24 * 3600);
    if (!next) break;
    const QString line = *next;
    const QStringList w = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (w.isEmpty()) continue;
    say(QStringLiteral("> ") + (w[0] == QLatin1String("connect") || w[0] == QLatin1String("ping")
                                    ? w.mid(0, 2).join(QLatin1Char(' ')) + QStringLiteral(" <line>")
                                    : line));
    const QString cmd = w[0];
    if (cmd == QLatin1String("quit")) break;
    if (cmd == QLatin1String("signin")) {
      session.signIn(secondsArg(w, 1, 30));
    } else if (cmd == QLatin1String("connect") && w.size() >= 3) {
      session.connect(w[1], w[2], secondsArg(w, 3, 10));
    } else if (cmd == QLatin1String("ui-connect")) {
      session.uiConnect(secondsArg(w, 1, 10));
    } else if (cmd == QLatin1String("ui-disconnect")) {
      session.uiDisconnect(secondsArg(w, 1, 10));
    } else if (cmd == QLatin1String("policy") && w.size() >= 2) {
      session.policy(w[1].toInt());
    } else if (cmd == QLatin1String("ping") && w.size() >= 2) {
      session.ping(w[1]);
    } else if (cmd == QLatin1String("wait-flow")) {
      session.waitFlow(secondsArg(w, 1, 30));
    } else if (cmd == QLatin1String("wait-status") && w.size() >= 2) {
      session.waitStatus(w[1], secondsArg(w, 2, 10));
    } else if (cmd == QLatin1String("disconnect")) {
      session.disconnect(secondsArg(w, 1, 10));
    } else if (cmd == QLatin1String("status")) {
      session.status();
    } else if (cmd == QLatin1String("shot") && w.size() >= 3) {
      session.shot(w[1], w[2]);
    } else {
      say(QStringLiteral("= fail unknown command"));
    }
  }
  say(QStringLiteral("= ok bye"));
  // The reader thread may still sit in a read of standard input.
  std::fflush(stdout);
  std::_Exit(0);
}
