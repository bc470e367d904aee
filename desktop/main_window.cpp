// The main window: fixed layout in display-scaled pixels, the copy menu, the tray icon.
#include "desktop/main_window.hpp"

#include <cmath>
#include <exception>
#include <filesystem>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QUrl>

#include "desktop/clipboard.hpp"
#include "desktop/display_scale.hpp"
#include "desktop/icon_data.hpp"
#include "desktop/log_pump.hpp"
#include "desktop/setting_vars.hpp"
#include "desktop/user_paths.hpp"
#include "quaywire/log/log_formatter.hpp"

#ifndef BRIMLET_PROJECT_PAGE
// Empty unless the build defines it, and projectPage then falls back to a README.
#define BRIMLET_PROJECT_PAGE ""
#endif
#ifndef BRIMLET_SOURCE_README
#define BRIMLET_SOURCE_README ""
#endif

namespace brimlet {
namespace {

// The explicit length lets a view without a terminating NUL be converted.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// Directories only, in Qt's own dialog; QFileDialog returns an empty string on cancel.
QString defaultChooser(QWidget* parent) {
  return QFileDialog::getExistingDirectory(parent, QString(), QString(),
                                           QFileDialog::ShowDirsOnly |
                                               QFileDialog::DontUseNativeDialog);
}

// putAway writes this once per window when there is no tray to hide into.
const char* const kNoTrayMessage = "!!! 未找到系统托盘：关闭窗口或自动启动时窗口将最小化而不是隐藏 !!!";

}  // namespace

QIcon appIcon() {
  QImage image;
  // A failed decode yields a null icon rather than an error; the window and the tray both use
  // this.
  if (!image.loadFromData(QByteArray::fromBase64(QByteArray(iconStr)), "ICO")) return {};
  return QIcon(QPixmap::fromImage(image));
}

QString projectPage(const std::string& appDirectory) {
  if (const QString page = QStringLiteral(BRIMLET_PROJECT_PAGE); !page.isEmpty()) return page;
  std::error_code ec;
  std::filesystem::path readme = pathFromUtf8(appDirectory) / "README.md";
  // The README beside the program is tried first; an empty appDirectory skips straight to the
  // source tree's README.
  if (appDirectory.empty() || !std::filesystem::exists(readme, ec)) {
    readme = pathFromUtf8(BRIMLET_SOURCE_README);
  }
  return QUrl::fromLocalFile(qs(pathToUtf8(std::filesystem::absolute(readme, ec)))).toString();
}

MainWindow::MainWindow(Settings& settings, ServerControl& control, QWidget* parent)
    : QWidget(parent),
      chooseDirectory(defaultChooser),
      projectUrl(projectPage(settings.appDirectory)),
      settings_(settings),
      control_(control) {
  setWindowTitle(QString::fromUtf8(windowsTitle));
  setWindowIcon(appIcon());
  // buildWidgets must run before launch(), because it installs the addressesChanged callback that
  // fills the tips pane.
  buildWidgets();
  buildTray();
}

// The control is made before the window and outlives it, so its callback is cleared here to keep
// it from calling into a destroyed window.
MainWindow::~MainWindow() { control_.addressesChanged = nullptr; }

void MainWindow::buildWidgets() {
  // Qt's own scaling is off (see prepareQtScaling), so these are device pixels: scale(n) with
  // the fraction cut, as the layout is fixed in.
  QFont font = this->font();
  // pointSizeF() is -1 for a font sized in pixels, which is left alone. Otherwise, with
  // ScaleFactor 100, a 9-point font becomes lround(12.0) = 12 pixels.
  if (font.pointSizeF() > 0) {
    font.setPixelSize(static_cast<int>(std::lround(font.pointSizeF() * ScaleFactor / 75.0)));
    setFont(font);
  }
  setFixedSize(scale(600), scale(500));
  // Every widget goes through scale(), so the layout numbers below are the unscaled 600x500
  // design.
  const auto place = [](QWidget* w, int x, int y, int width, int height) {
    w->setGeometry(scale(x), scale(y), scale(width), scale(height));
  };
  const auto button = [&](const char* text, int x, int y, int width, int height) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    place(b, x, y, width, height);
    return b;
  };
  const auto label = [&](const char* text, int x, int y, int width, int height) {
    place(new QLabel(QString::fromUtf8(text), this), x, y, width, height);
  };
  const auto entry = [&](int x, int y, int width, int height) {
    auto* e = new QLineEdit(this);
    place(e, x, y, width, height);
    return e;
  };
  const auto radio = [&](const char* text, int x, int y, int width, int height) {
    auto* r = new QRadioButton(QString::fromUtf8(text), this);
    place(r, x, y, width, height);
    return r;
  };

  startButton = button("开启", 10, 10, 60, 25);
  stopButton = button("停止", 80, 10, 60, 25);
  pickButton = button("设置目录", 150, 10, 70, 25);
  directoryCombobox = new QComboBox(this);
  directoryCombobox->setEditable(false);
  place(directoryCombobox, 230, 10, 280, 25);
  aboutButton = button("关于/更新", 520, 10, 70, 25);
  label("用户名", 10, 40, 50, 25);
  userNameVar = entry(60, 40, 100, 25);
  label("密码", 10, 70, 40, 25);
  userPasswordVar = entry(60, 70, 100, 25);
  userPasswordVar->setEchoMode(QLineEdit::Password);
  userPasswordVar->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
  label("IPv4端口", 180, 40, 80, 25);
  IPv4PortVar = entry(240, 40, 60, 25);
  label("IPv6端口", 180, 70, 80, 25);
  IPv6PortVar = entry(240, 70, 60, 25);
  utf8Button = radio("UTF-8 编码", 310, 40, 100, 25);
  gbkButton = radio("GBK 编码", 310, 70, 100, 25);
  readWriteButton = radio("读写", 400, 40, 100, 25);
  readOnlyButton = radio("只读", 400, 70, 100, 25);
  // The four radios share one parent; without these two groups they would be exclusive as one set,
  // and checking read-only would uncheck the encoding.
  isGBKVar = new QButtonGroup(this);
  isGBKVar->addButton(utf8Button, 0);
  isGBKVar->addButton(gbkButton, 1);
  isReadOnlyVar = new QButtonGroup(this);
  isReadOnlyVar->addButton(readWriteButton, 0);
  isReadOnlyVar->addButton(readOnlyButton, 1);
  // The explicit line break makes the label two lines, which the 50-unit height holds.
  isAutoStartServerVar =
      new QCheckBox(QString::fromUtf8("下次打开软件后自动\n隐藏窗口并启动服务"), this);
  place(isAutoStartServerVar, 460, 40, 160, 50);

  // Both panes wrap anywhere, so long paths and links never scroll sideways.
  const auto pane = [&](int x, int y, int width, int height) {
    auto* p = new QPlainTextEdit(this);
    place(p, x, y, width, height);
    p->setWordWrapMode(QTextOption::WrapAnywhere);
    p->setStyleSheet("QPlainTextEdit { background-color: #dddddd; }");
    return p;
  };
  tipsTextWidget = pane(10, 100, 580, 150);
  tipsTextWidget->setReadOnly(true);
  tipsTextWidgetRightClickMenu = new QMenu(this);
  tipsTextWidget->setContextMenuPolicy(Qt::CustomContextMenu);
  // The menu is positioned from viewport coordinates, which mapToGlobal turns into screen
  // coordinates.
  connect(tipsTextWidget, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { popup(tipsTextWidget->viewport()->mapToGlobal(pos)); });
  loggingWidget = pane(10, 260, 580, 230);

  connect(startButton, &QPushButton::clicked, this, [this] { startServer(); });
  connect(stopButton, &QPushButton::clicked, this, [this] { stopServer(); });
  connect(pickButton, &QPushButton::clicked, this, [this] { pickDirectory(); });
  connect(aboutButton, &QPushButton::clicked, this, [this] { openGithub(); });
  // Every later refreshAddresses or server start that changes the addresses rewrites the tips pane
  // and the copy menu through this.
  control_.addressesChanged = [this](const TipsAndLinks& info) { setAddresses(info); };
}

void MainWindow::buildTray() {
  trayMenu = new QMenu(this);
  showAction = trayMenu->addAction(QString::fromUtf8("显示"));
  exitAction = trayMenu->addAction(QString::fromUtf8("退出"));
  // The default action is the one a click on the icon stands for; the activated handler below
  // carries it out.
  trayMenu->setDefaultAction(showAction);
  trayIcon = new QSystemTrayIcon(appIcon(), this);
  trayIcon->setObjectName("icon");
  trayIcon->setToolTip("Brimlet");
  trayIcon->setContextMenu(trayMenu);
  connect(showAction, &QAction::triggered, this, [this] { show_window(); });
  connect(exitAction, &QAction::triggered, this, [this] { handleExit(); });
  connect(trayIcon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // The default item runs on a click of the icon itself.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              show_window();
            }
          });
}

// The message goes out through control_.out with a newline added, the same path as the servers'
// own text, rather than into the pane directly.
void MainWindow::say(std::string_view message) const {
  std::string line(message);
  line += '\n';
  control_.out(line);
}

// Catches everything, so a failing button action never reaches Qt's event loop; the exception is
// formatted onto control_.err.
void MainWindow::guarded(const char* action, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    control_.err(std::string("Exception in ") + action + ":\n" +
                 quaywire::format_exception(std::current_exception()) + "\n");
  }
}

void MainWindow::launch() {
  // The widgets are filled from the loaded settings before anything reads them back.
  putSettingVars(SettingVars::fromSettings(settings_));
  control_.refreshAddresses();  // fills the tips pane and copy menu through addressesChanged
  // The icon is shown before the auto-start hides the window, so the hidden window already has its
  // way back.
  trayIcon->show();
  if (settings_.isAutoStartServer) {
    // click() runs the same startServer slot as a user's click, including its guard and its
    // write-back of the widgets.
    startButton->click();
    putAway();
  } else {
    show();
  }
}

SettingVars MainWindow::settingVars() const {
  SettingVars vars;
  // Every entry of the list is kept in order, and the visible one is kept separately as
  // shownDirectory.
  for (int i = 0; i < directoryCombobox->count(); ++i) {
    vars.directories.push_back(utf8(directoryCombobox->itemText(i)));
  }
  vars.shownDirectory = utf8(directoryCombobox->currentText());
  vars.userNameVar = utf8(userNameVar->text());
  vars.userPasswordVar = utf8(userPasswordVar->text());
  vars.IPv4PortVar = utf8(IPv4PortVar->text());
  vars.IPv6PortVar = utf8(IPv6PortVar->text());
  vars.isGBKVar = gbkButton->isChecked();
  vars.isReadOnlyVar = readOnlyButton->isChecked();
  vars.isAutoStartServerVar = isAutoStartServerVar->isChecked();
  return vars;
}

void MainWindow::putSettingVars(const SettingVars& vars) {
  // The list is rebuilt and its first entry shown; vars.shownDirectory is not read here, so the
  // order of vars.directories decides what is shown.
  directoryCombobox->clear();
  for (const std::string& directory : vars.directories) directoryCombobox->addItem(qs(directory));
  directoryCombobox->setCurrentIndex(0);
  userNameVar->setText(qs(vars.userNameVar));
  userPasswordVar->setText(qs(vars.userPasswordVar));
  IPv4PortVar->setText(qs(vars.IPv4PortVar));
  IPv6PortVar->setText(qs(vars.IPv6PortVar));
  (vars.isGBKVar ? gbkButton : utf8Button)->setChecked(true);
  (vars.isReadOnlyVar ? readOnlyButton : readWriteButton)->setChecked(true);
  isAutoStartServerVar->setChecked(vars.isAutoStartServerVar);
}

void MainWindow::setAddresses(const TipsAndLinks& info) {
  tipsTextWidget->setPlainText(qs(info.tips));
  tipsTextWidgetRightClickMenu->clear();
  // A link is captured by value, so each copy item keeps its own text after info is gone.
  for (const std::string& link : info.links) {
    tipsTextWidgetRightClickMenu->addAction(qs("复制 " + link), this,
                                            [link] { set_clipboard(link); });
  }
}

void MainWindow::startServer() {
  SettingVars vars = settingVars();
  guarded("startServer", [&] { control_.startServer(vars); });
  // Even a refused Start has ordered the list and reset a bad port entry.
  putSettingVars(vars);
}

void MainWindow::stopServer() {
  guarded("closeServer", [&] { control_.closeServer(); });
}

void MainWindow::pickDirectory() {
  guarded("pickDirectory", [&] {
    // Cancel gives an empty string, and the list stays as it was.
    const QString chosen = chooseDirectory(this);
    if (chosen.isEmpty()) return;
    const std::string path = utf8(chosen);
    std::error_code ec;
    // exists() with ec returns false for a path it cannot reach as well as one that is absent,
    // which is why the message names both.
    if (!std::filesystem::exists(pathFromUtf8(path), ec)) {
      say("路径不存在或无访问权限：" + path);
      return;
    }
    // The new path goes into the list as the widgets currently hold it, and the rebuilt list shows
    // its first entry.
    SettingVars vars = settingVars();
    pushRecentDirectory(vars.directories, path);
    directoryCombobox->clear();
    for (const std::string& directory : vars.directories) {
      directoryCombobox->addItem(qs(directory));
    }
    directoryCombobox->setCurrentIndex(0);
  });
}

void MainWindow::openGithub() {
  guarded("openGithub", [&] {
    // openUrl returns false when nothing handles the URL; the URL is then printed so it can be
    // opened by hand.
    if (!QDesktopServices::openUrl(QUrl(projectUrl))) {
      say("无法打开: " + utf8(projectUrl));
    }
  });
}

void MainWindow::show_window() {
  // showNormal also restores a minimised window, which putAway leaves when there is no tray.
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::hide_window() { putAway(); }

bool MainWindow::canHideToTray() { return QSystemTrayIcon::isSystemTrayAvailable(); }

// canHideToTray asks whether a system tray exists at all, not whether the icon is visible.
void MainWindow::putAway() {
  if (canHideToTray()) {
    hide();
    return;
  }
  showMinimized();
  // noTrayReported_ limits the message to the first time.
  if (!noTrayReported_) {
    noTrayReported_ = true;
    say(kNoTrayMessage);
  }
}

void MainWindow::popup(const QPoint& globalPos) { tipsTextWidgetRightClickMenu->popup(globalPos); }

void MainWindow::closeEvent(QCloseEvent* event) {
  // Only handleExit sets exiting_, so its close() is the one close that goes through.
  if (exiting_) {
    event->accept();
    return;
  }
  // Ignoring the event keeps the program running; closing the window only puts it away.
  event->ignore();
  hide_window();
}

void MainWindow::appendLog(const QString& text, bool clearFirst) {
  // After Exit, batches already queued to this thread are dropped.
  if (!paneOpen_) return;
  if (clearFirst) loggingWidget->clear();
  QTextCursor cursor = loggingWidget->textCursor();
  // Inserting at the end leaves the user's own cursor and selection out of the way.
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
  // Each batch scrolls the pane to the bottom.
  loggingWidget->verticalScrollBar()->setValue(loggingWidget->verticalScrollBar()->maximum());
}

void MainWindow::handleExit() {
  // The tray's Exit and a stop signal can both arrive; the second call returns here.
  if (exiting_) return;
  exiting_ = true;
  trayIcon->hide();
  say("等待日志线程退出...");
  // The pump is joined before the pane is closed, so no new batch is posted afterwards.
  if (logPump) logPump->stop();
  paneOpen_ = false;
  // The settings are read from the widgets before the servers stop.
  SettingVars vars = settingVars();
  guarded("handleExit", [&] {
    control_.updateSettingVars(vars);
    settings_.save();
  });
  // A separate guard, so a failed save still stops the servers.
  guarded("closeServer", [&] { control_.closeServer(); });
  close();
  // setQuitOnLastWindowClosed is off, so the event loop ends only through this call.
  QCoreApplication::exit(0);
}

}  // namespace brimlet
