// The control session core: greeting, line checks in their order, the line limit, decoding,
// dispatch, replies the encoding cannot carry, time-outs and the close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/handlers/handler_factory.hpp"
#include "quaywire/servers/ftp_server.hpp"
#include "recording_handler.hpp"
#include "session_fixture.hpp"

namespace quaywire::test {
namespace {

using SessionCore = SessionFixture;

// Each case sets the class-wide banner before opening a new session, so the greeting uses it. A
// banner of up to 75 characters fits on one "220 " line. At 76 the reply switches to a "220-" line
// followed by a bare "220 " closing line.
TEST_F(SessionCore, GreetingFollowsThe75CharacterRule) {
  struct Case {
    std::string banner;
    std::vector<std::string> want;
  };
  // b75 sits exactly on the limit and b76 is one past it, which are the two sides of the boundary.
  const std::string b75(75, 'x');
  const std::string b76(76, 'y');
  // 75 characters, not bytes: "é" is two bytes in UTF-8.
  const std::string wide = std::string(73, 'z') + "\xC3\xA9\xC3\xA9";
  // The wide banner has 73 + 2 = 75 characters but 77 bytes, so a one-line reply for it shows the
  // limit counts characters.
  const Case cases[] = {
      {"quaywire 1.5.9 ready.", {"220 quaywire 1.5.9 ready."}},
      {b75, {"220 " + b75}},
      {b76, {"220-" + b76, "220 "}},
      {wide, {"220 " + wide}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banner);
    FTPHandler::banner = c.banner;
    auto s = open_session();
    // The received buffer and the EOF flag are reset for each case, so each case reads only its
    // own session's greeting.
    received_.clear();
    eof_ = false;
    // handle() is what sends the greeting, so it has to run before the expected lines are read.
    s->handle();
    for (const auto& line : c.want) EXPECT_EQ(read_line(), line);
    // The session is closed so that it cannot write into the next case's reads.
    s->close();
  }
}

TEST_F(SessionCore, DefaultBannerNamesTheVersion) {
  // Checks the default value, which is also the banner of the first greeting case above.
  EXPECT_EQ(FTPHandler::banner, "quaywire 1.5.9 ready.");
}

// No login happens here, so the cases show the checks in order: unknown word (500), argument shape
// (501), login needed (530), and the commands allowed before login.
TEST_F(SessionCore, ChecksBeforeLogin) {
  open_session();
  greet();
  struct Case {
    std::string line, reply;
  };
  // The command word is upper-cased, and only the first word is echoed in the 500 text, except
  // after SITE, where the second word joins it. One trailing space counts as no argument for NOOP,
  // but two spaces leave a space as the argument. PASS before USER gets 503 rather than 530.
  const Case cases[] = {
      {"FOO", "500 Command \"FOO\" not understood."},
      {"", "500 Command \"\" not understood."},
      {"foo bar", "500 Command \"FOO\" not understood."},
      {"noop", "200 I successfully did nothing'."},
      {"NOOP ", "200 I successfully did nothing'."},
      {"NOOP  ", "501 Syntax error: command does not accept arguments."},
      {"NOOP x", "501 Syntax error: command does not accept arguments."},
      {"USER", "501 Syntax error: command needs an argument."},
      {"USER ", "501 Syntax error: command needs an argument."},
      {"SITE", "501 Syntax error: command needs an argument."},
      {"SITE foo", "500 Command \"SITE FOO\" not understood."},
      {"PWD", "530 Log in with USER and PASS first."},
      {"CWD /", "530 Log in with USER and PASS first."},
      {"STAT /", "530 Log in with USER and PASS first."},
      // A first word ending in ABOR is ABOR, which needs a login.
      {"\xF2xABOR", "530 Log in with USER and PASS first."},
      {"PASS x", "503 Login with USER first."},
      {"SYST", "215 UNIX Type: L8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // ask sends one line and returns the single reply line.
    EXPECT_EQ(ask(c.line), c.reply);
  }
}

// "xxquit" is answered as QUIT, and the server then closes, so wait_eof sees the end of the
// stream.
TEST_F(SessionCore, FirstWordEndingInQuitQuits) {
  open_session();
  greet();
  EXPECT_EQ(ask("xxquit"), "221 Goodbye.");
  EXPECT_TRUE(wait_eof());
}

// sub is a real directory for the MFMT path case. out is a link to the filesystem root, so CWD
// must resolve the link before the home check refuses it.
TEST_F(SessionCore, ChecksAfterLoginMapPathsAndRefuse) {
  std::filesystem::create_directory(home_.path() + "/sub");
  std::filesystem::create_directory_symlink("/", home_.path() + "/out");
  // RecordingHandler stores every dispatched call in calls, which lets the test see what reached a
  // handler.
  auto s = open_session<RecordingHandler>();
  greet();
  login();
  struct Case {
    std::string line, reply;
  };
  // Each refusal comes before dispatch: a link that leaves the home, a glob in STAT, and SITE
  // CHMOD or MFMT given only one argument.
  const Case cases[] = {
      {"CWD out", "550 '/' points to a path which is outside the user's root directory."},
      {"STAT *.txt", "550 Globbing not supported."},
      {"SITE CHMOD 755", "501 Syntax error: command needs two arguments."},
      {"MFMT 20200101000000", "501 Syntax error: command needs two arguments."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(c.line), c.reply);
  }
  // None of the refused lines reached a handler.
  for (const auto& call : s->calls) EXPECT_TRUE(call.cmd == "USER" || call.cmd == "PASS");

  // What the handlers receive: real paths, SITE re-keyed, the value split off.
  struct Dispatched {
    std::string line, cmd, arg;
    std::optional<std::string> value;
  };
  const std::string h = home_.path();
  // The argument keeps inner spaces after the single separator ("retr  b" gives "/ b"). SITE CHMOD
  // and MFMT take their first word as the value and map the rest. A LIST argument starting with
  // "-" is dropped only when it is the whole argument. A command with no argument gets the current
  // directory, and ".." cannot climb above the home.
  const Dispatched ds[] = {
      {"retr  b", "RETR", h + "/ b", std::nullopt},
      {"site chmod 755 f", "SITE CHMOD", h + "/f", "755"},
      {"MFMT 20200101000000 sub/a b", "MFMT", h + "/sub/a b", "20200101000000"},
      {"LIST -la", "LIST", h, std::nullopt},
      {"LIST -la /sub", "LIST", h + "/-la /sub", std::nullopt},
      {"CWD", "CWD", h, std::nullopt},
      {"CDUP", "CDUP", h, std::nullopt},
      {"NLST", "NLST", h, std::nullopt},
      {"DELE ../../x", "DELE", h + "/x", std::nullopt},
  };
  for (const auto& d : ds) {
    SCOPED_TRACE(d.line);
    // Calls are cleared for each case, so the size check counts only this line's dispatch.
    s->calls.clear();
    cmd(d.line);
    // The reply is read and discarded so the next case's reads stay aligned; only the recorded
    // call is checked.
    read_line();
    ASSERT_EQ(s->calls.size(), 1u);
    EXPECT_EQ(s->calls[0].cmd, d.cmd);
    EXPECT_EQ(s->calls[0].arg, d.arg);
    EXPECT_EQ(s->calls[0].value, d.value);
  }
}

// The reader account is refused both MKD and DELE. The missing directory shows the refusal came
// before any change on disk.
TEST_F(SessionCore, PermissionLetterIsCheckedOnTheRealPath) {
  open_session();
  greet();
  login("reader", "pw");
  EXPECT_EQ(ask("MKD newdir"), "550 Not enough privileges.");
  EXPECT_EQ(ask("DELE f"), "550 Not enough privileges.");
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/newdir"));
}

TEST_F(SessionCore, LineLimitIs2048Bytes) {
  open_session();
  greet();
  // 2048 bytes are a line; 2049 are not.
  const std::string at_limit(2048, 'A');
  // A 2048-byte line is still read as a command, so it reaches the unknown-command reply with the
  // whole text echoed.
  EXPECT_EQ(ask(at_limit), "500 Command \"" + at_limit + "\" not understood.");
  // One byte over the limit, the line is refused as too long instead of being dispatched.
  cmd(std::string(2049, 'B'));
  EXPECT_EQ(read_line(), "500 Command too long.");
  // The buffer was emptied, so the CR LF ends an empty line.
  EXPECT_EQ(read_line(), "500 Command \"\" not understood.");

  // A line ended by LF alone is not complete; once 2048 bytes pile up it is refused.
  send("NOOP\n");
  // Twenty loop passes with no output show that the LF-terminated bytes are held and not answered.
  for (int i = 0; i < 20; ++i) pass();
  EXPECT_EQ(received_, "");
  // The 5 buffered bytes plus 2100 go over 2048, so the refusal comes without any CR LF.
  send(std::string(2100, 'C'));
  EXPECT_EQ(read_line(), "500 Command too long.");
  // After the refusal the buffer starts empty, so a plain NOOP is answered normally again.
  EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");
}

// Three lines in one send give three replies in order, so the buffer is split at each CR LF before
// the next read.
TEST_F(SessionCore, SeveralLinesInOneReadAreAnsweredInOrder) {
  open_session();
  greet();
  send("NOOP\r\nSYST\r\nFOO\r\n");
  EXPECT_EQ(read_line(), "200 I successfully did nothing'.");
  EXPECT_EQ(read_line(), "215 UNIX Type: L8");
  EXPECT_EQ(read_line(), "500 Command \"FOO\" not understood.");
}

TEST_F(SessionCore, UndecodableBytesAreReplacedOrRefused) {
  auto s = open_session();
  greet();
  // With the default settings the \xFF byte cannot be decoded, and it is replaced in the stored
  // username rather than refused.
  cmd("USER a\xFF" "b");
  read_line();
  EXPECT_EQ(s->username, "a\xEF\xBF\xBD" "b");
  s->close();

  // The setting is class-wide, so sessions opened after this line decode GBK; a new session is
  // opened for each setting.
  FTPHandler::encoding = "gbk";
  s = open_session();
  greet();
  // "中文" in GBK, then a lead byte without its trail byte.
  cmd("USER \xD6\xD0\xCE\xC4\x81");
  read_line();
  // The two GBK characters arrive as UTF-8, and the lone lead byte is replaced in the same way as
  // \xFF above.
  EXPECT_EQ(s->username, "\xE4\xB8\xAD\xE6\x96\x87\xEF\xBF\xBD");
  s->close();

  // With strict, undecodable input gets a 501 and the USER command is not run, so the username
  // stays empty.
  FTPHandler::unicode_errors = "strict";
  s = open_session();
  greet();
  EXPECT_EQ(ask("USER \x81"), "501 Can't decode command.");
  EXPECT_EQ(s->username, "");
  // The undecodable bytes do not stick to the next line.
  EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");
}

// With GBK as the encoding, a reply containing a character GBK lacks is replaced by a 501 that
// names the filesystem encoding. None of the original reply is sent, and the session keeps working
// afterwards.
TEST_F(SessionCore, ReplyTheEncodingCannotCarryGets501AndNothingElse) {
  FTPHandler::encoding = "gbk";
  auto s = open_session();
  greet();
  login();
  // Setting cwd directly puts the character into PWD's reply without going through CWD.
  s->fs->cwd = "/\xF0\x9F\x98\x80";  // an emoji: not in GBK
  EXPECT_EQ(ask("PWD"), "501 can't decode path (server filesystem encoding is utf-8)");
  EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");
  // Encoded text that GBK has goes out in GBK.
  s->fs->cwd = "/\xE4\xB8\xAD";
  EXPECT_EQ(ask("PWD"), "257 \"/\xD6\xD0\" is the current directory.");
}

// A quote inside the directory name is doubled within the quoted path, for both PWD and XPWD.
TEST_F(SessionCore, PwdDoublesQuotes) {
  auto s = open_session();
  greet();
  login();
  s->fs->cwd = "/a\"b";
  EXPECT_EQ(ask("PWD"), "257 \"/a\"\"b\" is the current directory.");
  EXPECT_EQ(ask("XPWD"), "257 \"/a\"\"b\" is the current directory.");
}

// A derived interpreter with its own table row and handler, and without NOOP's handler.
class ExtendedHandler : public FTPHandler {
 public:
  // Wraps the protected constructor in a shared_ptr and passes it to setup together with the
  // socket.
  static std::shared_ptr<ExtendedHandler> create(Socket sock, std::shared_ptr<FTPServer> server,
                                                 detail::IOLoopBase* ioloop = nullptr) {
    return setup(std::shared_ptr<ExtendedHandler>(new ExtendedHandler(std::move(server), ioloop)),
                 std::move(sock));
  }
  // Built once, on first use, as a copy of proto_cmds with an XTST row added; the row takes an
  // optional argument and has its own help text.
  static const CommandTable& table() {
    static const CommandTable t = [] {
      CommandTable c = proto_cmds;
      c.set("XTST", CommandRow{std::nullopt, false, Arg::optional, "Syntax: XTST."});
      return c;
    }();
    return t;
  }
  // Overriding this makes the session check lines against the extended table, so XTST passes the
  // unknown-command check.
  const CommandTable& get_proto_cmds() const override { return table(); }
  // Maps XTST to ftp_XTST and takes every other handler from plain_dispatch_table. NOOP is then
  // erased, so NOOP stays in the command table but has no handler.
  const DispatchTable& dispatch_table() const override {
    static const DispatchTable t = [] {
      DispatchTable d = make_dispatch_table(
          table(), {{"XTST", handler_of(&ExtendedHandler::ftp_XTST)}}, &plain_dispatch_table());
      d.erase("NOOP");
      return d;
    }();
    return t;
  }
  // Echoes the argument in brackets, so the test can see inner spaces reach the handler unchanged.
  void ftp_XTST(const std::string& arg) { respond("200 tested [" + arg + "]"); }

 protected:
  using FTPHandler::FTPHandler;

};

TEST_F(SessionCore, DerivedClassAddsHandlersAndMissingOnesAnswer502) {
  open_session<ExtendedHandler>();
  greet();
  // The lower-case word is matched to XTST, and "a  b" keeps its double space.
  EXPECT_EQ(ask("xtst a  b"), "200 tested [a  b]");
  // NOOP still passes the table checks, but with no handler it gets 502 instead of 500.
  EXPECT_EQ(ask("NOOP"), "502 Command not implemented.");
}

// A 0.05 s timeout lets the idle timer fire within the test; the session then sends 421 and
// closes.
TEST_F(SessionCore, IdleTimeOutRepliesAndCloses) {
  FTPHandler::timeout = 0.05;
  open_session();
  greet();
  EXPECT_EQ(read_line(), "421 Control connection timed out.");
  EXPECT_TRUE(wait_eof());
}

TEST_F(SessionCore, IdleTimerMovesWithTheSessionAndThenUsesTheFullTimeout) {
  FTPHandler::timeout = 300;
  auto s = open_session();
  greet();
  // Suspending returns the time left on the running timer, which lies in (0, 300].
  auto remaining = s->suspend_idle_timer();
  ASSERT_TRUE(remaining.has_value());
  EXPECT_GT(*remaining, 0);
  EXPECT_LE(*remaining, 300);
  // A second suspend finds no running timer and returns nothing.
  EXPECT_FALSE(s->suspend_idle_timer().has_value());

  // Resuming with 120 starts a timer with that delay rather than the configured 300.
  s->resume_idle_timer(120);
  ASSERT_TRUE(s->_idler);
  EXPECT_EQ(s->_idler->delay(), 120);
  // A command handled after resuming resets the timer to the full configured timeout.
  EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");
  ASSERT_TRUE(s->_idler && !s->_idler->cancelled());
  EXPECT_EQ(s->_idler->delay(), 300);

  // A resumed countdown that has run out fires on the new loop.
  s->suspend_idle_timer();
  // Resuming with zero time left makes the timer fire at once, which gives the time-out reply and
  // the close.
  s->resume_idle_timer(0);
  EXPECT_EQ(read_line(), "421 Control connection timed out.");
  EXPECT_TRUE(wait_eof());
}

TEST_F(SessionCore, TimeoutZeroMeansNoIdleTimer) {
  // With a timeout of 0 no timer is created, so there is nothing to suspend.
  FTPHandler::timeout = 0;
  auto s = open_session();
  EXPECT_FALSE(s->_idler);
  EXPECT_FALSE(s->suspend_idle_timer().has_value());
}

// handle_max_cons and handle_max_cons_per_ip each send their own 421 text and then close the
// session.
TEST_F(SessionCore, LimitRepliesClose) {
  auto s = open_session();
  s->handle_max_cons();
  EXPECT_EQ(read_line(), "421 Too many connections. Service temporarily unavailable.");
  EXPECT_TRUE(wait_eof());
  EXPECT_TRUE(s->_closed);

  // The fixture's received data and EOF flag are reset before the second session is read.
  received_.clear();
  eof_ = false;
  s = open_session();
  s->handle_max_cons_per_ip();
  EXPECT_EQ(read_line(), "421 Too many connections from the same IP address.");
  EXPECT_TRUE(wait_eof());
}

// connects counts the opening hook once. Two close() calls must still run the disconnect hook only
// once.
TEST_F(SessionCore, CloseTwiceRunsOnDisconnectOnce) {
  auto s = open_session<RecordingHandler>();
  greet();
  EXPECT_EQ(s->connects, 1);
  s->close();
  s->close();
  EXPECT_TRUE(wait_eof());
  // The loop passes give any deferred disconnect work a chance to run before the count is checked.
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(s->disconnects, 1);
  // A closed session dispatches nothing.
  s->_last_response = "untouched";
  // On a closed session, process_command leaves _last_response untouched, so nothing was
  // dispatched or answered.
  s->process_command("NOOP", "", std::nullopt);
  EXPECT_EQ(s->_last_response, "untouched");
}

// The client closes its socket; drive runs the loop until the session notices, closes, and runs
// the hook once.
TEST_F(SessionCore, PeerClosingClosesTheSession) {
  auto s = open_session<RecordingHandler>();
  greet();
  client_.close();
  drive([&] { return s->_closed; });
  EXPECT_TRUE(s->_closed);
  drive([&] { return s->disconnects == 1; });
  EXPECT_EQ(s->disconnects, 1);
}

// Closing the session closes a busy data channel and clears the pointer to it. The filesystem view
// loses its back pointer and is released by the session.
TEST_F(SessionCore, CloseClosesDataChannelQueuesAndDetachesTheView) {
  auto s = open_session();
  greet();
  login();
  auto dc = std::make_shared<FakeDataChannel>(s, true);
  s->data_channel = dc;
  // view keeps the filesystem object alive, so its cmd_channel can be checked after the session
  // lets it go.
  auto view = s->fs;
  s->close();
  EXPECT_TRUE(dc->closed);
  EXPECT_FALSE(s->data_channel);
  EXPECT_EQ(view->cmd_channel, nullptr);
  EXPECT_FALSE(s->fs);
  // _on_dtp_close during the close leaves no timer behind.
  EXPECT_TRUE(!s->_idler || s->_idler->cancelled());
}

TEST_F(SessionCore, DescriptionNamesClassAddressUserAndDataChannel) {
  auto s = open_session<RecordingHandler>();
  greet();
  // remote_port is the client's port, which is only known at run time, so the expected address is
  // built here.
  const std::string addr = "addr='127.0.0.1:" + std::to_string(s->remote_port) + "'";
  EXPECT_EQ(s->repr().rfind("<RecordingHandler(id=", 0), 0u) << s->repr();
  EXPECT_NE(s->repr().find(addr), std::string::npos) << s->repr();
  // Before login the description has no user field.
  EXPECT_EQ(s->repr().find("user="), std::string::npos);
  login();
  s->data_channel = std::make_shared<FakeDataChannel>(s, true);
  // Extra fields are added to the description. A backslash in a string is doubled inside quotes, a
  // true bool prints as True, and the data channel adds bytes-trans with the fake channel's 42.
  const std::string info = s->get_repr_info_str({{"user", std::string("x\\y")}, {"extra", true}});
  EXPECT_NE(info.find("user='x\\\\y'"), std::string::npos) << info;
  EXPECT_NE(info.find("bytes-trans=42"), std::string::npos) << info;
  EXPECT_NE(info.find("extra=True"), std::string::npos) << info;
  s->data_channel.reset();
}

TEST_F(SessionCore, ServerIpMapLosesTheSessionAtClose) {
  auto server = FTPServer::create(Address{"127.0.0.1", 0}, handler_class<FTPHandler>(), loop_);
  Socket client = Socket::create(AF_INET);
  client.connect(server->address());
  // The fixture's client_ is replaced, so read_line and ask talk to this server's session.
  client_ = std::move(client);
  client_.set_blocking(false);
  EXPECT_EQ(read_line(), "220 quaywire 1.5.9 ready.");
  EXPECT_EQ(server->ip_map_count("127.0.0.1"), 1u);
  EXPECT_EQ(ask("QUIT"), "221 Goodbye.");
  EXPECT_TRUE(wait_eof());
  EXPECT_EQ(server->ip_map_count("127.0.0.1"), 0u);
}

}  // namespace
}  // namespace quaywire::test
