// Brimlet: the window program, or with --headless the same settings served from a terminal.
#include <cstring>
#include <iostream>

#include "desktop/program.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--headless") == 0) {
    return brimlet::runHeadless(argv[0]);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "--headless") == 0) {
      std::cout << "usage: brimlet [--headless]\n"
                   "  without arguments: the window (needs a display)\n"
                   "  --headless: serve with the saved settings until Ctrl-C\n";
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  return brimlet::runWindow(argc, argv);
}
