// The fixed-size main window, its copy menu and the tray icon with its Show/Exit menu.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QIcon>
#include <QString>
#include <QWidget>

#include "desktop/address_list.hpp"
#include "desktop/server_control.hpp"
#include "desktop/settings.hpp"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSystemTrayIcon;

namespace brimlet {

class LogPump;

inline constexpr const char* windowsTitle = "Brimlet v1.12 By TAVIK77";

// The icon decoded from iconStr; null when it cannot be decoded.
QIcon appIcon();

// What "关于/更新" opens: the page set at build time, else the README beside the program, else
// the README of the source tree it was built from.
QString projectPage(const std::string& appDirectory);

// Widgets are touched on the window's thread only; appendLog() is reached from the log pump
// through a queued call.
class MainWindow : public QWidget {
  Q_OBJECT

 public:
  MainWindow(Settings& settings, ServerControl& control, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The directory chooser; tests replace it. Returns "" when cancelled.
  std::function<QString(QWidget* parent)> chooseDirectory;
  // Opened by "关于/更新".
  QString projectUrl;
  // Stopped by Exit; may stay null.
  LogPump* logPump = nullptr;

  void startServer();
  void stopServer();
  void pickDirectory();
  void openGithub();
  void show_window();
  void hide_window();
  // Posts the copy menu at `globalPos`.
  void popup(const QPoint& globalPos);
  // The tray's "退出": saves, stops the servers, ends the event loop with status 0.
  void handleExit();
  // Launch: the settings into the widgets, the tray icon shown, auto-start honoured.
  void launch();

  // One batch of the log pump; the pane is emptied first when `clearFirst`.
  void appendLog(const QString& text, bool clearFirst);
  void setAddresses(const TipsAndLinks& info);
  SettingVars settingVars() const;
  void putSettingVars(const SettingVars& vars);
  // Whether hiding would leave a way back (a tray to click); else the window only minimises.
  static bool canHideToTray();

  QPushButton* startButton = nullptr;
  QPushButton* stopButton = nullptr;
  QPushButton* pickButton = nullptr;
  QComboBox* directoryCombobox = nullptr;
  QPushButton* aboutButton = nullptr;
  QLineEdit* userNameVar = nullptr;
  QLineEdit* userPasswordVar = nullptr;
  QLineEdit* IPv4PortVar = nullptr;
  QLineEdit* IPv6PortVar = nullptr;
  QRadioButton* utf8Button = nullptr;
  QRadioButton* gbkButton = nullptr;
  QRadioButton* readWriteButton = nullptr;
  QRadioButton* readOnlyButton = nullptr;
  QButtonGroup* isGBKVar = nullptr;       // id 1: GBK, id 0: UTF-8
  QButtonGroup* isReadOnlyVar = nullptr;  // id 1: read-only, id 0: read-write
  QCheckBox* isAutoStartServerVar = nullptr;
  QPlainTextEdit* tipsTextWidget = nullptr;
  QPlainTextEdit* loggingWidget = nullptr;
  QMenu* tipsTextWidgetRightClickMenu = nullptr;
  QSystemTrayIcon* trayIcon = nullptr;
  QMenu* trayMenu = nullptr;
  QAction* showAction = nullptr;
  QAction* exitAction = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildWidgets();
  void buildTray();
  void say(std::string_view message) const;
  // Runs a button's action; a failure is reported on standard error and the window goes on.
  void guarded(const char* action, const std::function<void()>& body);
  // Hides the window, or minimises it where no tray could bring it back.
  void putAway();

  Settings& settings_;
  ServerControl& control_;
  bool exiting_ = false;
  bool paneOpen_ = true;
  bool noTrayReported_ = false;
};

}  // namespace brimlet
