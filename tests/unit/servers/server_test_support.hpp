// Shared pieces of the server tests: a server serving in a thread of its own, a blocking raw
// loopback client with time limits, captured log lines and the class-wide settings restored.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/handlers/handler_factory.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/log/logger.hpp"
#include "quaywire/servers/ftp_server.hpp"
#include "quaywire/servers/multiprocess_ftp_server.hpp"
#include "quaywire/servers/threaded_ftp_server.hpp"
#include "tests/unit/support/descriptors.hpp"

namespace quaywire::test {

using namespace std::chrono_literals;

// Polls `pred` every 10 ms for at most `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Restores the class-wide settings that the server tests change.
class ServerSettingsGuard {
 public:
  ServerSettingsGuard()
      : max_cons_(FTPServer::max_cons),
        max_cons_per_ip_(FTPServer::max_cons_per_ip),
        join_timeout_(detail::SpawnerBase::join_timeout),
        refresh_interval_(detail::SpawnerBase::refresh_interval),
        poll_timeout_(ThreadedFTPServer::poll_timeout),
        timeout_(FTPHandler::timeout),
        passive_ports_(FTPHandler::passive_ports),
        masquerade_address_(FTPHandler::masquerade_address) {}
  ~ServerSettingsGuard() {
    FTPServer::max_cons = max_cons_;
    FTPServer::max_cons_per_ip = max_cons_per_ip_;
    detail::SpawnerBase::join_timeout = join_timeout_;
    detail::SpawnerBase::refresh_interval = refresh_interval_;
    ThreadedFTPServer::poll_timeout = poll_timeout_;
    FTPHandler::timeout = timeout_;
    FTPHandler::passive_ports = passive_ports_;
    FTPHandler::masquerade_address = masquerade_address_;
  }
  ServerSettingsGuard(const ServerSettingsGuard&) = delete;
  ServerSettingsGuard& operator=(const ServerSettingsGuard&) = delete;

 private:
  std::size_t max_cons_, max_cons_per_ip_;
  double join_timeout_, refresh_interval_;
  std::optional<double> poll_timeout_;
  double timeout_;
  std::optional<std::vector<int>> passive_ports_;
  std::optional<std::string> masquerade_address_;
};

// Captures the formatted records of the "quaywire" logger at `level` for its lifetime. A thread
// that outlives the capture may still write into it safely.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::INFO)
      : saved_level_(logger().level()),
        state_(std::make_shared<State>()),
        handler_(std::make_shared<StreamHandler>([state = state_](std::string_view text) {
          std::lock_guard lock(state->mutex);
          state->lines.emplace_back(text);
          if (!state->lines.back().empty() && state->lines.back().back() == '\n')
            state->lines.back().pop_back();
        })) {
    handler_->set_formatter(std::make_shared<LogFormatter>(PREFIX, false));
    logger().set_level(level);
    logger().add_handler(handler_);
  }
  ~LogCapture() {
    logger().remove_handler(handler_);
    logger().set_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  // Lines that contain `needle`.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  bool has(const std::string& needle) const { return !matching(needle).empty(); }
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 5000ms) const {
    return eventually([&] { return has(needle); }, limit);
  }
  // The message part of each line (after the "[L date time] " prefix) at level letter `level`.
  std::vector<std::string> messages(char level) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.size() < 3 || l[0] != '[' || l[1] != level) continue;
      auto end = l.find("] ");
      if (end != std::string::npos) out.push_back(l.substr(end + 2));
    }
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex
  };
  LogLevel saved_level_;
  std::shared_ptr<State> state_;
  std::shared_ptr<StreamHandler> handler_;
};

// A blocking loopback client; every read gives up after `limit`.
class Client {
 public:
  explicit Client(const Address& to, const char* source = nullptr,
                  std::chrono::milliseconds limit = 5000ms) {
    bool v6 = to.host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(to.port));
      ::inet_pton(AF_INET6, to.host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      if (source) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &src.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
          ADD_FAILURE() << "bind to " << source << ": " << std::strerror(errno);
      }
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(to.port));
      ::inet_pton(AF_INET, to.host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
      ADD_FAILURE() << "connect to " << to.str() << ": " << std::strerror(errno);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& line) {
    std::string data = line + "\r\n";
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  void send_raw(const std::string& data) {
    ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }
  // The next reply line without CR LF; nothing on end of stream, reset or time-out.
  std::optional<std::string> line() {
    for (;;) {
      auto pos = buffer_.find("\r\n");
      if (pos != std::string::npos) {
        std::string l = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 2);
        return l;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True when the server closes the connection without sending anything more.
  bool closed_without_reply() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return buffer_.empty();
    return n < 0 && errno == ECONNRESET && buffer_.empty();
  }
  // Ends with a reset instead of an orderly close.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A server of class S on `host` port 0 with a loop of its own, serving in a thread.
template <class S>
class Running {
 public:
  explicit Running(const std::string& host = "127.0.0.1",
                   std::shared_ptr<HandlerFactory> handler = handler_class<FTPHandler>())
      : server(S::create(Address{host, 0}, std::move(handler), Epoll::factory())),
        addr(server->address()),
        thread_([s = server] { s->serve_forever(); }) {}
  ~Running() { stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // close_all() from this thread, then waits for serve_forever to return.
  void stop() {
    if (!thread_.joinable()) return;
    server->close_all();
    thread_.join();
  }
  // Waits for serve_forever to return by itself.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<S> server;
  Address addr;

 private:
  std::thread thread_;
};

}  // namespace quaywire::test
