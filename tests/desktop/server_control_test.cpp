// Start, Stop and their messages, with real servers on loopback and a raw FTP client.
#include "desktop/server_control.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/log_queue.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "tests/desktop/control_fixture.hpp"
#include "tests/desktop/ftp_client.hpp"
#include "tests/desktop/temp_dir.hpp"

namespace brimlet {
namespace {

using testing::FtpClient;
using testing::freePort;
using testing::readFile;
using testing::waitFor;

// The control, with window values that pass every check and what it has said so far.
class ServerControlTest : public testing::ControlFixture {
 protected:
  // Window values that pass every check: an account, read-write, UTF-8, free loopback ports.
  SettingVars goodVars() {
    // "/elsewhere" comes first so the Start test can see the shown directory move to the front
    // when the settings are saved.
    SettingVars vars;
    vars.directories = {"/elsewhere", shared.string()};
    vars.shownDirectory = shared.string();
    vars.userNameVar = "alice";
    vars.userPasswordVar = "s3cret";
    // Each family gets a free port checked on its own loopback address.
    vars.IPv4PortVar = std::to_string(freePort("127.0.0.1"));
    vars.IPv6PortVar = std::to_string(freePort("::1"));
    vars.isGBKVar = false;
    vars.isReadOnlyVar = false;
    return vars;
  }

  // Everything written so far, in order.
  std::string said() {
    // takeAll drains the queue, so the output is kept in log; tests that call output.takeAll
    // directly see only what was written after the last said().
    log += output.takeAll();
    return log;
  }
  bool saidEventually(const std::string& text) {
    // Server threads write asynchronously, so this polls until the text appears or waitFor gives
    // up.
    return waitFor([&] { return said().find(text) != std::string::npos; });
  }

  std::string log;
};

TEST_F(ServerControlTest, RefusalsSayWhyAndStartNothing) {
  struct Case {
    const char* name;
    std::function<void(SettingVars&)> change;
    std::string message;
  };
  // A path inside the temp directory that is never created.
  const std::string missing = (temp / "gone").string();
  const Case cases[] = {
      {"user without password", [](SettingVars& v) { v.userPasswordVar.clear(); },
       "\n\n!!! 请设置密码再启动服务 !!!\n"},
      {"vanished directory",
       [&](SettingVars& v) {
         v.directories = {missing};
         v.shownDirectory = missing;
       },
       "路径: [ " + missing + " ]异常！请检查路径是否正确或者有没有读取权限。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingVars vars = goodVars();
    c.change(vars);
    // Each refusal returns false with exactly one message and starts no thread.
    EXPECT_FALSE(control.startServer(vars));
    EXPECT_EQ(output.takeAll(), c.message);
    EXPECT_FALSE(control.isAnyServerAlive());
    EXPECT_FALSE(std::filesystem::exists(settings.savePath)) << "a refused Start saves nothing";
  }
}

TEST_F(ServerControlTest, BadPortEntriesAreReportedAndResetEvenWhenStartIsRefused) {
  struct Case {
    std::string text;
    int port;
    bool reported;
  };
  const Case cases[] = {{"0", 21, true},    {"65536", 21, true}, {"abc", 21, true},
                        {"", 21, true},     {" 990 ", 990, false}, {"65535", 65535, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    SettingVars vars = goodVars();
    // Without a password Start is refused, but only after the ports have been checked, so the
    // reset must still happen.
    vars.userPasswordVar.clear();  // refused after the port checks
    vars.IPv4PortVar = c.text;
    vars.IPv6PortVar = c.text;
    EXPECT_FALSE(control.startServer(vars));
    const std::string text = output.takeAll();
    std::string expected;
    // Each bad entry is reported once per family, ending with one more newline than checkPort's
    // own message, and the password refusal follows.
    if (c.reported) {
      for (const char* family : {"IPv4", "IPv6"}) {
        expected += std::string("\n\n!!! 当前 ") + family + " 设置端口：" + c.text +
                    " 错误，正常范围: 1 ~ 65535，已重设为: 21\n\n\n";
      }
    }
    EXPECT_EQ(text, expected + "\n\n!!! 请设置密码再启动服务 !!!\n");
    // The settings hold the parsed port, so " 990 " is stored as 990 while its text keeps the
    // blanks.
    EXPECT_EQ(settings.IPv4Port, c.port);
    EXPECT_EQ(settings.IPv6Port, c.port);
    if (c.reported) {
      EXPECT_EQ(vars.IPv4PortVar, "21");
      EXPECT_EQ(vars.IPv6PortVar, "21");
    } else {
      EXPECT_EQ(vars.IPv4PortVar, c.text) << "an accepted entry keeps its text";
    }
  }
}

TEST_F(ServerControlTest, StartServesTheAccountStopEndsItAndStartRunsAgain) {
  // The handler's delay after a failed login is lowered so the wrong-password attempt below does
  // not hold up the test; the old value is restored at the end.
  const double delay = quaywire::FTPHandler::auth_failed_timeout;
  quaywire::FTPHandler::auth_failed_timeout = 0.05;
  SettingVars vars = goodVars();
  const int port = std::stoi(vars.IPv4PortVar);
  ASSERT_TRUE(control.startServer(vars));
  // The test waits for the thread instead of assuming it runs as soon as Start returns.
  ASSERT_TRUE(waitFor([&] { return control.isIPv4ThreadRunning(); })) << said();
  // The fixture's address list has no IPv6 entry here, so only the IPv4 server may run.
  EXPECT_FALSE(control.isAnyServerAlive() && control.isIPv6ThreadRunning())
      << "no IPv6 server on a host without IPv6";

  // The shown directory went first and was saved, with the password protected.
  EXPECT_EQ(vars.directories.front(), shared.string());
  const std::string file = readFile(settings.savePath);
  // The saved list puts the shown directory first, followed by the other one.
  EXPECT_NE(file.find("\"directoryList\": [\"" + shared.string() + "\", \"/elsewhere\"]"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << "password saved in the clear";

  // The interpreter's class-wide settings that every session reads.
  EXPECT_EQ(quaywire::FTPHandler::encoding, "utf8");
  ASSERT_TRUE(quaywire::FTPHandler::authorizer);
  // Read-write maps to this longer permission string and, later, read-only maps to a three-letter
  // one; the home is the shown directory.
  EXPECT_EQ(quaywire::FTPHandler::authorizer->get_perms("alice"), "elradfmwMT");
  EXPECT_EQ(quaywire::FTPHandler::authorizer->get_home_dir("alice"), shared.string());
  {
    FtpClient client("127.0.0.1", port);
    EXPECT_EQ(client.greeting.substr(0, 3), "220");
    EXPECT_EQ(client.login("alice", "wrong").substr(0, 3), "530");
    EXPECT_EQ(client.login("alice", "s3cret"), "230 Login successful.");
    EXPECT_EQ(client.command("PWD").substr(0, 9), "257 \"/\" i");
    EXPECT_EQ(client.command("QUIT"), "221 Goodbye.");
  }

  // The summary, the password as asterisks; a second Start is refused while serving.
  EXPECT_NE(said().find("\n用户名: alice\n密码: ******\n权限: 读写\n编码: UTF-8\n目录: " +
                        shared.string() + "\n\n"),
            std::string::npos)
      << log;
  SettingVars again = goodVars();
  EXPECT_FALSE(control.startServer(again));
  // The refused Start writes only the line saying which family is running.
  EXPECT_EQ(output.takeAll(), "[FTP IPv4]正在运行\n");

  control.closeServer();
  EXPECT_FALSE(control.isIPv4ThreadRunning());
  // Connecting after Stop must fail, and the test client reports that failure by throwing.
  EXPECT_THROW(FtpClient("127.0.0.1", port), std::runtime_error) << "still listening after Stop";
  const std::string text = said();
  const std::vector<std::string> order = {"[FTP IPv4]开启中...\n", "[FTP IPv4]开始运行\n",
                                          "[FTP IPv4]正在停止...\n", "已停止[FTP IPv4]\n",
                                          "[FTP IPv4]服务线程已退出\n\n"};
  // Each line is searched from the end of the previous match, so the lines must appear in this
  // order, though other text may lie between them.
  std::size_t at = 0;
  for (const std::string& line : order) {
    const std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " missing or out of order in:\n" << text;
    at = found + line.size();
  }
  EXPECT_EQ(text.find("IPv6"), std::string::npos) << "nothing about IPv6 on a host without it";

  // Stop followed by Start builds a new server: read-only and GBK this time, anonymous.
  SettingVars readOnly = goodVars();
  // An empty name and password mean anonymous access, which passes the password check.
  readOnly.userNameVar.clear();
  readOnly.userPasswordVar.clear();
  readOnly.isReadOnlyVar = true;
  readOnly.isGBKVar = true;
  const int second = std::stoi(readOnly.IPv4PortVar);
  ASSERT_TRUE(control.startServer(readOnly));
  ASSERT_TRUE(waitFor([&] { return control.isIPv4ThreadRunning(); })) << said();
  EXPECT_EQ(quaywire::FTPHandler::encoding, "gbk");
  EXPECT_EQ(quaywire::FTPHandler::authorizer->get_perms("anonymous"), "elr");
  {
    FtpClient client("127.0.0.1", second);
    EXPECT_EQ(client.login("anonymous", "guest@"), "230 Login successful.");
  }
  EXPECT_NE(said().find("用户名: 匿名访问(anonymous)\n密码: \n权限: 只读\n编码: GBK\n"),
            std::string::npos)
      << log;
  control.closeServer();
  quaywire::FTPHandler::auth_failed_timeout = delay;
}

TEST_F(ServerControlTest, StopWithNothingRunningSaysSoPerFamily) {
  control.closeServer();
  EXPECT_EQ(output.takeAll(), "当前没有[FTP IPv4]服务\n");
  // A link-local IPv6 address makes refreshAddresses mark IPv6 as supported, so Stop then reports
  // on both families.
  addresses.push_back("fe80::1%lo");
  control.refreshAddresses();
  ASSERT_TRUE(control.isSupportdIPv6);
  control.closeServer();
  EXPECT_EQ(output.takeAll(), "当前没有[FTP IPv4]服务\n当前没有[FTP IPv6]服务\n");
}

TEST_F(ServerControlTest, PortInUseLeavesTheOtherServerRunning) {
  addresses.push_back("fe80::1%lo");
  SettingVars vars = goodVars();
  const int busyPort = std::stoi(vars.IPv4PortVar);
  const int v6Port = std::stoi(vars.IPv6PortVar);
  // Another program holds the IPv4 port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Holds the IPv4 port on loopback so that server fails to start, while the IPv6 server, enabled
  // by the address added above, runs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(busyPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ASSERT_TRUE(control.startServer(vars));
  ASSERT_TRUE(waitFor([&] { return control.isIPv6ThreadRunning(); })) << said();
  // The IPv4 thread reports the bind failure as an exception and never prints its started line.
  ASSERT_TRUE(saidEventually("Exception in thread serverThreadFunV4"));
  EXPECT_TRUE(saidEventually("Address already in use")) << log;
  EXPECT_FALSE(control.isIPv4ThreadRunning());
  EXPECT_EQ(said().find("[FTP IPv4]开始运行"), std::string::npos);
  {
    FtpClient client("::1", v6Port);
    EXPECT_EQ(client.login("alice", "s3cret"), "230 Login successful.");
  }
  // The IPv4 check passes (its thread has ended); the IPv6 one refuses.
  SettingVars again = goodVars();
  EXPECT_FALSE(control.startServer(again));
  EXPECT_EQ(output.takeAll(), "[FTP IPv6]正在运行\n");

  // Clearing the log makes the Stop output below start it, so rfind at 0 can check the opening
  // lines.
  log.clear();
  control.closeServer();
  // Stop says IPv4 has no server before it begins stopping IPv6.
  EXPECT_EQ(said().rfind("当前没有[FTP IPv4]服务\n[FTP IPv6]正在停止...\n", 0), 0u) << log;
  EXPECT_NE(log.find("已停止[FTP IPv6]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[FTP IPv6]服务线程已退出\n\n"), std::string::npos) << log;
  EXPECT_FALSE(control.isAnyServerAlive());
  ::close(holder);
}

TEST_F(ServerControlTest, FailuresAfterTheChecksEndStartWithAReport) {
  struct Case {
    const char* name;
    std::function<void(SettingVars&)> change;
    std::string report;
  };
  // A regular file, used both as a bad home directory and as the parent of a settings path that
  // cannot be written.
  const std::filesystem::path file = temp / "a-file";
  testing::writeFile(file, "not a directory");
  const Case cases[] = {
      {"home is a file",
       [&](SettingVars& v) {
         v.directories = {file.string()};
         v.shownDirectory = file.string();
       },
       "no such directory"},
      {"settings cannot be written",
       [&](SettingVars&) { settings.savePath = (file / "Brimlet.json").string(); },
       "Exception in startServer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingVars vars = goodVars();
    c.change(vars);
    EXPECT_FALSE(control.startServer(vars));
    const std::string text = output.takeAll();
    // Both failures come after validation passes, so they appear as an exception report, and no
    // server thread may have started.
    EXPECT_NE(text.find("Exception in startServer:\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.report), std::string::npos) << text;
    EXPECT_EQ(text.find("[FTP IPv4]开启中"), std::string::npos) << "a server thread started";
    EXPECT_FALSE(control.isAnyServerAlive());
  }
}

}  // namespace
}  // namespace brimlet
