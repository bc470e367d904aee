// A real server on 127.0.0.1 serving in a thread of its own, and a blocking raw-socket client
// with time limits, for the tests of the directory, listing and status commands.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quaywire/authorizers/dummy_authorizer.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/handlers/handler_factory.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/log/logger.hpp"
#include "quaywire/servers/ftp_server.hpp"
#include "quaywire/servers/threaded_ftp_server.hpp"

namespace quaywire::test {

// A socket with a receive and send time limit, closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline Fd connect_to(const std::string& ip, int port, double seconds = 10) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{static_cast<time_t>(seconds), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("connect to " + ip + ":" + std::to_string(port) + " failed");
  return fd;
}

// Everything the peer sends until it closes (or the time limit), as bytes.
inline std::string read_to_eof(const Fd& fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Splits CR LF-ended bytes into lines.
inline std::vector<std::string> split_lines(const std::string& data) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(data.substr(start) + "<no CR LF>");
      break;
    }
    lines.push_back(data.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// One control connection, read a line at a time.
class FtpClient {
 public:
  explicit FtpClient(int port) : port_(port), fd_(connect_to("127.0.0.1", port)) {
    greeting = read_line();
  }

  void send_line(const std::string& line) { send_raw(line + "\r\n"); }
  void send_raw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed: the next read says so
      off += static_cast<std::size_t>(n);
    }
  }

  // One line without CR LF; "<eof>" when the server closed, "<timeout>" after the time limit.
  std::string read_line() {
    for (;;) {
      const std::size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n == 0) return "<eof>";
      if (n < 0) return "<timeout>";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Every line of one reply: up to the line made of the first line's code and a blank.
  std::vector<std::string> read_reply() {
    std::vector<std::string> lines{read_line()};
    const std::string& first = lines.front();
    if (first.size() >= 4 && first[3] == '-') {
      const std::string end = first.substr(0, 3) + " ";
      while (lines.back().rfind(end, 0) != 0 && lines.back()[0] != '<')
        lines.push_back(read_line());
    }
    return lines;
  }

  // Sends `line` and returns the last line of its reply.
  std::string ask(const std::string& line) {
    send_line(line);
    return read_reply().back();
  }
  std::vector<std::string> ask_all(const std::string& line) {
    send_line(line);
    return read_reply();
  }

  void login(const std::string& user = "bob", const std::string& pass = "secret") {
    ASSERT_EQ(ask("USER " + user), "331 Username ok, send password.");
    ASSERT_EQ(ask("PASS " + pass), "230 Login successful.");
  }

  // PASV, then a connection to the announced port.
  Fd pasv() {
    const std::string reply = ask("PASV");
    unsigned h1, h2, h3, h4, p1, p2;
    if (std::sscanf(reply.c_str(), "227 Entering passive mode (%u,%u,%u,%u,%u,%u).", &h1, &h2, &h3,
                    &h4, &p1, &p2) != 6)
      throw std::runtime_error("unexpected PASV reply: " + reply);
    return connect_to("127.0.0.1", static_cast<int>(p1 * 256 + p2));
  }

  // A data command over a fresh passive connection: {preliminary reply, data, final reply}.
  struct Transfer {
    std::string preliminary, data, final;
  };
  Transfer transfer(const std::string& line) {
    Fd data = pasv();
    Transfer t;
    t.preliminary = ask(line);
    if (t.preliminary.rfind("1", 0) != 0) return t;
    t.data = read_to_eof(data);
    t.final = read_line();
    return t;
  }

  int fd() const { return fd_.get(); }

  std::string greeting;

 private:
  int port_;
  Fd fd_;
  std::string buf_;
};

// A temporary directory holding the test's home (and whatever a test puts beside it).
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qw-cmd-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempTree() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& data = "") {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Restores the class-wide settings of FTPHandler these tests change.
class CommandSettingsGuard {
 public:
  CommandSettingsGuard()
      : authorizer_(FTPHandler::authorizer),
        abstracted_fs_(FTPHandler::abstracted_fs),
        use_gmt_times_(FTPHandler::use_gmt_times),
        encoding_(FTPHandler::encoding),
        unicode_errors_(FTPHandler::unicode_errors),
        timeout_(FTPHandler::timeout),
        log_level_(logger().level()),
        quiet_(std::make_shared<StreamHandler>([](std::string_view) {})) {
    // Session lines of every command would bury the test output. A handler of our own also
    // keeps the first loop of the process from installing one on standard error.
    logger().add_handler(quiet_);
    logger().set_level(LogLevel::WARNING);
  }
  ~CommandSettingsGuard() {
    FTPHandler::authorizer = authorizer_;
    FTPHandler::abstracted_fs = abstracted_fs_;
    FTPHandler::use_gmt_times = use_gmt_times_;
    FTPHandler::encoding = encoding_;
    FTPHandler::unicode_errors = unicode_errors_;
    FTPHandler::timeout = timeout_;
    logger().set_level(log_level_);
    logger().remove_handler(quiet_);
  }
  CommandSettingsGuard(const CommandSettingsGuard&) = delete;
  CommandSettingsGuard& operator=(const CommandSettingsGuard&) = delete;

 private:
  std::shared_ptr<Authorizer> authorizer_;
  AbstractedFSFactory abstracted_fs_;
  bool use_gmt_times_;
  std::string encoding_;
  std::string unicode_errors_;
  double timeout_;
  LogLevel log_level_;
  std::shared_ptr<StreamHandler> quiet_;
};

// The users bob (every letter) and reader ("elr") share the home `root()`. Class-wide settings
// are changed before start() and restored after the server thread has ended.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(home());
    auto auth = std::make_shared<DummyAuthorizer>();
    auth->add_user("bob", "secret", home(), "elradfmwMT");
    auth->add_user("reader", "pw", home(), "elr");
    FTPHandler::authorizer = auth;
    FTPHandler::timeout = 30;
  }

  void TearDown() override { stop(); }

  // `threaded`: ThreadedFTPServer, one thread per session; otherwise every session on the
  // listening loop.
  void start(bool threaded = false) {
    auto loop = Epoll::factory();
    if (threaded)
      server_ =
          ThreadedFTPServer::create(Address{"127.0.0.1", 0}, handler_class<FTPHandler>(), loop);
    else
      server_ = FTPServer::create(Address{"127.0.0.1", 0}, handler_class<FTPHandler>(), loop);
    port_ = server_->address().port;
    thread_ = std::thread([srv = server_] { srv->serve_forever(std::nullopt, true, false); });
  }

  void stop() {
    if (server_) server_->close_all();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  std::unique_ptr<FtpClient> client() { return std::make_unique<FtpClient>(port_); }
  std::unique_ptr<FtpClient> logged_in(const std::string& user = "bob",
                                       const std::string& pass = "secret") {
    auto c = client();
    c->login(user, pass);
    return c;
  }

  std::string home() const { return tree_.path() + "/home"; }
  std::string at(const std::string& rel) const { return home() + "/" + rel; }

  CommandSettingsGuard settings_;
  TempTree tree_;
  std::shared_ptr<FTPServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quaywire::test
