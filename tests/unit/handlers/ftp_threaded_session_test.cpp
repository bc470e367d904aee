// A session handed over to a thread of its own: its idle timer and its delayed login refusal run
// on the session's loop, and its address leaves the server's ip_map when it closes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "quaywire/handlers/handler_factory.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/servers/threaded_ftp_server.hpp"
#include "session_fixture.hpp"

namespace quaywire::test {
namespace {

// A blocking client with a receive time-out, reading CR LF lines.
class LineClient {
 public:
  // The 5-second SO_RCVTIMEO makes recv fail after 5 s of silence, which line() reports as
  // "<timeout>" instead of blocking forever.
  explicit LineClient(const Address& addr) : sock_(Socket::create(AF_INET)) {
    timeval tv{5, 0};
    ::setsockopt(sock_.fileno(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (sock_.connect(addr) != 0) throw std::runtime_error("connect failed");
  }
  void send_line(const std::string& line) {
    const std::string data = line + "\r\n";
    sock_.send(data);
  }
  // The next line, "<eof>" at the end of the stream, "<timeout>" after 5 s of silence.
  std::string line() {
    for (;;) {
      // A complete line already in the buffer is returned first; only otherwise does the client
      // read more.
      const std::size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string l = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return l;
      }
      char tmp[4096];
      IoResult r = sock_.recv(tmp, sizeof tmp);
      if (r.error) return "<timeout>";
      if (r.bytes == 0) return "<eof>";
      buf_.append(tmp, r.bytes);
    }
  }

 private:
  Socket sock_;
  std::string buf_;
};

// Each test gets its own settings guard, temporary home and epoll loop. start() then runs a
// threaded server on a separate thread.
class ThreadedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto auth = std::make_shared<DummyAuthorizer>();
    auth->add_user("bob", "secret", home_.path());
    FTPHandler::authorizer = auth;
    // A 0.05 s refusal delay keeps the delayed-refusal test short.
    FTPHandler::auth_failed_timeout = 0.05;
  }
  void start() {
    server_ = ThreadedFTPServer::create(Address{"127.0.0.1", 0}, handler_class<FTPHandler>(),
                                        loop_);
    // The lambda holds its own shared_ptr to the server, so the server stays alive while the
    // thread runs it with a 0.05 s poll timeout.
    thread_ = std::thread([s = server_] { s->serve_forever(0.05, true, true); });
  }
  // The server is closed before its thread is joined.
  void TearDown() override {
    if (server_) server_->close_all();
    if (thread_.joinable()) thread_.join();
  }
  // Checks every 5 ms for up to 5 s, because the session closes on another thread and the count
  // may drop some time after the client sees EOF.
  bool ip_map_empties() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_->ip_map_count("127.0.0.1") != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server_->ip_map_count("127.0.0.1") == 0;
  }

  SettingsGuard settings_;
  TempHome home_;
  std::shared_ptr<detail::IOLoopBase> loop_ = Epoll::factory();
  std::shared_ptr<ThreadedFTPServer> server_;
  std::thread thread_;
};

// The 0.2 s idle timer fires on the session's loop in the worker thread: it sends 421 and closes,
// and the address then leaves ip_map.
TEST_F(ThreadedSession, IdleTimerFiresOnTheSessionLoop) {
  FTPHandler::timeout = 0.2;
  start();
  LineClient c(server_->address());
  EXPECT_EQ(c.line(), "220 quaywire 1.5.9 ready.");
  EXPECT_EQ(c.line(), "421 Control connection timed out.");
  EXPECT_EQ(c.line(), "<eof>");
  EXPECT_TRUE(ip_map_empties());
}

// The NOOP sent during the refusal delay is answered after the 530, in the same order as with a
// single loop. A good login and QUIT then close the session and empty ip_map.
TEST_F(ThreadedSession, DelayedRefusalThenLoginAndQuit) {
  start();
  LineClient c(server_->address());
  EXPECT_EQ(c.line(), "220 quaywire 1.5.9 ready.");
  c.send_line("USER bob");
  EXPECT_EQ(c.line(), "331 Username ok, send password.");
  c.send_line("PASS wrong");
  c.send_line("NOOP");
  EXPECT_EQ(c.line(), "530 Authentication failed.");
  EXPECT_EQ(c.line(), "200 I successfully did nothing'.");
  c.send_line("USER bob");
  c.send_line("PASS secret");
  EXPECT_EQ(c.line(), "331 Username ok, send password.");
  EXPECT_EQ(c.line(), "230 Login successful.");
  c.send_line("QUIT");
  EXPECT_EQ(c.line(), "221 Goodbye.");
  EXPECT_EQ(c.line(), "<eof>");
  EXPECT_TRUE(ip_map_empties());
}

}  // namespace
}  // namespace quaywire::test
