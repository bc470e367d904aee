// MultiprocessFTPServer: sessions in forked processes.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/unit/servers/server_test_support.hpp"

namespace quaywire::test {
namespace {

constexpr const char* kGreeting = "220 quaywire 1.5.9 ready.";

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a process-shared lock the server cannot be used, so the test is skipped instead of
    // failing.
    if (!MultiprocessFTPServer::available()) GTEST_SKIP() << "no process-shared lock";
  }
  ServerSettingsGuard settings_;
};

TEST_F(Process, SessionRunsInItsOwnProcess) {
  FTPServer::max_cons_per_ip = 1;
  LogCapture log;
  Running<MultiprocessFTPServer> r;
  Client a(r.addr);
  ASSERT_EQ(a.line(), kGreeting);
  // The listening side drops its copy at once, so the per-address limit never refuses here.
  Client b(r.addr);
  ASSERT_EQ(b.line(), kGreeting);
  // Sessions live in child processes, so the parent's per-address map empties once each connection
  // is handed over.
  EXPECT_TRUE(eventually([&] { return r.server->ip_map().empty(); }));
  ASSERT_TRUE(eventually([&] { return r.server->active_tasks().size() == 2; }));
  // A snapshot of the tasks is taken so they can still be inspected after stop().
  auto tasks = r.server->active_tasks();
  EXPECT_TRUE(log.has("concurrency model: multi-process"));

  a.send("NOOP");
  EXPECT_EQ(a.line(), "200 I successfully did nothing'.");
  a.send("QUIT");
  EXPECT_EQ(a.line(), "221 Goodbye.");
  EXPECT_EQ(a.line(), std::nullopt);
  // After QUIT the first session's process exits by itself.
  EXPECT_TRUE(eventually([&] { return !tasks[0]->is_alive(); }));

  // close_all terminates the other session's process and reaps both.
  r.stop();
  EXPECT_TRUE(b.closed_without_reply());
  // After stop(), each task has a recorded exit status. kill with signal 0 fails, which shows the
  // process no longer exists.
  for (auto& t : tasks) {
    auto* p = dynamic_cast<detail::ProcessTask*>(t.get());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->status().has_value()) << p->repr();
    EXPECT_NE(::kill(p->pid(), 0), 0);
  }
  auto* second = dynamic_cast<detail::ProcessTask*>(tasks[1].get());
  // The second session was still running when stop() was called, so it must have been ended by
  // SIGTERM.
  EXPECT_TRUE(WIFSIGNALED(*second->status()) && WTERMSIG(*second->status()) == SIGTERM);
}

}  // namespace
}  // namespace quaywire::test
