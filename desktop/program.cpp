// The window program: start-up in its fixed order, the log pump into the pane, signals to Exit.
#include "desktop/program.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>

#include "desktop/display_scale.hpp"
#include "desktop/log_pump.hpp"
#include "desktop/log_queue.hpp"
#include "desktop/main_window.hpp"
#include "desktop/server_control.hpp"
#include "desktop/settings.hpp"
#include "desktop/std_capture.hpp"

namespace brimlet {
namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

std::string programPath(const char* argv0) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) return self.string();
  return argv0 ? argv0 : "";
}

void applyHostOverrides(ServerControl& control) {
  if (const char* host = std::getenv("BRIMLET_HOST_V4"); host && *host) control.hostV4 = host;
  if (const char* host = std::getenv("BRIMLET_HOST_V6"); host && *host) control.hostV6 = host;
}

void prepareQtScaling() { setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 0); }

int runWindow(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  prepareQtScaling();
  LogQueue logMsg;
  // First of all, so that every later text (Qt's warnings included) reaches the pane.
  const char* tee = std::getenv("BRIMLET_LOG_TEE");
  myStdout capture(logMsg, tee && *tee && std::string(tee) != "0");

  // Before Qt can say anything, so a settings read failure is the pane's first text.
  Settings settings(programPath(argv[0]));
  for (const std::string& message : settings.load()) writeStdout(message + "\n");

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QTranslator qtStrings;
  if (qtStrings.load(QLocale(QLocale::Chinese, QLocale::China), "qtbase", "_",
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QApplication::installTranslator(&qtStrings);
  }
  ScaleFactor = readScaleFactor();

  ServerControl control(settings);
  applyHostOverrides(control);
  MainWindow window(settings, control);

  LogPump pump(logMsg, [&window](std::string text, bool clearFirst) {
    QMetaObject::invokeMethod(
        &window,
        [&window, text = QString::fromStdString(text), clearFirst] {
          window.appendLog(text, clearFirst);
        },
        Qt::QueuedConnection);
  });
  window.logPump = &pump;
  pump.start();

  // A session's end (SIGTERM) or Ctrl-C saves and stops like the tray's Exit.
  std::unique_ptr<QSocketNotifier> stopSignals;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
    stopSignals = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(stopSignals.get(), &QSocketNotifier::activated, &window, [&window] {
      char byte;
      [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
      window.handleExit();
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }

  window.launch();
  const int status = QApplication::exec();
  pump.stop();
  return status;
}

}  // namespace brimlet
