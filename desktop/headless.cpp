// brimlet --headless: the saved settings served from a terminal.
#include <signal.h>

#include <ctime>

#include "desktop/program.hpp"
#include "desktop/server_control.hpp"
#include "desktop/settings.hpp"
#include "desktop/std_capture.hpp"

namespace brimlet {

int runHeadless(const char* argv0) {
  // Blocked before any thread starts, so every thread inherits the mask and only the wait below
  // receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Settings settings(programPath(argv0));
  for (const std::string& message : settings.load()) writeStdout(message + "\n");
  ServerControl control(settings);
  applyHostOverrides(control);
  control.addressesChanged = [](const TipsAndLinks& info) { writeStdout(info.tips + "\n"); };

  SettingVars vars = SettingVars::fromSettings(settings);
  if (!control.startServer(vars)) return 1;
  for (;;) {
    const timespec wait{0, 200'000'000};
    const int signal = sigtimedwait(&stopSignals, nullptr, &wait);
    if (signal == SIGINT || signal == SIGTERM) break;
    if (!control.isAnyServerAlive()) {
      writeStderr("no server is running\n");
      control.closeServer();
      return 1;
    }
  }
  control.closeServer();
  return 0;
}

}  // namespace brimlet
