#pragma once
// The one table of every user-visible text pair. Screens look a text up by its
// id; the language test picks the Chinese or the English text.

#include <span>

#include <QString>
#include <QVariantMap>

namespace zelmio::app {

struct TextPair {
  const char* id;
  const char* zh;
  const char* en;
};

std::span<const TextPair> textTable();

// The text of `id` in the chosen language; an unknown id yields the id itself
// (and an error line in the log), so a missing entry shows up on screen.
QString appText(const char* id, bool chinese);

// Every id mapped to its text in the chosen language, for the QML layer.
QVariantMap textMap(bool chinese);

}  // namespace zelmio::app
