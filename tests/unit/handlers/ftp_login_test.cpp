// USER, PASS, REIN, QUIT: replies, the delayed refusal, the disconnect after the last allowed
// failure, the account flush and running as the user.
#include <gtest/gtest.h>

#include <stdexcept>

#include "quaywire/authorizers/errors.hpp"
#include "recording_handler.hpp"
#include "session_fixture.hpp"

namespace quaywire::test {
namespace {

using Login = SessionFixture;

// After a good login the session keeps the password and has a filesystem view rooted at the home,
// with cwd "/" and a pointer back to the session. The login hook has run once for bob, and a
// second PASS gets 503.
TEST_F(Login, SuccessOpensTheViewAtTheHome) {
  auto s = open_session<RecordingHandler>();
  greet();
  login();
  EXPECT_TRUE(s->authenticated);
  EXPECT_EQ(s->password, "secret");
  ASSERT_TRUE(s->fs);
  EXPECT_EQ(s->fs->root, home_.path());
  EXPECT_EQ(s->fs->cwd, "/");
  EXPECT_EQ(s->fs->cmd_channel, s.get());
  EXPECT_EQ(s->logins, std::vector<std::string>{"bob"});
  EXPECT_EQ(ask("PWD"), "257 \"/\" is the current directory.");
  EXPECT_EQ(ask("PASS secret"), "503 User already authenticated.");
}

// An 80-character login message is over the 75-character limit, so the 230 reply uses a
// continuation line and then a bare "230 ".
TEST_F(Login, LongLoginMessageIsSentOnTwoLines) {
  auto auth = std::make_shared<DummyAuthorizer>();
  const std::string msg(80, 'w');
  auth->add_user("bob", "secret", home_.path(), "elr", msg);
  FTPHandler::authorizer = auth;
  open_session();
  greet();
  EXPECT_EQ(ask("USER bob"), "331 Username ok, send password.");
  EXPECT_EQ(ask("PASS secret"), "230-" + msg);
  EXPECT_EQ(read_line(), "230 ");
}

// auth_failed_timeout delays the 530 reply. The NOOP sent during the delay is answered only after
// it, and in order.
TEST_F(Login, RefusalIsDelayedAndInputWaits) {
  FTPHandler::auth_failed_timeout = 0.3;
  auto s = open_session<RecordingHandler>();
  greet();
  EXPECT_EQ(ask("USER bob"), "331 Username ok, send password.");
  cmd("PASS wrong");
  // Well inside the delay: nothing is answered yet.
  drive([] { return false; }, 0.1);
  EXPECT_EQ(received_, "");
  // Sent during the delay, read only after it.
  cmd("NOOP");
  EXPECT_EQ(read_line(), "530 Authentication failed.");
  EXPECT_EQ(read_line(), "200 I successfully did nothing'.");
  // The refusal counts one attempt, clears the username and passes the name and password to the
  // failure hook, so the next PASS needs a new USER.
  EXPECT_EQ(s->attempted_logins, 1);
  EXPECT_EQ(s->username, "");
  ASSERT_EQ(s->failed_logins.size(), 1u);
  EXPECT_EQ(s->failed_logins[0], std::make_pair(std::string("bob"), std::string("wrong")));
  EXPECT_EQ(ask("PASS secret"), "503 Login with USER first.");
}

// All three lines arrive in one read. The first PASS is refused with a delay and clears the
// username, so the second PASS gets 503 at once, and the delayed 530 comes last.
TEST_F(Login, LinesOfTheSameReadAreAnsweredBeforeTheRefusal) {
  open_session();
  greet();
  send("USER bob\r\nPASS wrong\r\nPASS again\r\n");
  EXPECT_EQ(read_line(), "331 Username ok, send password.");
  EXPECT_EQ(read_line(), "503 Login with USER first.");
  EXPECT_EQ(read_line(), "530 Authentication failed.");
}

// A successful login resets the failure count. Three failures in a row then close the session,
// whatever user names are used.
TEST_F(Login, ThirdFailureDisconnectsAndSuccessResetsTheCount) {
  auto s = open_session();
  greet();
  EXPECT_EQ(ask("USER bob"), "331 Username ok, send password.");
  EXPECT_EQ(ask("PASS x"), "530 Authentication failed.");
  // A success in between starts the count again.
  login();
  EXPECT_EQ(s->attempted_logins, 0);
  EXPECT_EQ(ask("REIN"), "230 Ready for new user.");
  // Different names in between still count.
  ask("USER bob");
  EXPECT_EQ(ask("PASS x"), "530 Authentication failed.");
  ask("USER nobody");
  EXPECT_EQ(ask("PASS x"), "530 Authentication failed.");
  ask("USER anonymous");
  // The third failure closes the session. Because the last name was anonymous, the reply uses the
  // anonymous text with "Disconnecting." added.
  EXPECT_EQ(ask("PASS x"), "530 Anonymous access not allowed. Disconnecting.");
  EXPECT_TRUE(wait_eof());
  EXPECT_TRUE(s->_closed);
}

// Refuses everyone with its own text.
class RefusingAuthorizer : public DummyAuthorizer {
 public:
  // general chooses between AuthorizerError and AuthenticationFailed, so both refusal paths of
  // PASS can be tested with the same text.
  explicit RefusingAuthorizer(std::string text, bool general = false)
      : text_(std::move(text)), general_(general) {}
  // Throws for every name and password, so every PASS fails.
  void validate_authentication(std::string_view, std::string_view, FTPHandler*) const override {
    if (general_) throw AuthorizerError(text_);
    throw AuthenticationFailed(text_);
  }

 private:
  std::string text_;
  bool general_;
};

// The authorizer's text is sent with its first letter upper-cased and the rest lower-cased, so
// "User Bob" becomes "User bob". An empty text falls back to a default, which differs for the
// anonymous user.
TEST_F(Login, RefusalTextIsCapitalised) {
  struct Case {
    std::shared_ptr<Authorizer> auth;
    std::string user, reply;
  };
  const Case cases[] = {
      {std::make_shared<RefusingAuthorizer>("User Bob is not allowed to login."), "Bob",
       "530 User bob is not allowed to login."},
      {std::make_shared<RefusingAuthorizer>("no such account", true), "bob",
       "530 No such account"},
      {std::make_shared<RefusingAuthorizer>(""), "anonymous", "530 Anonymous access not allowed."},
      {std::make_shared<RefusingAuthorizer>(""), "bob", "530 Authentication failed."},
  };
  // Each case gets its own session and a cleared buffer, so the replies of different cases do not
  // mix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FTPHandler::authorizer = c.auth;
    auto s = open_session();
    received_.clear();
    eof_ = false;
    greet();
    ask("USER " + c.user);
    EXPECT_EQ(ask("PASS pw"), c.reply);
    s->close();
  }
}

// Closing during the delay stops the 530 reply, but the failure hook still runs when the delay
// ends. attempted_logins stays at zero, and the loop's socket map ends empty.
TEST_F(Login, SessionClosedDuringTheDelaySendsNothingButFiresTheHook) {
  FTPHandler::auth_failed_timeout = 0.3;
  auto s = open_session<RecordingHandler>();
  greet();
  ask("USER bob");
  cmd("PASS wrong");
  // The PASS line has been read once the name is cleared; close before the delay is over.
  ASSERT_TRUE(drive([&] { return s->username.empty(); }));
  s->close();
  drive([&] { return !s->failed_logins.empty(); });
  EXPECT_EQ(s->failed_logins.size(), 1u);
  EXPECT_EQ(s->attempted_logins, 0);
  EXPECT_TRUE(wait_eof());
  EXPECT_EQ(received_, "");
  EXPECT_TRUE(loop_->socket_map.empty());
}

// USER while logged in runs the logout hook and drops authentication. It resets the transfer type
// to "a", the restart position and the pending rename, then asks for the new password; the reply
// text is also logged.
TEST_F(Login, UserWhileLoggedInFlushesTheAccount) {
  LogCapture logs;
  auto s = open_session<RecordingHandler>();
  greet();
  login();
  s->_current_type = "i";
  s->_restart_position = 10;
  s->_rnfr = "/x";
  s->_epsvall = true;
  EXPECT_EQ(ask("USER reader"), "331 Previous account information was flushed, send password.");
  EXPECT_TRUE(logs.contains("Previous account information was flushed, send password."));
  EXPECT_EQ(s->logouts, std::vector<std::string>{"bob"});
  EXPECT_FALSE(s->authenticated);
  EXPECT_EQ(s->username, "reader");
  EXPECT_EQ(s->password, "");
  EXPECT_EQ(s->_current_type, "a");
  EXPECT_EQ(s->_restart_position, 0);
  EXPECT_FALSE(s->_rnfr);
  // Left alone by the flush.
  EXPECT_TRUE(s->_epsvall);
  // The view is kept, yet PWD still needs a new login.
  EXPECT_TRUE(s->fs);
  EXPECT_EQ(ask("PWD"), "530 Log in with USER and PASS first.");
}

// REIN before login gets 530. After login it closes a data channel that is not busy and the
// passive listener, and it runs the logout hook.
TEST_F(Login, ReinClosesAnIdleDataChannelButLetsATransferFinish) {
  auto s = open_session<RecordingHandler>();
  greet();
  EXPECT_EQ(ask("REIN"), "530 Log in with USER and PASS first.");
  login();
  // The false flag marks this channel as the idle one; the busy channel below passes true.
  auto idle = std::make_shared<FakeDataChannel>(s, false);
  s->data_channel = idle;
  auto listener = Acceptor::create(loop_.get());
  listener->bind_af_unspecified(Address{"127.0.0.1", 0});
  listener->listen(1);
  s->_dtp_acceptor = listener;
  EXPECT_EQ(ask("REIN"), "230 Ready for new user.");
  EXPECT_TRUE(idle->closed);
  EXPECT_FALSE(s->data_channel);
  EXPECT_TRUE(listener->_closed);
  EXPECT_FALSE(s->_dtp_acceptor);
  EXPECT_EQ(s->logouts, std::vector<std::string>{"bob"});

  login();
  auto busy = std::make_shared<FakeDataChannel>(s, true);
  s->data_channel = busy;
  // With the busy channel REIN still answers 230 but keeps the channel. Closing the channel later
  // clears data_channel.
  EXPECT_EQ(ask("REIN"), "230 Ready for new user.");
  EXPECT_FALSE(busy->closed);
  EXPECT_EQ(s->data_channel, busy);
  busy->close();
  EXPECT_FALSE(s->data_channel);
}

// QUIT before login closes without running the logout hook, and the disconnect hook runs once.
TEST_F(Login, QuitBeforeLoginSaysGoodbyeAndCloses) {
  auto s = open_session<RecordingHandler>();
  greet();
  EXPECT_EQ(ask("QUIT"), "221 Goodbye.");
  EXPECT_TRUE(wait_eof());
  EXPECT_TRUE(s->logouts.empty());
  drive([&] { return s->disconnects > 0; });
  EXPECT_EQ(s->disconnects, 1);
}

// A 76-character quit message is over the limit, so it is split across a "221-" line and a bare
// "221 " line.
TEST_F(Login, QuitUsesTheUsersQuitMessage) {
  auto auth = std::make_shared<DummyAuthorizer>();
  const std::string bye(76, 'q');
  auth->add_user("bob", "secret", home_.path(), "elr", "Login successful.", bye);
  FTPHandler::authorizer = auth;
  auto s = open_session<RecordingHandler>();
  greet();
  login();
  EXPECT_EQ(ask("QUIT"), "221-" + bye);
  EXPECT_EQ(read_line(), "221 ");
  EXPECT_TRUE(wait_eof());
  EXPECT_EQ(s->logouts, std::vector<std::string>{"bob"});
}

// QUIT with a busy data channel answers at once but waits for the channel to close before closing,
// with _quit_pending set in the meantime.
TEST_F(Login, QuitWithADataChannelWaitsForItsClose) {
  auto s = open_session<RecordingHandler>();
  greet();
  login();
  auto dc = std::make_shared<FakeDataChannel>(s, true);
  s->data_channel = dc;
  EXPECT_EQ(ask("QUIT"), "221 Goodbye.");
  EXPECT_TRUE(s->_quit_pending);
  // Out of the loop's map, the session keeps itself until the channel closes.
  std::weak_ptr<RecordingHandler> weak = s;
  // Both the fixture's pointer and the test's pointer are dropped; the weak pointer then shows the
  // session is still alive on its own.
  session_.reset();
  s.reset();
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_FALSE(eof_);
  ASSERT_FALSE(weak.expired());
  // After QUIT, further commands get no reply, and ask returns its timeout marker.
  EXPECT_EQ(ask("NOOP"), "<timeout>");
  dc->close();
  EXPECT_TRUE(wait_eof());
  // Once the channel closes, the session is either freed or marked closed.
  EXPECT_TRUE(weak.expired() || weak.lock()->_closed);
}

// Records the impersonation calls.
class ImpersonationLog : public DummyAuthorizer {
 public:
  // Records each call as "on user/pass", so the test can check the pairing and order of calls.
  void impersonate_user(std::string_view user, std::string_view pass) const override {
    calls->push_back("on " + std::string(user) + "/" + std::string(pass));
  }
  void terminate_impersonation(std::string_view user) const override {
    calls->push_back("off " + std::string(user));
  }
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
};

// run_as_current_user starts the impersonation before the call and ends it afterwards, returning
// the callable's value. It also ends it when the callable throws or returns void, which gives
// three on/off pairs.
TEST_F(Login, RunAsCurrentUserAlwaysEndsTheImpersonation) {
  auto auth = std::make_shared<ImpersonationLog>();
  auth->add_user("bob", "secret", home_.path());
  FTPHandler::authorizer = auth;
  auto s = open_session();
  greet();
  login();
  EXPECT_EQ(s->run_as_current_user([] { return 7; }), 7);
  EXPECT_THROW(s->run_as_current_user([]() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  s->run_as_current_user([] {});
  const std::vector<std::string> want = {"on bob/secret", "off bob", "on bob/secret", "off bob",
                                         "on bob/secret", "off bob"};
  EXPECT_EQ(*auth->calls, want);
}

}  // namespace
}  // namespace quaywire::test
