// What both ways of running Brimlet share: the program's path, the listening hosts and the two
// entry points.
#pragma once

#include <string>

namespace brimlet {

class ServerControl;

// The running program's own file (so a program started through PATH finds its directory), else
// `argv0`.
std::string programPath(const char* argv0);

// BRIMLET_HOST_V4 / BRIMLET_HOST_V6 narrow the listening addresses (tests use loopback).
void applyHostOverrides(ServerControl& control);

// Qt's own high-DPI scaling off: the window applies the display scale itself, in device
// pixels, so that its fixed layout cuts fractions the same way everywhere. Before QApplication.
void prepareQtScaling();

// The window with its tray icon, log pane and log pump; returns the exit status.
int runWindow(int argc, char** argv);

// Start without a window, messages on the terminal, until SIGINT or SIGTERM (then Stop,
// status 0); status 1 when Start is refused or no server is left running.
int runHeadless(const char* argv0);

}  // namespace brimlet
