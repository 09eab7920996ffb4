#pragma once
// Finding, tapping and photographing the items of an offscreen application
// window by their object names, for the tests that drive whole screens.

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace zelmio::app::testing {

// The first visible item of that name, depth first.
inline QQuickItem* findVisibleItem(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name && item->isVisible()) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findVisibleItem(child, name)) return found;
  }
  return nullptr;
}

// A tap in the middle of the named item; false when there is none.
inline bool clickItem(QQuickWindow* window, const QString& name) {
  // Items that just appeared are laid out on the next polish, and delegates
  // of a model that changed go later; let both happen before aiming.
  QTest::qWait(50);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QQuickItem* it = findVisibleItem(window->contentItem(), name);
  if (!it) return false;
  const QPointF c = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, c.toPoint());
  return true;
}

// The window as drawn now, as `dir`/`name`.png; false when it could not be kept.
inline bool saveWindowShot(QQuickWindow* window, const QString& dir, const QString& name) {
  if (!QDir().mkpath(dir)) return false;
  QTest::qWait(300);  // drawn signs paint on a later frame
  const QImage image = window->grabWindow();
  return !image.isNull() && image.save(QDir(dir).filePath(name + QStringLiteral(".png")), "PNG");
}

}  // namespace zelmio::app::testing
