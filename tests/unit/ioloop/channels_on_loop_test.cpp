// Channels bound to a loop under every poller: mask bookkeeping, closing, timers, any-family
// bind and connect, peer loss, hand-over between loops, and a line server over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <future>

#include "quaywire/ioloop/acceptor.hpp"
#include "quaywire/ioloop/connector.hpp"
#include "tests/unit/ioloop/loop_test_support.hpp"

namespace quaywire::testing {
namespace {

// Each typed test below runs once for every poller type in Pollers, and PollerNames labels the
// runs; this->loop is a fresh loop of that type whose modifies counter is read by several tests.
template <class P>
using ChannelTest = LoopTest<P>;
TYPED_TEST_SUITE(ChannelTest, Pollers, PollerNames);

TYPED_TEST(ChannelTest, WriteInterestOnlyWhileOutputIsQueued) {
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  // The masks are read from the loop, not written as constants, because each poller class can use
  // its own values for READ and WRITE.
  const unsigned R = this->loop->READ, RW = this->loop->READ | this->loop->WRITE;

  chat->push("220 ready\r\n");  // sent at once: no mask change at all
  EXPECT_EQ(this->loop->modifies, 0);
  EXPECT_EQ(chat->_wanted_io_events, R);
  EXPECT_EQ(this->read_some(peer), "220 ready\r\n");

  // With a 4096-byte send buffer, the 1 MiB push (1 << 20 = 1048576 bytes) cannot leave in one
  // send, so the rest stays queued and write interest has to be added.
  int small = 4096;
  ASSERT_EQ(::setsockopt(chat->_fileno, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string big(1 << 20, 'd');
  chat->push(big);  // a partial send: now watched for writing
  EXPECT_EQ(this->loop->modifies, 1);
  EXPECT_EQ(chat->_wanted_io_events, RW);

  std::string got = "";
  // Each pass also drains the peer, so the socket buffer keeps freeing and the loop can go on
  // sending until producer_fifo is empty.
  ASSERT_TRUE(this->run_until([&] {
    got += this->read_some(peer);
    return chat->producer_fifo.empty();
  }));
  // One more read picks up bytes that were already sent in the pass that emptied the queue.
  got += this->read_some(peer);
  EXPECT_EQ(got, big);
  // Steady writing cost no further change; the send that emptied the queue switched back.
  EXPECT_EQ(this->loop->modifies, 2);
  EXPECT_EQ(chat->_wanted_io_events, R);
  chat->close();
}

// With nothing queued, close_when_done closes at once; with queued output it only marks _closing,
// and the close follows once the queue is sent.
TYPED_TEST(ChannelTest, CloseWhenDone) {
  {
    auto [mine, peer] = unix_pair();
    auto chat = TestChat::create(std::move(mine), this->loop.get());
    chat->close_when_done();
    EXPECT_EQ(chat->closes, 1);
    EXPECT_FALSE(chat->_closing);
  }
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  chat->connected = false;  // hold the output back
  chat->push("221 Goodbye.\r\n");
  // Restored before close_when_done, so that the loop can send the held reply during the run
  // below.
  chat->connected = true;
  chat->close_when_done();
  EXPECT_TRUE(chat->_closing);
  // Output pushed after close_when_done must never reach the peer: the peer reads only the 221
  // line.
  chat->push("never");
  ASSERT_TRUE(this->run_until([&] { return chat->_closed; }));
  EXPECT_EQ(this->read_some(peer), "221 Goodbye.\r\n");
  EXPECT_FALSE(chat->_closing);
}

// Only the timer made through chat->call_later is cancelled by close. After that, a second close,
// a mask change and initiate_send must all do nothing.
TYPED_TEST(ChannelTest, CloseCancelsOnlyTheChannelsOwnTimers) {
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  auto own = chat->call_later(10, [] {});
  auto loops = this->loop->call_later(10, [] {});
  chat->close();
  EXPECT_TRUE(own->cancelled());
  EXPECT_FALSE(loops->cancelled());
  // Snapshot taken after the first close, so any mask change made by the calls that follow would
  // show up as a difference.
  const int modifies = this->loop->modifies;
  chat->close();
  chat->modify_ioloop_events(this->loop->WRITE);
  chat->initiate_send();
  EXPECT_EQ(chat->closes, 1);
  EXPECT_EQ(this->loop->modifies, modifies);
  EXPECT_TRUE(this->loop->socket_map.empty());
  // Cancelled by hand, since close left the loop's own 10-second timer scheduled.
  loops->cancel();
}

// One non-blocking pass runs the zero-delay timer. Its exception must reach handle_error with its
// message, and the channel must end up closed.
TYPED_TEST(ChannelTest, ChannelTimerFailureGoesToHandleError) {
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  chat->call_later(0, [] { throw std::runtime_error("idle check failed"); });
  this->loop->loop(0, false);
  EXPECT_EQ(chat->errors, 1);
  EXPECT_EQ(chat->last_error, "idle check failed");
  EXPECT_TRUE(chat->_closed);
}

// del_channel leaves _fileno set, and modify_ioloop_events with true as its second argument
// registers the channel again. That registration counts as no modify; repeating the same mask
// costs none, and a different mask costs exactly one.
TYPED_TEST(ChannelTest, ModifyIoloopEventsRegistersAgainWhenNeeded) {
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  chat->del_channel();
  EXPECT_TRUE(this->loop->socket_map.empty());
  EXPECT_GE(chat->_fileno, 0);  // kept, so the channel can register again
  chat->modify_ioloop_events(this->loop->WRITE, true);
  EXPECT_EQ(this->loop->socket_map.count(chat->_fileno), 1u);
  EXPECT_EQ(chat->_current_io_events, this->loop->WRITE);
  EXPECT_EQ(this->loop->modifies, 0);
  chat->modify_ioloop_events(this->loop->WRITE);
  EXPECT_EQ(this->loop->modifies, 0);
  chat->modify_ioloop_events(this->loop->READ);
  EXPECT_EQ(this->loop->modifies, 1);
  chat->close();
}

// Once closed, the old channel's number belongs to a new socket. The old channel's del_channel
// must not remove the new entry, its add_channel must fail with EBADF, and the new channel must
// still serve lines.
TYPED_TEST(ChannelTest, ClosedChannelLeavesAReusedDescriptorAlone) {
  auto [first, first_peer] = unix_pair();
  auto old = TestChat::create(std::move(first), this->loop.get());
  const int fd = old->_fileno;
  old->close();
  auto [second, second_peer] = unix_pair();
  auto now = TestChat::create(std::move(second), this->loop.get());
  ASSERT_EQ(now->_fileno, fd);  // the lowest free number comes back
  old->del_channel();
  try {
    old->add_channel(nullptr, this->loop->READ);
    ADD_FAILURE() << "registered a closed socket";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EBADF);
  }
  EXPECT_EQ(this->loop->socket_map.at(fd), now);
  now->set_terminator("\n");
  this->write_all(second_peer, "still served\n");
  ASSERT_TRUE(this->run_until([&] { return !now->lines.empty(); }));
  now->close();
}

// Records accepted peers and hands them to `on_accept`.
class TestAcceptor : public Acceptor {
 public:
  // Built with new and wrapped in a shared_ptr, because std::make_shared cannot reach the
  // protected constructor.
  static std::shared_ptr<TestAcceptor> create(detail::IOLoopBase* loop) {
    return std::shared_ptr<TestAcceptor>(new TestAcceptor(loop));
  }
  // Records the peer, then passes the socket to on_accept; when no callback is set, the socket is
  // closed so the connection does not linger.
  void handle_accepted(Socket sock, Address peer_addr) override {
    peers.push_back(peer_addr);
    if (on_accept) {
      on_accept(std::move(sock));
    } else {
      sock.close();
    }
  }
  std::vector<Address> peers;
  std::function<void(Socket)> on_accept;

 protected:
  using Acceptor::Acceptor;
};

// Counts handle_connect calls. The read and write handlers are empty, so the channel stays idle
// while tests wait for the connect.
class TestConnector : public Connector {
 public:
  static std::shared_ptr<TestConnector> create(detail::IOLoopBase* loop) {
    return std::shared_ptr<TestConnector>(new TestConnector(loop));
  }
  void handle_connect() override { ++connects; }
  void handle_write() override {}
  void handle_read() override {}
  int connects = 0;

 protected:
  using Connector::Connector;
};

// Each case gives the host to listen on and connect to, the client's source address, the family
// both calls must return, and the address getsockname must report. The IPv4-mapped source in the
// second case must end up bound as plain IPv4.
TYPED_TEST(ChannelTest, BindAndConnectWithAnyFamily) {
  struct Case {
    std::string host, source;
    int family;
    std::string bound;
  };
  const Case kCases[] = {{"127.0.0.1", "127.0.0.1", AF_INET, "127.0.0.1"},
                         {"127.0.0.1", "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
                         {"::1", "::1", AF_INET6, "::1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    // The ::1 case is skipped where IPv6 loopback is not available.
    if (c.family == AF_INET6 && !ipv6_loopback_available()) continue;
    auto server = TestAcceptor::create(this->loop.get());
    // Port 0 lets the kernel choose; the real port is read back through getsockname.
    EXPECT_EQ(server->bind_af_unspecified({c.host, 0}), c.family);
    server->listen(5);
    EXPECT_EQ(this->loop->socket_map.count(server->_fileno), 1u);
    const int port = server->socket.getsockname().port;

    auto client = TestConnector::create(this->loop.get());
    EXPECT_EQ(client->connect_af_unspecified({c.host, port}, Address{c.source, 0}), c.family);
    EXPECT_EQ(client->socket.getsockname().host, c.bound);
    ASSERT_TRUE(this->run_until([&] { return client->connects == 1 && !server->peers.empty(); }));
    EXPECT_TRUE(client->connected);
    // The acceptor's recorded peer port must be the client's own source port.
    EXPECT_EQ(server->peers.front().port, client->socket.getsockname().port);
    client->close();
    server->close();
  }
}

// After a failed bind or connect, the channel must hold no valid socket, and socket_map must still
// hold only the first listener.
TYPED_TEST(ChannelTest, FailedAnyFamilyOperationsLeaveNoSocket) {
  auto server = TestAcceptor::create(this->loop.get());
  server->bind_af_unspecified({"127.0.0.1", 0});
  server->listen(5);
  const int port = server->socket.getsockname().port;
  auto second = TestAcceptor::create(this->loop.get());
  // SO_REUSEADDR does not allow two listeners on one port.
  EXPECT_THROW(second->bind_af_unspecified({"127.0.0.1", port}), std::system_error);
  EXPECT_FALSE(second->socket.valid());
  auto client = TestConnector::create(this->loop.get());
  // Source and destination families cannot match.
  EXPECT_THROW(client->connect_af_unspecified({"127.0.0.1", port}, Address{"::1", 0}),
               std::system_error);
  EXPECT_FALSE(client->socket.valid());
  // Only the first listener is registered; neither failed attempt left an entry.
  EXPECT_EQ(this->loop->socket_map.size(), 1u);
  server->close();
}

// A linger time of zero makes the peer's close send a reset instead of a normal end. The channel
// must then close without calling handle_error and without producing a line.
TYPED_TEST(ChannelTest, PeerResetDuringReceiveCloses) {
  auto [mine, peer] = tcp_pair(AF_INET);
  ASSERT_TRUE(mine.valid());
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  chat->set_terminator("\r\n");
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(peer.fileno(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  peer.close();
  ASSERT_TRUE(this->run_until([&] { return chat->_closed; }));
  EXPECT_EQ(chat->errors, 0);
  EXPECT_TRUE(chat->line.empty());
  EXPECT_TRUE(chat->lines.empty());
}

// The first block tests the read path: data arrives, recv throws EIO, and the channel must close
// after one error. The second tests the write path: push sends at once, so EACCES reaches
// handle_error and closes the channel before any loop pass runs.
TYPED_TEST(ChannelTest, SocketErrorsDuringReadAndWriteGoToHandleError) {
  // A receive failing with a number outside the retry and disconnect sets.
  class Failing : public TestChat {
   public:
    static std::shared_ptr<Failing> create(Socket sock, detail::IOLoopBase* loop) {
      std::shared_ptr<Failing> self(new Failing(loop));
      self->attach_socket(std::move(sock));
      return self;
    }
    std::string recv(std::size_t) override {
      throw std::system_error(EIO, std::generic_category(), "recv");
    }
    std::size_t send(std::string_view) override {
      throw std::system_error(EACCES, std::generic_category(), "send");
    }

   protected:
    using TestChat::TestChat;
  };
  {
    auto [mine, peer] = unix_pair();
    auto chat = Failing::create(std::move(mine), this->loop.get());
    this->write_all(peer, "x");
    ASSERT_TRUE(this->run_until([&] { return chat->_closed; }));
    EXPECT_EQ(chat->errors, 1);
  }
  auto [mine, peer] = unix_pair();
  auto chat = Failing::create(std::move(mine), this->loop.get());
  chat->push("reply");
  EXPECT_EQ(chat->errors, 1);
  EXPECT_TRUE(chat->_closed);
}

// On an empty socket recv throws RetryError; handle_read must treat it as "wait for the next
// event", neither closing the channel nor counting an error.
TYPED_TEST(ChannelTest, SpuriousReadinessWaitsForTheNextEvent) {
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  EXPECT_THROW(chat->recv(10), RetryError);
  chat->handle_read();
  EXPECT_FALSE(chat->_closed);
  EXPECT_EQ(chat->errors, 0);
  chat->close();
}

// switch_ioloop cancels the channel's timers and moves its registration to the other loop, with
// the mask expressed in that loop's values. That loop then runs in a worker thread, and closing it
// from this thread must end the worker within 5 s and close the channel.
TYPED_TEST(ChannelTest, HandOverToAnotherLoop) {
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  chat->set_terminator("\n");
  auto idle = chat->call_later(10, [] {});
  auto other = Select::factory();  // another poller class, other mask values
  chat->switch_ioloop(other.get());
  EXPECT_TRUE(idle->cancelled());
  EXPECT_TRUE(this->loop->socket_map.empty());
  EXPECT_EQ(other->socket_map.count(chat->_fileno), 1u);
  EXPECT_EQ(chat->_current_io_events, other->READ);
  auto done = std::async(std::launch::async, [&] {
    // Set inside the worker thread before its loop starts, so the handler is in place before any
    // line can be dispatched there.
    chat->on_line = [](TestChat& c, const std::string& line) { c.push("got " + line + "\n"); };
    other->loop(0.05);
  });
  this->write_all(peer, "moved\n");
  std::string reply;
  const double deadline = timer() + 5;
  while (reply != "got moved\n" && timer() < deadline) reply += this->read_some(peer);
  EXPECT_EQ(reply, "got moved\n");
  other->close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(chat->_closed);
}

// A line server: answers every line, "QUIT" ends the session after the reply.
class LineSession : public AsyncChat {
 public:
  // The greeting is pushed inside create, so "220 hello" is the first thing every client receives.
  static std::shared_ptr<LineSession> create(Socket sock, detail::IOLoopBase* loop) {
    std::shared_ptr<LineSession> self(new LineSession(loop));
    self->attach_socket(std::move(sock));
    self->set_terminator("\r\n");
    self->push("220 hello\r\n");
    return self;
  }
  void collect_incoming_data(std::string_view data) override { line_ += data; }
  // std::exchange hands over the collected line and empties the buffer for the next one. For QUIT,
  // close_when_done lets the 221 reply go out before the socket closes.
  void found_terminator() override {
    const std::string line = std::exchange(line_, std::string());
    if (line == "QUIT") {
      push("221 bye\r\n");
      close_when_done();
    } else {
      push("200 " + line + "\r\n");
    }
  }

 protected:
  using AsyncChat::AsyncChat;

 private:
  std::string line_;
};

// Sessions are kept only as weak_ptr, so an expired pointer at the end shows that nothing else
// still holds the closed session.
TYPED_TEST(ChannelTest, LineServerOverLoopback) {
  auto server = TestAcceptor::create(this->loop.get());
  std::vector<std::weak_ptr<LineSession>> sessions;
  server->on_accept = [&, loop = this->loop.get()](Socket sock) {
    sessions.push_back(LineSession::create(std::move(sock), loop));
  };
  server->bind_af_unspecified({"127.0.0.1", 0});
  server->listen(5);
  const int port = server->socket.getsockname().port;

  // A real client in its own thread, with plain blocking calls and a receive time-out.
  auto client = std::async(std::launch::async, [port] {
    Socket s = Socket::create(AF_INET);
    const timeval limit{5, 0};
    ::setsockopt(s.fileno(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (s.connect({"127.0.0.1", port}) != 0) return std::string("connect failed");
    // The pieces split lines and terminators across sends: "NOOP\r" and "\nSTAT" join into NOOP, "
    // x\r\nQU" ends "STAT x", and "IT\r\n" completes QUIT. Together they yield exactly three
    // replies.
    for (std::string_view piece : {"NOOP\r", "\nSTAT", " x\r\nQU", "IT\r\n"}) {
      if (s.send(piece).error != 0) return std::string("send failed");
    }
    std::string all;
    char buf[256];
    // Reads until the server closes after its 221 reply. An error number is appended as <n>, so it
    // shows up in the compared string.
    for (;;) {
      const IoResult r = s.recv(buf, sizeof buf);
      if (r.error != 0) return all + "<" + std::to_string(r.error) + ">";
      if (r.bytes == 0) return all;
      all.append(buf, r.bytes);
    }
  });
  // The loop is turned in this thread until the client's future is ready; a zero wait only polls
  // it.
  ASSERT_TRUE(this->run_until([&] {
    return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(client.get(), "220 hello\r\n200 NOOP\r\n200 STAT x\r\n221 bye\r\n");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.front().expired());  // closed, unregistered, and freed
  server->close();
}

}  // namespace
}  // namespace quaywire::testing
