// ThreadedFTPServer: the hand-over to session threads, the shared exit flag, pruning, and what
// a session leaves behind when it ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/unit/servers/server_test_support.hpp"

namespace quaywire::test {
namespace {

constexpr const char* kGreeting = "220 quaywire 1.5.9 ready.";

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Threaded : public ::testing::Test {
 protected:
  ServerSettingsGuard settings_;
};

TEST_F(Threaded, ClosingOneOfADesktopPairEndsTheSessionsOfBoth) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  LogCapture log;
  Running<ThreadedFTPServer> v4("127.0.0.1");
  Running<ThreadedFTPServer> v6("::1");
  Client c4(v4.addr), c6(v6.addr);
  ASSERT_EQ(c4.line(), kGreeting);
  ASSERT_EQ(c6.line(), kGreeting);
  // Both sessions run on threads of their own by now.
  ASSERT_TRUE(eventually([&] {
    return v4.server->active_tasks().size() == 1 && v6.server->active_tasks().size() == 1;
  }));

  v4.stop();
  // The exit flag belongs to the class: the IPv6 server's session ends too, without a reply.
  EXPECT_TRUE(c4.closed_without_reply());
  EXPECT_TRUE(c6.closed_without_reply());
  EXPECT_TRUE(eventually([&] { return v6.server->ip_map().empty(); }));
  EXPECT_TRUE(v4.server->ip_map().empty());
  EXPECT_FALSE(log.has("remained alive"));

  // Until a serve_forever() clears the flag again, a new session is greeted and ended at once.
  Client late(v6.addr);
  EXPECT_EQ(late.line(), kGreeting);
  EXPECT_TRUE(late.closed_without_reply());
}

TEST_F(Threaded, FinishedTaskIsPrunedByTheRefreshTimer) {
  detail::SpawnerBase::refresh_interval = 0.1;
  LogCapture log(LogLevel::DEBUG);
  Running<ThreadedFTPServer> r;
  Client c(r.addr);
  ASSERT_EQ(c.line(), kGreeting);
  ASSERT_TRUE(eventually([&] { return r.server->active_tasks().size() == 1; }));
  c.send("QUIT");
  EXPECT_EQ(c.line(), "221 Goodbye.");
  EXPECT_EQ(c.line(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return r.server->active_tasks().empty(); }));
  EXPECT_TRUE(log.has("[debug] refreshing tasks (1 join() potentials)"));
  EXPECT_TRUE(log.has("[debug] join()ing task <Thread(127.0.0.1:"));
}

TEST_F(Threaded, IdleTimerMovesWithTheSession) {
  FTPHandler::timeout = 0.3;
  Running<ThreadedFTPServer> r;
  Client c(r.addr);
  ASSERT_EQ(c.line(), kGreeting);
  EXPECT_EQ(c.line(), "421 Control connection timed out.");
  EXPECT_EQ(c.line(), std::nullopt);
}

TEST_F(Threaded, StuckTaskIsReportedAfterTheJoinTimeout) {
  // A session loop that waits long between passes cannot see the exit flag in time.
  ThreadedFTPServer::poll_timeout = 3.0;
  detail::SpawnerBase::join_timeout = 0.05;
  LogCapture log;
  Running<ThreadedFTPServer> r;
  Client c(r.addr);
  ASSERT_EQ(c.line(), kGreeting);
  ASSERT_TRUE(eventually([&] { return r.server->active_tasks().size() == 1; }));
  // After its reply the session thread finishes the pass (it still logs) and then waits up to
  // 3 s for the next command; give it time to get there.
  c.send("NOOP");
  ASSERT_EQ(c.line(), "200 I successfully did nothing'.");
  std::this_thread::sleep_for(300ms);
  r.stop();
  EXPECT_TRUE(log.has("task <Thread(127.0.0.1:"));
  EXPECT_TRUE(log.has("remained alive after 0.05 secs"));
  // The forgotten thread still ends the session once it sees the flag.
  EXPECT_TRUE(c.closed_without_reply());
  EXPECT_TRUE(log.wait_for("FTP session closed (disconnect)."));
}

// How a client may leave; none of them may leave a task, a descriptor or an ip_map entry.
struct Departure {
  const char* name;
  std::function<void(Client&)> leave;
};

const Departure kDepartures[] = {
    {"before reading the greeting", [](Client& c) { c.close(); }},
    {"after the greeting",
     [](Client& c) {
       EXPECT_EQ(c.line(), kGreeting);
       c.close();
     }},
    {"in the middle of a line",
     [](Client& c) {
       EXPECT_EQ(c.line(), kGreeting);
       c.send_raw("NOO");
       c.close();
     }},
    {"with a reset",
     [](Client& c) {
       EXPECT_EQ(c.line(), kGreeting);
       c.reset();
     }},
    {"by QUIT",
     [](Client& c) {
       EXPECT_EQ(c.line(), kGreeting);
       c.send("QUIT");
       EXPECT_EQ(c.line(), "221 Goodbye.");
       c.close();
     }},
};

template <class S>
void check_departures() {
  detail::SpawnerBase::refresh_interval = 0.05;
  Running<S> r;
  auto settled = [&] {
    if (!r.server->ip_map().empty()) return false;
    if constexpr (requires { r.server->active_tasks(); }) return r.server->active_tasks().empty();
    return true;
  };
  // Warm up once so that lazily made process-wide objects do not count as leaks.
  {
    Client warm(r.addr);
    EXPECT_EQ(warm.line(), kGreeting);
  }
  ASSERT_TRUE(eventually(settled));
  const int baseline = open_descriptors();
  for (const auto& d : kDepartures) {
    SCOPED_TRACE(d.name);
    {
      Client c(r.addr);
      d.leave(c);
    }
    EXPECT_TRUE(eventually(settled));
    EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline; }))
        << open_descriptors() << " descriptors open, " << baseline << " before";
  }
}

TEST_F(Threaded, DepartingClientsLeaveNothingBehind) { check_departures<ThreadedFTPServer>(); }

TEST(Async, DepartingClientsLeaveNothingBehind) {
  ServerSettingsGuard settings;
  check_departures<FTPServer>();
}

}  // namespace
}  // namespace quaywire::test
