// Reads the display scale through Qt, which already knows the platform's setting.
#include "desktop/display_scale.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>

#include <QGuiApplication>
#include <QScreen>

#include "desktop/setting_vars.hpp"

namespace brimlet {
namespace {

std::optional<int> scaleFromEnvironment() {
  const char* text = std::getenv("BRIMLET_SCALE_PERCENT");
  if (!text) return std::nullopt;
  // A value that parseDecimalInteger rejects, or one outside 25 to 1000, is ignored and the screen
  // is used instead.
  const auto percent = parseDecimalInteger(text);
  if (!percent || *percent < 25 || *percent > 1000) return std::nullopt;
  return static_cast<int>(*percent);
}

}  // namespace

int readScaleFactor() {
  if (const auto percent = scaleFromEnvironment()) {
    return *percent;
  }
  // Without a QGuiApplication (for example, only a QCoreApplication) there is no screen to ask, so
  // the scale is 100.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    return 100;
  }
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    return 100;
  }
  // Device pixel ratio 1.0 at 144 logical DPI gives 150; ratio 2.0 at 96 DPI gives 200.
  return static_cast<int>(
      std::lround(screen->devicePixelRatio() * screen->logicalDotsPerInch() / 96.0 * 100.0));
}

}  // namespace brimlet
