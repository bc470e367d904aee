// Loop fixtures: the same cases run under every poller, a loop whose modify() calls are
// counted, log capture, and socket pairs on loopback.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quaywire/ioloop/async_chat.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/log/log.hpp"

namespace quaywire::testing {

// Counts the loop's modify() calls: mask changes must happen only on demand.
template <class P>
class Counting : public P {
 public:
  void modify(int fd, unsigned events) override {
    ++modifies;
    P::modify(fd, events);
  }
  int modifies = 0;
};

using Pollers = ::testing::Types<Epoll, Poll, Select>;

class PollerNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, Epoll>) return "Epoll";
    if (std::is_same_v<T, Poll>) return "Poll";
    return "Select";
  }
};

inline std::size_t pending_timers(const detail::IOLoopBase& loop) {
  std::size_t n = 0;
  for (const auto& t : loop.sched._tasks)
    if (!t->cancelled()) ++n;
  return n;
}

// Records what the "quaywire" logger writes while it lives (debug level included).
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::DEBUG) : saved_(logger().level()) {
    handler_ = std::make_shared<StreamHandler>([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      text_ += text;
    });
    logger().add_handler(handler_);
    logger().set_level(level);
  }
  ~LogCapture() {
    logger().remove_handler(handler_);
    logger().set_level(saved_);
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool contains(std::string_view needle) { return text().find(needle) != std::string::npos; }

 private:
  std::mutex mutex_;
  std::string text_;  // guarded by mutex_
  std::shared_ptr<StreamHandler> handler_;
  LogLevel saved_;
};

// A chat channel that records hand-overs, terminators, errors and closes.
class TestChat : public AsyncChat {
 public:
  static std::shared_ptr<TestChat> create(Socket sock, detail::IOLoopBase* loop) {
    std::shared_ptr<TestChat> self(new TestChat(loop));
    if (sock) self->attach_socket(std::move(sock));
    return self;
  }
  void collect_incoming_data(std::string_view data) override { line += data; }
  void found_terminator() override {
    lines.push_back(std::exchange(line, std::string()));
    if (on_line) on_line(*this, lines.back());
  }
  void handle_error() override {
    ++errors;
    try {
      throw;
    } catch (const std::exception& e) {
      last_error = e.what();
    } catch (...) {
      last_error = "?";
    }
    close();
  }
  void close() override {
    if (!_closed) {
      ++closes;
      close_thread = std::this_thread::get_id();
      if (on_close) on_close(*this);
    }
    AsyncChat::close();
  }

  std::string line;
  std::vector<std::string> lines;
  std::function<void(TestChat&, const std::string&)> on_line;
  std::function<void(TestChat&)> on_close;
  int errors = 0;
  std::string last_error;
  int closes = 0;
  std::thread::id close_thread;

 protected:
  using AsyncChat::AsyncChat;
};

// Two connected ends; the first is the channel's, the second the test's.
inline std::pair<Socket, Socket> unix_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Socket(fds[0]), Socket(fds[1])};
}

// A TCP connection over loopback: {accepted end, blocking client end}; empty when the family
// is not available here.
inline std::pair<Socket, Socket> tcp_pair(int family) {
  const std::string host = family == AF_INET6 ? "::1" : "127.0.0.1";
  try {
    Socket listener = Socket::create(family);
    listener.bind(Address{host, 0});
    listener.listen(1);
    Socket client = Socket::create(family);
    if (client.connect(Address{host, listener.getsockname().port}) != 0) return {};
    int err = 0;
    Socket server = listener.accept(nullptr, &err);
    return {std::move(server), std::move(client)};
  } catch (const std::system_error&) {
    return {};
  }
}

inline bool ipv6_loopback_available() {
  auto [a, b] = tcp_pair(AF_INET6);
  return a.valid();
}

template <class P>
class LoopTest : public ::testing::Test {
 protected:
  using Loop = Counting<P>;

  void SetUp() override {
    // Keep the first loop() from installing a standard-error handler in the test program.
    detail::IOLoopBase::_started_once = true;
    loop = std::make_shared<Loop>();
  }
  void TearDown() override {
    EXPECT_TRUE(loop->socket_map.empty()) << loop->repr();
    EXPECT_EQ(pending_timers(*loop), 0u) << loop->repr();
    loop->close();
  }

  // Drives non-blocking passes until `done` holds; false when `seconds` pass first.
  bool run_until(const std::function<bool()>& done, double seconds = 5.0) {
    const double deadline = timer() + seconds;
    while (!done()) {
      if (timer() > deadline) return false;
      loop->loop(0.01, false);
    }
    return true;
  }

  // Writes all of `data` to a test-side socket.
  static void write_all(const Socket& s, std::string_view data) {
    while (!data.empty()) {
      const IoResult r = s.send(data);
      ASSERT_EQ(r.error, 0) << strerror(r.error);
      data.remove_prefix(r.bytes);
    }
  }

  // What has arrived on a test-side socket so far.
  static std::string read_some(const Socket& s) {
    std::string out;
    char buf[65536];
    for (;;) {
      const IoResult r = s.recv(buf, sizeof buf, MSG_DONTWAIT);
      if (r.error != 0 || r.bytes == 0) break;
      out.append(buf, r.bytes);
    }
    return out;
  }

  std::shared_ptr<Loop> loop;
};

}  // namespace quaywire::testing
