// A control session on a loopback connection, driven in-process: the test holds the client
// socket and runs the session's loop in bounded passes with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quaywire/authorizers/dummy_authorizer.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/log/logger.hpp"

namespace quaywire::test {

// Restores every class-wide setting of FTPHandler that a test may change.
class SettingsGuard {
 public:
  SettingsGuard()
      : authorizer_(FTPHandler::authorizer),
        abstracted_fs_(FTPHandler::abstracted_fs),
        timeout_(FTPHandler::timeout),
        banner_(FTPHandler::banner),
        max_login_attempts_(FTPHandler::max_login_attempts),
        tcp_no_delay_(FTPHandler::tcp_no_delay),
        unicode_errors_(FTPHandler::unicode_errors),
        log_prefix_(FTPHandler::log_prefix),
        auth_failed_timeout_(FTPHandler::auth_failed_timeout),
        encoding_(FTPHandler::encoding),
        log_cmds_list_(FTPHandler::log_cmds_list) {}
  ~SettingsGuard() {
    FTPHandler::authorizer = authorizer_;
    FTPHandler::abstracted_fs = abstracted_fs_;
    FTPHandler::timeout = timeout_;
    FTPHandler::banner = banner_;
    FTPHandler::max_login_attempts = max_login_attempts_;
    FTPHandler::tcp_no_delay = tcp_no_delay_;
    FTPHandler::unicode_errors = unicode_errors_;
    FTPHandler::log_prefix = log_prefix_;
    FTPHandler::auth_failed_timeout = auth_failed_timeout_;
    FTPHandler::encoding = encoding_;
    FTPHandler::log_cmds_list = log_cmds_list_;
  }
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;

 private:
  std::shared_ptr<Authorizer> authorizer_;
  AbstractedFSFactory abstracted_fs_;
  double timeout_;
  std::string banner_;
  int max_login_attempts_;
  bool tcp_no_delay_;
  std::string unicode_errors_;
  std::string log_prefix_;
  double auth_failed_timeout_;
  std::string encoding_;
  std::vector<std::string> log_cmds_list_;
};

// Collects the messages of the "quaywire" logger (without the line prefix) at `level`.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::INFO)
      : old_level_(logger().level()),
        handler_(std::make_shared<StreamHandler>([this](std::string_view text) {
          std::lock_guard lock(mutex_);
          std::string line(text);
          while (!line.empty() && line.back() == '\n') line.pop_back();
          lines_.push_back(std::move(line));
        })) {
    handler_->set_formatter(std::make_shared<Formatter>());
    logger().set_level(level);
    logger().add_handler(handler_);
  }
  ~LogCapture() {
    logger().remove_handler(handler_);
    logger().set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  LogLevel old_level_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::shared_ptr<StreamHandler> handler_;
};

// A home directory for the test users, removed at the end.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qw-sess-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A connected pair over 127.0.0.1: the server side for the session, the client side for the
// test (non-blocking).
inline std::pair<Socket, Socket> loopback_pair() {
  Socket listener = Socket::create(AF_INET);
  listener.bind(Address{"127.0.0.1", 0});
  listener.listen(1);
  Socket client = Socket::create(AF_INET);
  if (client.connect(listener.getsockname()) != 0) throw std::runtime_error("connect failed");
  Address peer;
  int err = 0;
  Socket server;
  for (int i = 0; i < 1000 && !server; ++i) {
    server = listener.accept(&peer, &err);
    if (!server) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server) throw std::runtime_error("accept failed");
  client.set_blocking(false);
  return {std::move(server), std::move(client)};
}

// The session's loop, the client socket and what the client has received so far.
class SessionFixture : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    FTPHandler::auth_failed_timeout = 0.05;
    auto auth = std::make_shared<DummyAuthorizer>();
    auth->add_user("bob", "secret", home_.path(), "elradfmwMT");
    auth->add_user("reader", "pw", home_.path(), "elr");
    FTPHandler::authorizer = auth;
  }

  void TearDown() override {
    if (loop_) loop_->close();
  }

  // Creates the session on a new loopback connection with `make` (FTPHandler::create by default).
  template <class H = FTPHandler>
  std::shared_ptr<H> open_session(std::shared_ptr<FTPServer> server = nullptr) {
    auto [srv, cli] = loopback_pair();
    client_ = std::move(cli);
    auto s = H::create(std::move(srv), std::move(server), loop_.get());
    session_ = s;
    return s;
  }

  // Greets the session and reads the greeting.
  void greet() {
    session_->handle();
    read_line();
  }

  void send(std::string_view bytes) {
    std::size_t off = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (off < bytes.size() && Clock::now() < deadline) {
      IoResult r = client_.send(bytes.substr(off));
      off += r.bytes;
      if (r.error && r.error != EAGAIN) throw std::runtime_error("send failed");
      if (off < bytes.size()) pass(0.001);
    }
  }
  void cmd(std::string_view line) { send(std::string(line) + "\r\n"); }

  // One pass of the loop plus whatever the client can read now.
  void pass(double wait = 0.005) {
    if (loop_->socket_map.empty())
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    loop_->loop(wait, false);
    char buf[65536];
    while (!eof_) {
      IoResult r = client_.recv(buf, sizeof buf);
      if (r.error) break;
      if (r.bytes == 0) {
        eof_ = true;
        break;
      }
      received_.append(buf, r.bytes);
    }
  }

  // Runs the loop until `done` or `seconds` have passed; returns `done()`.
  bool drive(const std::function<bool()>& done, double seconds = 5) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < deadline) pass();
    return done();
  }

  // The next reply line (without CR LF), or "<timeout>".
  std::string read_line(double seconds = 5) {
    drive([&] { return received_.find("\r\n") != std::string::npos; }, seconds);
    const std::size_t end = received_.find("\r\n");
    if (end == std::string::npos) return "<timeout>";
    std::string line = received_.substr(0, end);
    received_.erase(0, end + 2);
    return line;
  }

  // Sends `line` and returns the reply line.
  std::string ask(std::string_view line) {
    cmd(line);
    return read_line();
  }

  bool wait_eof(double seconds = 5) {
    return drive([&] { return eof_; }, seconds);
  }

  void login(const std::string& user = "bob", const std::string& pass = "secret") {
    ASSERT_EQ(ask("USER " + user), "331 Username ok, send password.");
    ASSERT_EQ(ask("PASS " + pass), "230 Login successful.");
  }

  SettingsGuard settings_;
  TempHome home_;
  std::shared_ptr<detail::IOLoopBase> loop_ = Epoll::factory();
  std::shared_ptr<FTPHandler> session_;
  Socket client_;
  std::string received_;
  bool eof_ = false;
};

}  // namespace quaywire::test
