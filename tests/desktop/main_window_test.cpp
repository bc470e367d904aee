// The window on the offscreen platform: layout at three scales, texts, directory chooser, copy
// menu, Start from the widgets, closing without a tray, Exit and auto-start.
#include "desktop/main_window.hpp"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QUrl>
#include <gtest/gtest.h>

#include "desktop/display_scale.hpp"
#include "desktop/log_queue.hpp"
#include "tests/desktop/control_fixture.hpp"
#include "tests/desktop/ftp_client.hpp"
#include "tests/desktop/temp_dir.hpp"
#include "tests/desktop/url_recorder.hpp"

namespace brimlet {
namespace {

using testing::freePort;
using testing::readFile;
using testing::waitFor;

// Converts through QString::fromStdString, which reads the bytes as UTF-8, so Chinese paths and
// labels compare correctly.
QString q(const std::string& text) { return QString::fromStdString(text); }

// Adds two LAN addresses, one shared directory, a user with a password and a free IPv4 port to the
// fixture, so that Start succeeds unless a test undoes one of these.
class WindowTest : public testing::ControlFixture {
 protected:
  WindowTest() {
    addresses = {"192.168.1.10", "10.0.0.7"};
    settings.directoryList = {shared.string()};
    settings.userName = "alice";
    settings.userPassword = "pw";
    settings.IPv4Port = freePort();
  }
  // ScaleFactor is shared state read by make and scale(), so it is put back to 100 to keep a
  // scaled test from leaking into the next one.
  ~WindowTest() override { ScaleFactor = 100; }

  // The scale is set before construction because the window lays itself out once, at the percent
  // in force when it is built; replacing the pointer destroys any earlier window.
  MainWindow& make(int percent = 100) {
    ScaleFactor = percent;
    window = std::make_unique<MainWindow>(settings, control);
    return *window;
  }

  std::unique_ptr<MainWindow> window;
};

TEST_F(WindowTest, FixedLayoutInDevicePixelsAtEachScale) {
  struct Case {
    int percent;
    QSize window;
    QRect start;
  };
  // scale() rounds down: at 125% the start button's y of 10 becomes 12 (12.5) and its height of 25
  // becomes 31 (31.25), and at 150% that height becomes 37 (37.5).
  const Case cases[] = {{100, {600, 500}, {10, 10, 60, 25}},
                        {125, {750, 625}, {12, 12, 75, 31}},
                        {150, {900, 750}, {15, 15, 90, 37}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    MainWindow& w = make(c.percent);
    w.show();
    // The program scales its own geometry, so Qt must report a ratio of 1.
    EXPECT_EQ(w.devicePixelRatio(), 1.0) << "Qt's own scaling would scale twice";
    EXPECT_EQ(w.size(), c.window);
    // Equal minimum, maximum and actual sizes mean the window cannot be resized.
    EXPECT_EQ(w.minimumSize(), c.window);
    EXPECT_EQ(w.maximumSize(), c.window);
    EXPECT_EQ(w.startButton->geometry(), c.start);
    // Builds each expected rectangle with the same scale() the window uses, so the rounding
    // matches at every percent.
    const auto at = [&](int x, int y, int width, int height) {
      return QRect(scale(x), scale(y), scale(width), scale(height));
    };
    const std::pair<QWidget*, QRect> widgets[] = {
        {w.stopButton, at(80, 10, 60, 25)},          {w.pickButton, at(150, 10, 70, 25)},
        {w.directoryCombobox, at(230, 10, 280, 25)}, {w.aboutButton, at(520, 10, 70, 25)},
        {w.userNameVar, at(60, 40, 100, 25)},        {w.userPasswordVar, at(60, 70, 100, 25)},
        {w.IPv4PortVar, at(240, 40, 60, 25)},        {w.IPv6PortVar, at(240, 70, 60, 25)},
        {w.utf8Button, at(310, 40, 100, 25)},        {w.gbkButton, at(310, 70, 100, 25)},
        {w.readWriteButton, at(400, 40, 100, 25)},   {w.readOnlyButton, at(400, 70, 100, 25)},
        {w.isAutoStartServerVar, at(460, 40, 160, 50)},
        {w.tipsTextWidget, at(10, 100, 580, 150)},   {w.loggingWidget, at(10, 260, 580, 230)}};
    for (const auto& [widget, rect] : widgets) {
      EXPECT_EQ(widget->geometry(), rect) << widget->metaObject()->className();
    }
    std::map<QString, QRect> labels;
    // Keyed by text, so the map must hold exactly these four labels; any additional QLabel child
    // makes the test fail.
    for (QLabel* label : w.findChildren<QLabel*>()) labels[label->text()] = label->geometry();
    EXPECT_EQ(labels, (std::map<QString, QRect>{{"用户名", at(10, 40, 50, 25)},
                                                 {"密码", at(10, 70, 40, 25)},
                                                 {"IPv4端口", at(180, 40, 80, 25)},
                                                 {"IPv6端口", at(180, 70, 80, 25)}}));
    // The port entries lie on top of their labels.
    EXPECT_EQ(w.childAt(scale(250), scale(50)), w.IPv4PortVar);
  }
}

TEST_F(WindowTest, TextsTitleIconAndTrayMenu) {
  MainWindow& w = make();
  EXPECT_EQ(w.windowTitle(), "Brimlet v1.12 By TAVIK77");
  const std::pair<QAbstractButton*, const char*> texts[] = {
      {w.startButton, "开启"},          {w.stopButton, "停止"},     {w.pickButton, "设置目录"},
      {w.aboutButton, "关于/更新"},     {w.utf8Button, "UTF-8 编码"}, {w.gbkButton, "GBK 编码"},
      {w.readWriteButton, "读写"},      {w.readOnlyButton, "只读"},
      {w.isAutoStartServerVar, "下次打开软件后自动\n隐藏窗口并启动服务"}};
  for (const auto& [button, text] : texts) EXPECT_EQ(button->text(), QString::fromUtf8(text));
  EXPECT_FALSE(w.directoryCombobox->isEditable());
  EXPECT_TRUE(w.tipsTextWidget->isReadOnly());
  EXPECT_FALSE(w.loggingWidget->isReadOnly());

  // The icon offers a single 64×64 size; one pixel near the top edge is checked for the brand
  // colour and one corner for transparency.
  const QIcon icon = appIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.availableSizes(), QList<QSize>{QSize(64, 64)});
  const QImage image = icon.pixmap(64, 64).toImage();
  EXPECT_EQ(image.pixelColor(32, 2), QColor("#0799FF")) << "blue";
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "rounded transparent corner";

  EXPECT_EQ(w.trayIcon->objectName(), "icon");
  EXPECT_EQ(w.trayIcon->toolTip(), "Brimlet");
  EXPECT_FALSE(w.trayIcon->icon().isNull());
  QStringList items;
  // The tray menu holds exactly two actions in this order, and its default action is the show
  // action.
  for (QAction* action : w.trayMenu->actions()) items << action->text();
  EXPECT_EQ(items, (QStringList{"显示", "退出"}));
  EXPECT_EQ(w.trayMenu->defaultAction(), w.showAction);
  // Depends on a CJK font being installed on the test machine, not on anything the window does.
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
      << "without a CJK font every label is a row of boxes";
}

TEST_F(WindowTest, PasswordShowsAsterisks) {
  MainWindow& w = make();
  w.userPasswordVar->setText("abcde");
  EXPECT_EQ(w.userPasswordVar->displayText(), "*****");
}

TEST_F(WindowTest, DirectoryChooserKeepsTheLastTwentyChosen) {
  MainWindow& w = make();
  std::vector<std::string> dirs;
  // Twenty-one directories are created: twenty fill the list and the last one pushes out the
  // oldest.
  for (int i = 0; i < 21; ++i) {
    dirs.push_back((temp / ("d" + std::to_string(i))).string());
    std::filesystem::create_directory(dirs.back());
  }
  QString answer;
  // Replaces the file dialog, so pickDirectory takes whatever answer holds at the moment it is
  // called.
  w.chooseDirectory = [&](QWidget*) { return answer; };
  for (int i = 0; i < 20; ++i) {
    answer = q(dirs[i]);
    w.pickDirectory();
  }
  // The twenty picks plus the initial shared directory would make 21 entries, so the shared one
  // has already been dropped; the newest pick sits at index 0 and dirs[0] at index 19.
  ASSERT_EQ(w.directoryCombobox->count(), 20);
  EXPECT_EQ(w.directoryCombobox->itemText(19), q(dirs[0]));

  struct Case {
    const char* name;
    QString chosen;
    QString first;
    QString last;
    std::string message;
  };
  // The cases run in order on the same list: after dirs[20] enters, dirs[1] is last; moving
  // dirs[5] to the front leaves the count and the last entry unchanged; an empty answer and a
  // missing path change nothing, and only the missing path prints a message.
  const Case cases[] = {
      {"a new one drops the oldest", q(dirs[20]), q(dirs[20]), q(dirs[1]), ""},
      {"a listed one only moves to the front", q(dirs[5]), q(dirs[5]), q(dirs[1]), ""},
      {"cancelled", "", q(dirs[5]), q(dirs[1]), ""},
      {"missing", q((temp / "nope").string()), q(dirs[5]), q(dirs[1]),
       "路径不存在或无访问权限：" + (temp / "nope").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.chosen;
    w.pickDirectory();
    EXPECT_EQ(w.directoryCombobox->count(), 20);
    EXPECT_EQ(w.directoryCombobox->currentIndex(), 0);
    EXPECT_EQ(w.directoryCombobox->itemText(0), c.first);
    EXPECT_EQ(w.directoryCombobox->itemText(19), c.last);
    EXPECT_EQ(output.takeAll(), c.message);
  }
  // Picking a directory changes only the widgets; the settings file is written elsewhere, as the
  // exit test shows.
  EXPECT_FALSE(std::filesystem::exists(settings.savePath)) << "choosing saves nothing";
}

TEST_F(WindowTest, CopyMenuHoldsExactlyTheCurrentLinks) {
  MainWindow& w = make();
  w.launch();
  const auto entries = [&] {
    QStringList texts;
    // Each entry is the copy prefix followed by one link, in the same order as the tips.
    for (QAction* action : w.tipsTextWidgetRightClickMenu->actions()) texts << action->text();
    return texts;
  };
  const QString port = QString::number(settings.IPv4Port);
  EXPECT_EQ(entries(), (QStringList{"复制 ftp://192.168.1.10:" + port, "复制 ftp://10.0.0.7:" + port}));
  EXPECT_TRUE(w.tipsTextWidget->toPlainText().contains("[IPv4 局域网] ftp://10.0.0.7:" + port));
  w.tipsTextWidgetRightClickMenu->actions().at(1)->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "ftp://10.0.0.7:" + port);

  // A refused Start leaves the list alone; the next Start shows one address fewer.
  addresses = {"192.168.1.10"};
  // With the password cleared, Start is refused before the address list is rebuilt, so the menu
  // keeps both of its entries.
  w.userPasswordVar->clear();
  w.startButton->click();
  EXPECT_EQ(entries().size(), 2);
  w.userPasswordVar->setText("pw");
  w.startButton->click();
  EXPECT_EQ(entries(), QStringList{"复制 ftp://192.168.1.10:" + port});
  EXPECT_FALSE(w.tipsTextWidget->toPlainText().contains("10.0.0.7"));
  // The server started by the second click must be stopped before the fixture is torn down.
  control.closeServer();
}

TEST_F(WindowTest, StartAndStopFromTheWidgets) {
  MainWindow& w = make();
  w.launch();
  // An item inserted at index 0 moves the shared directory to index 1; it stays the shown one and
  // is moved back to the front by Start.
  w.directoryCombobox->insertItem(0, "/not/shown/anymore");
  w.directoryCombobox->setCurrentIndex(1);  // the shared directory stays the shown one
  w.IPv6PortVar->setText("abc");
  w.userPasswordVar->clear();
  w.startButton->click();
  // Start writes the widgets back even when it refuses to run: the invalid IPv6 port "abc" is
  // reset to 21 and the shown directory returns to index 0.
  EXPECT_EQ(w.IPv6PortVar->text(), "21") << "reset even though Start was refused";
  EXPECT_EQ(w.directoryCombobox->itemText(0), q(shared.string()));
  EXPECT_NE(output.takeAll().find("!!! 请设置密码再启动服务 !!!"), std::string::npos);

  w.userPasswordVar->setText("pw");
  w.startButton->click();
  ASSERT_TRUE(waitFor([&] { return control.isIPv4ThreadRunning(); })) << output.takeAll();
  {
    testing::FtpClient client("127.0.0.1", settings.IPv4Port);
    EXPECT_EQ(client.login("alice", "pw"), "230 Login successful.");
  }
  w.stopButton->click();
  // Checked right after the click, so Stop has finished before the click returns.
  EXPECT_FALSE(control.isAnyServerAlive());
  EXPECT_NE(output.takeAll().find("[FTP IPv4]服务线程已退出"), std::string::npos);
}

TEST_F(WindowTest, WithoutATrayClosingMinimisesAndSaysSoOnce) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "offscreen has no tray";
  MainWindow& w = make();
  w.launch();
  ASSERT_TRUE(w.isVisible());
  for (int i = 0; i < 2; ++i) {
    // close() returns false because the close is turned into a minimise; two rounds show the
    // window keeps doing this.
    EXPECT_FALSE(w.close()) << "closing must not end the window";
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isMinimized());
    w.show_window();
    EXPECT_FALSE(w.isMinimized());
  }
  const std::string text = output.takeAll();
  const std::string notice = "!!! 未找到系统托盘";
  ASSERT_NE(text.find(notice), std::string::npos) << text;
  // Searching again from just past the first match shows the notice was printed only once.
  EXPECT_EQ(text.find(notice, text.find(notice) + 1), std::string::npos) << "said twice";
}

TEST_F(WindowTest, AboutOpensTheShippedReadme) {
  MainWindow& w = make();
  testing::UrlRecorder recorder;
  // The recorder receives file URLs through its open slot instead of the desktop, and it is
  // removed right after the click so later tests are not affected.
  QDesktopServices::setUrlHandler("file", &recorder, "open");
  w.aboutButton->click();
  QDesktopServices::unsetUrlHandler("file");
  ASSERT_EQ(recorder.urls.size(), 1);
  const QString path = recorder.urls.front().toLocalFile();
  EXPECT_TRUE(path.endsWith("/README.md")) << path.toStdString();
  EXPECT_TRUE(std::filesystem::exists(path.toStdString()));
}

TEST_F(WindowTest, ExitWhileServingSavesTheWindowThenStops) {
  MainWindow& w = make();
  w.launch();
  w.startButton->click();
  ASSERT_TRUE(waitFor([&] { return control.isIPv4ThreadRunning(); })) << output.takeAll();
  const int port = settings.IPv4Port;
  // Changed only in the widgets; seeing them in the saved file shows that Exit reads the widgets
  // into the settings before saving.
  w.IPv6PortVar->setText("2122");
  w.isAutoStartServerVar->setChecked(true);
  w.exitAction->trigger();
  EXPECT_FALSE(control.isAnyServerAlive());
  // Once Exit returns, the port refuses connections.
  EXPECT_THROW(testing::FtpClient("127.0.0.1", port), std::runtime_error);
  EXPECT_FALSE(w.isVisible());
  const std::string file = readFile(settings.savePath);
  EXPECT_NE(file.find("\"IPv6Port\": 2122"), std::string::npos) << file;
  EXPECT_NE(file.find("\"isAutoStartServer\": true"), std::string::npos) << file;
  const std::string text = output.takeAll();
  // The wait for the log thread is announced before the servers are stopped.
  EXPECT_LT(text.find("等待日志线程退出..."), text.find("[FTP IPv4]正在停止..."));
}

TEST_F(WindowTest, AutoStartServesWithoutShowingTheWindow) {
  settings.isAutoStartServer = true;
  MainWindow& w = make();
  w.launch();
  // Passes whether the window is hidden or only minimised at launch.
  EXPECT_FALSE(w.isVisible() && !w.isMinimized()) << "shown at launch";
  ASSERT_TRUE(waitFor([&] { return control.isIPv4ThreadRunning(); })) << output.takeAll();
  control.closeServer();
}

TEST_F(WindowTest, AutoStartRefusedStillPutsTheWindowAway) {
  settings.isAutoStartServer = true;
  // With no password, auto-start is refused, yet the window is still put away and only the
  // password message explains why.
  settings.userPassword.clear();
  MainWindow& w = make();
  w.launch();
  EXPECT_FALSE(w.isVisible() && !w.isMinimized()) << "shown at launch";
  EXPECT_FALSE(control.isAnyServerAlive());
  EXPECT_NE(output.takeAll().find("!!! 请设置密码再启动服务 !!!"), std::string::npos);
}

TEST_F(WindowTest, LogPaneAppendsAndEmptiesOnRequest) {
  MainWindow& w = make();
  w.appendLog("first\n", false);
  w.appendLog("second\n", false);
  EXPECT_EQ(w.loggingWidget->toPlainText(), "first\nsecond\n");
  // The true flag empties the pane before appending, the same (text, clearFirst) pair a LogPump
  // batch carries.
  w.appendLog("third\n", true);
  EXPECT_EQ(w.loggingWidget->toPlainText(), "third\n");
}

}  // namespace
}  // namespace brimlet
