// The desktop program's tests run inside one QApplication on the offscreen platform, with Qt's
// scaling set up as the program sets it.
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <gtest/gtest.h>

#include "desktop/program.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private runtime directory keeps Qt from complaining about, or using, a shared one.
  std::string runtime =
      (std::filesystem::temp_directory_path() / "brimlet-runtime-XXXXXX").string();
  if (mkdtemp(runtime.data())) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  unsetenv("BRIMLET_SCALE_PERCENT");
  unsetenv("QT_SCALE_FACTOR");
  brimlet::prepareQtScaling();
  int result;
  {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    result = RUN_ALL_TESTS();
  }
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
  return result;
}
