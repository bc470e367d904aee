// Session log lines: the prefix, the normal style (command outcomes of log_cmds_list) and the
// debug style (every line in and out), the transfer line, and no password anywhere.
#include <gtest/gtest.h>

#include "recording_handler.hpp"
#include "session_fixture.hpp"

namespace quaywire::test {
namespace {

using SessionLog = SessionFixture;

// At INFO level only the listed commands are logged, so NOOP and FOO leave no line. The USER and
// PASS steps log failure and success lines, and a too-long line logs its own message. The bracket
// in the prefix holds the username while a user is logged in.
TEST_F(SessionLog, NormalStyleWritesOutcomesOfListedCommandsOnly) {
  LogCapture logs(LogLevel::INFO);
  auto s = open_session();
  const std::string prefix = "127.0.0.1:" + std::to_string(s->remote_port) + "-[";
  greet();
  ask("USER bob");
  ask("PASS wrong");
  login("reader", "pw");
  // The backslash in the path is logged unchanged in the MKD line.
  ask("MKD new\\dir");
  ask("NOOP");
  ask("FOO");
  ask("REIN");
  cmd(std::string(2100, 'x'));
  read_line();
  read_line();
  s->close();

  const std::string home = home_.path();
  const std::vector<std::string> want = {
      prefix + "] FTP session opened (connect)",
      prefix + "] USER 'bob' failed login.",
      prefix + "reader] USER 'reader' logged in.",
      prefix + "reader] MKD " + home + "/new\\dir 550 'Not enough privileges.'",
      prefix + "] REIN 230",
      prefix + "] Command too long.",
      prefix + "] FTP session closed (disconnect).",
  };
  EXPECT_EQ(logs.lines(), want) << logs.all();
}

// At DEBUG level each line in and each reply out is logged with an arrow. The PASS argument is
// replaced by asterisks whatever its case or spacing, so neither password appears in the log.
TEST_F(SessionLog, DebugStyleTracesLinesAndMasksThePassword) {
  LogCapture logs(LogLevel::DEBUG);
  open_session();
  greet();
  ask("USER bob");
  ask("pass secret");
  ask("REIN");
  ask("USER bob");
  ask("PASS  wrong word");
  const std::string all = logs.all();
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  EXPECT_EQ(all.find("wrong"), std::string::npos) << all;
  EXPECT_TRUE(logs.contains("-[] -> 220 quaywire 1.5.9 ready.")) << all;
  EXPECT_TRUE(logs.contains("-[] <- USER bob")) << all;
  EXPECT_TRUE(logs.contains("-[bob] <- pass ******")) << all;
  EXPECT_TRUE(logs.contains("-[bob] <- PASS ******")) << all;
  EXPECT_TRUE(logs.contains("-[bob] -> 230 Login successful.")) << all;
  EXPECT_TRUE(logs.contains("-> 230 Ready for new user.")) << all;
  EXPECT_TRUE(logs.contains("USER 'bob' failed login.")) << all;
  // log_cmd is silent in this style.
  EXPECT_FALSE(logs.contains("REIN 230")) << all;
}

// log_transfer writes the command, path, completed as 0 or 1, bytes and seconds, with whole
// seconds shown as 2.0.
TEST_F(SessionLog, TransferLine) {
  LogCapture logs;
  auto s = open_session();
  struct Case {
    bool completed;
    double elapsed;
    std::int64_t bytes;
    std::string want;
  };
  const Case cases[] = {
      {true, 0.253, 524, "RETR /srv/a.bin completed=1 bytes=524 seconds=0.253"},
      {false, 2, 0, "RETR /srv/a.bin completed=0 bytes=0 seconds=2.0"},
  };
  for (const auto& c : cases) {
    s->log_transfer("RETR", "/srv/a.bin", false, c.completed, c.elapsed, c.bytes);
    EXPECT_TRUE(logs.contains("-[] " + c.want)) << logs.all();
  }
}

// %(name)s fields are filled from the session, %% becomes a single %, and an unknown field is left
// as written.
TEST_F(SessionLog, PrefixTemplateNamesSessionFields) {
  FTPHandler::log_prefix = "%(username)s@%(remote_ip)s %% %(unknown)s";
  LogCapture logs;
  auto s = open_session();
  greet();
  login();
  EXPECT_TRUE(logs.contains("bob@127.0.0.1 % %(unknown)s USER 'bob' logged in.")) << logs.all();
}

}  // namespace
}  // namespace quaywire::test
