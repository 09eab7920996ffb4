/*
 * Applies flags, size, display, position and colour before making the window visible, so that it
 * first appears already in place.
 */
#include "app/shell/window.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

namespace zelmio::app {

void setupWindow(QWindow& window) {
  window.setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                  Qt::WindowCloseButtonHint);
  window.setWindowStates(Qt::WindowNoState);
  window.resize(kWindowWidth, kWindowHeight);
  // screenAt() returns null when the pointer lies on no display.
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    const QRect area = screen->availableGeometry();
    window.setScreen(screen);
    // The area's origin is added because displays share one coordinate space: an area starting at
    // x 1280 and 2560 wide gives 1280 + (2560 - 960) / 2 = 2080.
    window.setPosition(area.x() + (area.width() - kWindowWidth) / 2,
                       area.y() + (area.height() - kWindowHeight) / 2);
  }
  window.setMinimumSize(QSize(kMinWindowWidth, kMinWindowHeight));
  if (auto* quick = qobject_cast<QQuickWindow*>(&window)) quick->setColor(Qt::transparent);
  window.setWindowStates(Qt::WindowNoState);
  window.show();
  window.requestActivate();
}

}  // namespace zelmio::app
