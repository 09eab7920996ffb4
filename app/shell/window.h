#pragma once
// Shapes the main window: normal title bar, 960 x 720 centred on the display
// under the pointer, at least 460 x 640, transparent background, then shown
// active with the keyboard focus.

class QWindow;

namespace zelmio::app {

inline constexpr int kWindowWidth = 960;
inline constexpr int kWindowHeight = 720;
inline constexpr int kMinWindowWidth = 460;
inline constexpr int kMinWindowHeight = 640;

void setupWindow(QWindow& window);

}  // namespace zelmio::app
