// The base channel: registration in its map, flags, accept/connect outcomes, error reporting,
// reason texts.
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "quaywire/channels/dispatcher.hpp"
#include "quaywire/channels/errors.hpp"

namespace quaywire::testing {
namespace {

// Keeps what log_info() would print.
class Noted : public dispatcher {
 public:
  // The inherited constructors are protected, so instances are built only here and owned by a
  // shared_ptr.
  static std::shared_ptr<Noted> create(channel_map* map) {
    return std::shared_ptr<Noted>(new Noted(map));
  }
  // Captures every kind of message as "type: message" instead of printing it, so ignored kinds are
  // kept too.
  void log_info(std::string_view message, std::string_view type) override {
    notes.push_back(std::string(type) + ": " + std::string(message));
  }
  std::vector<std::string> notes;

 protected:
  using dispatcher::dispatcher;
};

bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // Waits up to 5000 ms; the result is true only if poll reports the single descriptor ready.
  return ::poll(&p, 1, 5000) == 1;
}

TEST(StrerrorText, NumbersAndErrors) {
  struct Case {
    int err;
    const char* want;
  };
  // Unknown numbers fall back to "Unknown error N".
  constexpr Case kCases[] = {{EPIPE, "Broken pipe"},
                             {ECONNRESET, "Connection reset by peer"},
                             {9999, "Unknown error 9999"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(strerror_text(c.err), c.want);
  }
  // A system_error yields the text of its code alone, without its "open" prefix, while other
  // exceptions and exception_ptrs yield what().
  EXPECT_EQ(strerror_text(std::system_error(ENOENT, std::generic_category(), "open")),
            "No such file or directory");
  EXPECT_EQ(strerror_text(std::runtime_error("quota exceeded")), "quota exceeded");
  EXPECT_EQ(strerror_text(std::make_exception_ptr(std::runtime_error("x"))), "x");
}

TEST(CompactTraceback, OnlyWhileHandlingAnError) {
  try {
    // Outside a catch block there is no current exception, so compact_traceback() throws
    // logic_error.
    compact_traceback();
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "traceback does not exist");
  }
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    const CompactTraceback tb = compact_traceback();
    EXPECT_EQ(tb.type, "std::out_of_range");
    EXPECT_EQ(tb.value, "index 7");
  }
}

TEST(Dispatcher, MapRegistrationAndClose) {
  channel_map map;
  auto d = Noted::create(&map);
  // create_socket() registers the channel in the map under its new descriptor.
  d->create_socket(AF_INET);
  const int fd = d->_fileno;
  ASSERT_GE(fd, 0);
  EXPECT_EQ(map.at(fd), d);
  d->set_reuse_addr();
  EXPECT_EQ(d->socket.getsockopt_int(SOL_SOCKET, SO_REUSEADDR), 1);
  // Port 0 lets the system pick a free port, which getsockname() reads back below.
  d->bind({"127.0.0.1", 0});
  d->listen(5);
  EXPECT_TRUE(d->accepting);
  const int port = d->socket.getsockname().port;
  d->addr = Address{"127.0.0.1", port};
  EXPECT_NE(d->repr().find("listening 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << d->repr();
  // Nothing pending: accept() answers nothing, and the accept hook does nothing.
  EXPECT_FALSE(d->accept().has_value());
  d->handle_read_event();
  d->close();
  // Closing twice is harmless. The second call changes nothing, and the map stays empty.
  d->close();
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(d->accepting);
  EXPECT_EQ(d->_fileno, -1);
}

TEST(Dispatcher, RefusedConnectFailsFromTheHook) {
  // A port that was just free: nobody listens there.
  Socket probe = Socket::create(AF_INET);
  probe.bind(Address{"127.0.0.1", 0});
  const int port = probe.getsockname().port;
  probe.close();

  channel_map map;
  auto d = Noted::create(&map);
  d->create_socket(AF_INET);
  try {
    // The connect does not fail at once but leaves connecting set. The refusal only surfaces once
    // the socket is writable and the write event is handled, as a system_error carrying
    // ECONNREFUSED.
    d->connect({"127.0.0.1", port});
    EXPECT_TRUE(d->connecting);
    ASSERT_TRUE(wait_writable(d->_fileno));
    d->handle_write_event();
    FAIL() << "the connect did not fail";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ECONNREFUSED);
  }
  EXPECT_FALSE(d->connected);
  d->close();
}

TEST(Dispatcher, HandleErrorLogsAndCloses) {
  channel_map map;
  auto d = Noted::create(&map);
  d->create_socket(AF_INET);
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // handle_error() reads the current exception, so it must be called inside the catch block. Its
    // first note names the channel class and the exception type and message.
    d->handle_error();
  }
  ASSERT_FALSE(d->notes.empty());
  const std::string& line = d->notes.front();
  EXPECT_EQ(line.rfind("error: uncaught error, closing channel <quaywire::testing::", 0), 0u)
      << line;
  EXPECT_NE(line.find("(std::runtime_error:boom)"), std::string::npos) << line;
  // The default handle_close() warns (suppressed by default) and closes.
  EXPECT_EQ(d->notes.back(), "warning: unhandled close event");
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(d->socket.valid());
}

TEST(Dispatcher, SocketWithoutPeerIsNotConnected) {
  channel_map map;
  // A socket that was never connected is still registered in the map, but connected stays false.
  auto d = dispatcher::create(Socket::create(AF_INET), &map);
  EXPECT_FALSE(d->connected);
  EXPECT_EQ(map.size(), 1u);
  d->close();
  EXPECT_TRUE(map.empty());
}

TEST(Dispatcher, LogInfoHonoursIgnoredKinds) {
  ::testing::internal::CaptureStdout();
  channel_map map;
  auto d = dispatcher::create({}, &map);
  // The default log_info() prints "type: message" to stdout and drops the "warning" kind, so only
  // the first line appears.
  d->log_info("shown");
  d->log_info("hidden", "warning");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "info: shown\n");
}

}  // namespace
}  // namespace quaywire::testing
