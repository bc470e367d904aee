// Qt-backed platform layers, on whatever platform QT_QPA_PLATFORM names (offscreen in CTest).
#include <cstdlib>
#include <filesystem>

#include <QClipboard>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include "desktop/clipboard.hpp"
#include "desktop/display_scale.hpp"

namespace brimlet {
namespace {

TEST(DisplayScale, CutsTheFraction) {
  struct Case {
    int n, percent, want;
  };
  constexpr Case cases[] = {{25, 150, 37},   {10, 125, 12},   {25, 125, 31},
                            {600, 150, 900}, {500, 150, 750}, {60, 150, 90},
                            {10, 150, 15},   {7, 100, 7},     {99, 175, 173}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " at " << c.percent);
    EXPECT_EQ(scale(c.n, c.percent), c.want);
  }
  // The one-argument scale reads the global ScaleFactor, so the global is set to 150 here and put
  // back afterwards so other tests keep the original value.
  const int saved = ScaleFactor;
  ScaleFactor = 150;
  EXPECT_EQ(scale(25), 37);
  ScaleFactor = saved;
}

// CTest runs this once per QT_SCALE_FACTOR with the percentage it should give.
TEST(DisplayScale, ReadsPrimaryScreen) {
  const char* expected = std::getenv("BRIMLET_EXPECTED_SCALE");
  EXPECT_EQ(readScaleFactor(), expected ? std::atoi(expected) : 100);
}

TEST(DisplayScale, EnvironmentOverridesTheScreen) {
  // This is read before the override is set, so it is the screen's own value that each refused
  // entry must fall back to.
  const int fromScreen = readScaleFactor();
  setenv("BRIMLET_SCALE_PERCENT", "175", 1);
  EXPECT_EQ(readScaleFactor(), 175);
  // Non-numeric, zero, negative, too-large and empty overrides are all ignored rather than
  // clamped.
  for (const char* ignored : {"abc", "0", "-150", "5000", ""}) {
    SCOPED_TRACE(ignored);
    setenv("BRIMLET_SCALE_PERCENT", ignored, 1);
    EXPECT_EQ(readScaleFactor(), fromScreen);
  }
  unsetenv("BRIMLET_SCALE_PERCENT");
}

TEST(Clipboard, HoldsUnicodeText) {
  // A non-ASCII zone name and a character outside the Basic Multilingual Plane check that text
  // survives the trip through Qt's clipboard and back to UTF-8.
  for (const char* text :
       {"ftp://192.168.1.10:2121", "ftp://[fe80::1%网卡]", "ftp://[240e::1]:21😀"}) {
    SCOPED_TRACE(text);
    set_clipboard(text);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), text);
  }
}

}  // namespace
}  // namespace brimlet

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private runtime directory keeps Qt from complaining about, or using, a shared one.
  std::string runtime =
      (std::filesystem::temp_directory_path() / "brimlet-runtime-XXXXXX").string();
  if (mkdtemp(runtime.data())) {
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  // Clearing any inherited override keeps ReadsPrimaryScreen comparing against the screen itself.
  unsetenv("BRIMLET_SCALE_PERCENT");
  setenv("QT_QPA_PLATFORM",
         std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
  // The application is built only after the environment is set, since Qt reads QT_QPA_PLATFORM
  // here, and after InitGoogleTest has already taken its own flags out of argv.
  QGuiApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
  return result;
}
