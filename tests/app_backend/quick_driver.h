#pragma once
// Finds and works the controls of the application's window by object name,
// as a user would: visible items only, clicks at their centre, typed keys.

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace zelmio::app::testing {

// The first visible item named `name` under `item`, depth first.
inline QQuickItem* findVisibleItem(QQuickItem* item, const QString& name) {
  if (!item || !item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findVisibleItem(child, name)) return found;
  }
  return nullptr;
}

// Searches the window's content and its popups (drawers and dialogs live in
// the window's overlay, which belongs to the content item's parent).
inline QQuickItem* findVisibleItem(QQuickWindow* window, const QString& name) {
  if (QQuickItem* found = findVisibleItem(window->contentItem(), name)) return found;
  return findVisibleItem(window->contentItem()->parentItem(), name);
}

inline bool clickItem(QQuickWindow* window, QQuickItem* it) {
  if (!it) return false;
  const QPointF c = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, c.toPoint());
  return true;
}

}  // namespace zelmio::app::testing
