// The total and per-address connection limits, in the async and the thread model.
#include <gtest/gtest.h>

#include "tests/unit/servers/server_test_support.hpp"

namespace quaywire::test {
namespace {

constexpr const char* kGreeting = "220 quaywire 1.5.9 ready.";
constexpr const char* kTooMany = "421 Too many connections. Service temporarily unavailable.";
constexpr const char* kTooManyFromIp = "421 Too many connections from the same IP address.";

template <class S>
class Limits : public ::testing::Test {
 protected:
  ServerSettingsGuard settings_;
};

using Models = ::testing::Types<FTPServer, ThreadedFTPServer>;
TYPED_TEST_SUITE(Limits, Models);

TYPED_TEST(Limits, TotalLimitRefusesAndFreesAgain) {
  // The async count includes the listener and the new session; the thread model counts the live
  // tasks without the new session. Either way two sessions fit here.
  constexpr bool async = std::is_same_v<TypeParam, FTPServer>;
  FTPServer::max_cons = async ? 3 : 1;
  detail::SpawnerBase::refresh_interval = 60;  // pruning only when the limit is reached
  LogCapture log;
  Running<TypeParam> r;
  auto first = std::make_unique<Client>(r.addr);
  ASSERT_EQ(first->line(), kGreeting);
  Client second(r.addr);
  ASSERT_EQ(second.line(), kGreeting);
  {
    Client third(r.addr);
    EXPECT_EQ(third.line(), kTooMany);
    EXPECT_EQ(third.line(), std::nullopt);
  }
  // Refusals are logged at warning level.
  auto warnings = log.messages('W');
  EXPECT_EQ(warnings.size(), 1u);
  for (auto& w : warnings) EXPECT_NE(w.find(kTooMany + 4), std::string::npos) << w;

  first->send("QUIT");
  EXPECT_EQ(first->line(), "221 Goodbye.");
  EXPECT_EQ(first->line(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return r.server->ip_map_count("127.0.0.1") == 1; }));
  // The session that ended makes room (in the thread model its task is pruned at the limit).
  std::optional<std::string> reply;
  ASSERT_TRUE(eventually([&] {
    Client again(r.addr);
    reply = again.line();
    return reply == kGreeting;
  })) << reply.value_or("(closed)");
  second.send("NOOP");
  EXPECT_EQ(second.line(), "200 I successfully did nothing'.");
}

TYPED_TEST(Limits, PerAddressLimitCountsOnlyThatAddress) {
  FTPServer::max_cons_per_ip = 2;
  Running<TypeParam> r;
  auto first = std::make_unique<Client>(r.addr);
  ASSERT_EQ(first->line(), kGreeting);
  Client second(r.addr);
  ASSERT_EQ(second.line(), kGreeting);
  {
    Client third(r.addr);
    EXPECT_EQ(third.line(), kTooManyFromIp);
    EXPECT_EQ(third.line(), std::nullopt);
  }
  // Another loopback address is not held back by the first one's sessions.
  Client other(r.addr, "127.0.0.2");
  EXPECT_EQ(other.line(), kGreeting);
  EXPECT_EQ(r.server->ip_map_count("127.0.0.2"), 1u);

  first->send("QUIT");
  EXPECT_EQ(first->line(), "221 Goodbye.");
  first.reset();
  ASSERT_TRUE(eventually([&] { return r.server->ip_map_count("127.0.0.1") == 1; }));
  Client again(r.addr);
  EXPECT_EQ(again.line(), kGreeting);
  EXPECT_EQ(r.server->ip_map_count("127.0.0.1"), 2u);
}

TEST(IpMap, ChangesAreAtomicAcrossThreads) {
  auto server = FTPServer::create({"127.0.0.1", 0}, handler_class<FTPHandler>(), Epoll::factory());
  ServerScope scope(server);
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) server->ip_map_append("192.0.2.1");
      for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(server->ip_map_remove("192.0.2.1"));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(server->ip_map_count("192.0.2.1"), 0u);
  EXPECT_FALSE(server->ip_map_remove("192.0.2.1"));
}

}  // namespace
}  // namespace quaywire::test
