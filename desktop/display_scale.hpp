// The primary display's scale, which the window's fixed layout is multiplied by.
#pragma once

namespace brimlet {

// In percent (100 at normal size, 150 at one and a half); set once at start-up from
// readScaleFactor().
inline int ScaleFactor = 100;

// n × percent / 100 with the fraction cut toward zero: 25 at 150 is 37.
constexpr int scale(int n, int percent) {
  return static_cast<int>(static_cast<long long>(n) * percent / 100);
}
inline int scale(int n) { return scale(n, ScaleFactor); }

// BRIMLET_SCALE_PERCENT (a whole number, 25 to 1000) when set; otherwise the primary screen's
// device pixel ratio times its logical DPI over 96. Needs a QGuiApplication for the screen;
// 100 without one.
int readScaleFactor();

}  // namespace brimlet
