// FTPServer: construction, start-up and shutdown lines, serving modes, accepting failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/unit/servers/server_test_support.hpp"

namespace quaywire::test {
namespace {

std::string starting_line(const Address& a) {
  return ">>> starting FTP server on " + a.host + ":" + std::to_string(a.port) +
         ", pid=" + std::to_string(::getpid()) + " <<<";
}

class StartLines : public ::testing::Test {
 protected:
  // The tests below change class-wide settings such as max_cons_per_ip, timeout and passive_ports;
  // the guard puts them back when each test ends, so no test sees another's values.
  ServerSettingsGuard settings_;
};

// Serves one greeted client, then closes from this thread once the session is settled.
template <class S>
void serve_one_client() {
  // Running serves in its own thread; the client scope below disconnects before stop() is called.
  Running<S> r;
  {
    Client c(r.addr);
    EXPECT_EQ(c.line(), "220 quaywire 1.5.9 ready.");
  }
  // Only the thread model is checked here: stopping before the session has its task would test a
  // different shutdown path than the one whose log lines are expected.
  if constexpr (!std::is_same_v<S, FTPServer>) {
    ASSERT_TRUE(eventually([&] { return r.server->active_tasks().size() == 1; }));
  }
  r.stop();
}

TEST_F(StartLines, InformationLinesOfEachModel) {
  struct Case {
    const char* model;
    void (*run)();
  };
  // Each case pairs the model name with the template instance that runs it, so one loop checks
  // both models against the same expectations.
  for (const auto& [model, run] : {Case{"async", serve_one_client<FTPServer>},
                                   Case{"multi-thread", serve_one_client<ThreadedFTPServer>}}) {
    SCOPED_TRACE(model);
    LogCapture log;
    run();
    auto info = log.messages('I');
    // The first three information lines must come in this order; any later lines are not compared.
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 3),
              (std::vector<std::string>{std::string("concurrency model: ") + model,
                                        "masquerade (NAT) address: None",
                                        "passive ports: None"}));
    // The two models log different starting and shutdown lines, so each check expects the line for
    // exactly one of the two models.
    bool async = std::string(model) == "async";
    EXPECT_EQ(log.has(">>> starting FTP server on 127.0.0.1:"), async);
    EXPECT_EQ(log.has(">>> shutting down FTP server, 0 socket(s), pid="), async);
    // close_all emptied the task list before the listening loop ended.
    EXPECT_EQ(log.has(">>> shutting down FTP server (0 active workers) <<<"), !async);
  }
}

TEST_F(StartLines, StartingLineCarriesTheRealAddress) {
  LogCapture log;
  Running<FTPServer> r;
  // Port 0 was requested, so a nonzero port here proves the address was read back after binding;
  // the logged line must carry that port.
  ASSERT_NE(r.addr.port, 0);
  EXPECT_TRUE(log.wait_for(starting_line(r.addr)));
}

TEST_F(StartLines, MasqueradeAddressAndPassivePorts) {
  std::vector<int> ports;
  // One hundred consecutive ports, 60000 to 60099, are expected to be logged as the range
  // "60000->60099".
  for (int p = 60000; p <= 60099; ++p) ports.push_back(p);
  FTPHandler::passive_ports = ports;
  FTPHandler::masquerade_address = "203.0.113.5";
  LogCapture log;
  Running<ThreadedFTPServer> r;
  r.stop();
  EXPECT_TRUE(log.has("masquerade (NAT) address: 203.0.113.5"));
  EXPECT_TRUE(log.has("passive ports: 60000->60099"));
}

TEST_F(StartLines, DebugLinesInOrder) {
  FTPServer::max_cons_per_ip = 4;
  // A timeout of 0 is expected to be logged as "unlimited".
  FTPHandler::timeout = 0;
  LogCapture log(LogLevel::DEBUG);
  Running<FTPServer> r;
  r.stop();
  std::vector<std::string> want = {"poller: 'quaywire::Epoll'",
                                   "authorizer: 'quaywire::DummyAuthorizer'",
                                   "use sendfile(2): True",
                                   "handler: 'quaywire::FTPHandler'",
                                   "max connections: 512",
                                   "max connections per ip: 4",
                                   "timeout: unlimited",
                                   "banner: 'quaywire 1.5.9 ready.'",
                                   "max login attempts: 3"};
  std::vector<std::string> got;
  // Keeps only the wanted messages, in the order they were logged, so the comparison fails on a
  // missing line, a repeated line or a wrong order.
  for (auto& m : log.messages('D'))
    for (auto& w : want)
      if (m == w) got.push_back(m);
  EXPECT_EQ(got, want);
  // No certificate is configured, so no SSL debug line may appear.
  EXPECT_FALSE(log.has("SSL certfile"));
}

TEST_F(StartLines, WithoutHandleExitOnlyTheStartingLine) {
  LogCapture log;
  auto server = FTPServer::create({"127.0.0.1", 0}, handler_class<FTPHandler>(), Epoll::factory());
  // With the third argument false, the test expects only the starting line: no model lines and no
  // shutdown line.
  std::thread t([&] { server->serve_forever(std::nullopt, true, false); });
  ASSERT_TRUE(log.wait_for(">>> starting FTP server"));
  server->close_all();
  t.join();
  EXPECT_FALSE(log.has("concurrency model"));
  EXPECT_FALSE(log.has("shutting down"));
}

TEST(ServeForever, NonBlockingRunsOnePassAndKeepsServing) {
  LogCapture log;
  auto server = FTPServer::create({"127.0.0.1", 0}, handler_class<FTPHandler>(), Epoll::factory());
  ServerScope scope(server);
  Client c(server->address());
  // The connection waits in the backlog; one pass accepts and greets it.
  server->serve_forever(std::nullopt, false);
  EXPECT_EQ(c.line(), "220 quaywire 1.5.9 ready.");
  c.send("NOOP");
  server->serve_forever(std::nullopt, false);
  EXPECT_EQ(c.line(), "200 I successfully did nothing'.");
  EXPECT_EQ(log.matching(">>> starting FTP server").size(), 2u);
  EXPECT_FALSE(log.has("concurrency model"));
  EXPECT_FALSE(log.has("shutting down"));
}

TEST(ServeForever, WorkerProcessesRefusals) {
  LogCapture log;
  auto server = FTPServer::create({"127.0.0.1", 0}, handler_class<FTPHandler>(), Epoll::factory());
  ServerScope scope(server);
  try {
    // Asking for 2 worker processes together with non-blocking serving must throw invalid_argument
    // with this message.
    server->serve_forever(std::nullopt, false, true, 2);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'worker_processes' and 'blocking' are mutually exclusive");
  }
  // The same worker count with blocking serving fails too on this server, with a runtime_error.
  EXPECT_THROW(server->serve_forever(std::nullopt, true, true, 2), std::runtime_error);
  auto threaded =
      ThreadedFTPServer::create({"127.0.0.1", 0}, handler_class<FTPHandler>(), Epoll::factory());
  ServerScope scope2(threaded);
  // The threaded server refuses worker processes even with blocking serving.
  EXPECT_THROW(threaded->serve_forever(1.0, true, true, 2), std::invalid_argument);
  // None of the refused calls may log anything.
  EXPECT_TRUE(log.lines().empty());
}

TEST(ServeForever, InterruptSignalEndsServingCleanly) {
  LogCapture log;
  auto server = FTPServer::create({"127.0.0.1", 0}, handler_class<FTPHandler>(), Epoll::factory());
  Client idle(server->address());
  std::thread t([&] {
    // The signal handlers are installed in the serving thread before serve_forever starts.
    install_signal_handlers();
    server->serve_forever();
  });
  ASSERT_TRUE(log.wait_for(">>> starting FTP server"));
  EXPECT_EQ(idle.line(), "220 quaywire 1.5.9 ready.");
  ::kill(::getpid(), SIGINT);
  t.join();
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  EXPECT_TRUE(log.has("received interrupt signal"));
  // The two sockets counted are the listener and the idle session.
  EXPECT_TRUE(log.has(">>> shutting down FTP server, 2 socket(s), pid="));
  EXPECT_TRUE(idle.closed_without_reply());
}

TEST(Construction, ReadySocketIsAdoptedNotBoundAgain) {
  Socket sock = Socket::create(AF_INET);
  sock.bind(Address{"127.0.0.1", 0});
  Address bound = sock.getsockname();
  // The socket is already bound; the server must take it over and keep its address rather than
  // bind again.
  auto server = FTPServer::create(std::move(sock), handler_class<FTPHandler>(), Epoll::factory());
  ServerScope scope(server);
  EXPECT_EQ(server->address(), bound);
  Client c(bound);
  server->serve_forever(std::nullopt, false);
  EXPECT_EQ(c.line(), "220 quaywire 1.5.9 ready.");
}

TEST(Construction, PortInUseFailsAndLeavesNothingBehind) {
  auto loop = Epoll::factory();
  auto first = FTPServer::create({"127.0.0.1", 0}, handler_class<FTPHandler>(), loop);
  ServerScope scope(first);
  try {
    FTPServer::create(first->address(), handler_class<FTPHandler>(), loop);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
  // The failed server must leave the shared loop's socket map holding only the first server's
  // listener.
  EXPECT_EQ(loop->socket_map.size(), 1u);
}

// Fails its first create(), as an interpreter with a fault would; then behaves.
class FaultyOnce : public HandlerFactory {
 public:
  // The first call throws and later calls go to the real FTPHandler factory. failed_ is mutable
  // because create() is const.
  std::shared_ptr<FTPHandler> create(Socket sock, std::shared_ptr<FTPServer> server,
                                     detail::IOLoopBase* ioloop) const override {
    if (!failed_) {
      failed_ = true;
      throw std::runtime_error("interpreter fault");
    }
    return real_->create(std::move(sock), std::move(server), ioloop);
  }
  std::string class_name() const override { return real_->class_name(); }
  std::optional<std::vector<int>> passive_ports() const override { return std::nullopt; }
  std::optional<std::string> masquerade_address() const override { return std::nullopt; }
  std::shared_ptr<Authorizer> authorizer() const override { return real_->authorizer(); }
  std::string authorizer_class_name() const override { return "None"; }
  bool use_sendfile() const override { return false; }
  double timeout() const override { return 0; }
  std::string banner() const override { return ""; }
  int max_login_attempts() const override { return 3; }
  std::optional<std::string> certfile() const override { return std::nullopt; }
  std::optional<std::string> keyfile() const override { return std::nullopt; }
  bool has_ssl_protocol() const override { return false; }
  void get_ssl_context() const override {}

 private:
  std::shared_ptr<HandlerFactory> real_ = handler_class<FTPHandler>();
  mutable bool failed_ = false;
};

// The first connection is dropped without a greeting, the error is logged, and the next connection
// is served normally.
TEST(Accepting, InterpreterFaultIsLoggedAndTheServerGoesOn) {
  LogCapture log;
  Running<FTPServer> r("127.0.0.1", std::make_shared<FaultyOnce>());
  {
    Client first(r.addr);
    EXPECT_TRUE(first.closed_without_reply());
  }
  Client second(r.addr);
  EXPECT_EQ(second.line(), "220 quaywire 1.5.9 ready.");
  auto errors = log.messages('E');
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("interpreter fault"), std::string::npos) << errors[0];
  // Only the second client's address is left in the map, so the failed session's entry was
  // removed.
  EXPECT_TRUE(r.server->ip_map() == std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace quaywire::test
