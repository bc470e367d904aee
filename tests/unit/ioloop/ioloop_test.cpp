// The loop under every poller: pass structure, close order, cross-thread close, interrupts,
// dispatch rules and the pollers' registration quirks.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "tests/unit/ioloop/loop_test_support.hpp"

namespace quaywire::testing {
namespace {

// Each typed test runs once for every poller type in Pollers, on a fresh this->loop.
template <class P>
using IOLoopTest = LoopTest<P>;
TYPED_TEST_SUITE(IOLoopTest, Pollers, PollerNames);

// A blocking loop must return nullopt once the zero-delay timer has closed the only channel, even
// though the 100-second timer is still pending; that timer is neither run nor cancelled.
TYPED_TEST(IOLoopTest, BlockingLoopEndsWhenNoChannelIsLeft) {
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  int far_runs = 0;
  auto far = this->loop->call_later(100, [&] { ++far_runs; });
  this->loop->call_later(0, [chat] { chat->close(); });
  EXPECT_EQ(this->loop->loop(0.01, true), std::nullopt);
  EXPECT_TRUE(this->loop->socket_map.empty());
  EXPECT_FALSE(far->cancelled());
  EXPECT_EQ(far_runs, 0);
  far->cancel();
}

// loop() with no arguments blocks until I/O arrives. Closing the channel on its first line leaves
// no channel, so the call returns.
TYPED_TEST(IOLoopTest, BlockingLoopWithoutTimeoutWaitsForIO) {
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  chat->set_terminator("\n");
  chat->on_line = [](TestChat& c, const std::string&) { c.close(); };
  this->write_all(peer, "bye\n");
  this->loop->loop();
  EXPECT_EQ(chat->lines, (std::vector<std::string>{"bye"}));
}

// A non-blocking pass runs the due timers and returns the wait until the next deadline, or nullopt
// when none is left.
TYPED_TEST(IOLoopTest, NonBlockingLoopRunsDueTimersAndReportsTheNextDeadline) {
  int runs = 0;
  this->loop->call_later(0, [&] { ++runs; });
  EXPECT_EQ(this->loop->loop(std::nullopt, false), std::nullopt);
  EXPECT_EQ(runs, 1);

  auto later = this->loop->call_later(50, [] {});
  // A timer due at once (scheduled by a callback of the pass) makes the answer 0.
  int nested_runs = 0;
  this->loop->call_later(0, [&, loop = this->loop.get()] {
    loop->call_later(0, [&] { ++nested_runs; });
  });
  // The timer scheduled by a callback during this pass is not run in the same pass, and because it
  // is already due, the pass returns 0.0.
  EXPECT_EQ(this->loop->loop(std::nullopt, false), 0.0);
  EXPECT_EQ(nested_runs, 0);
  // This pass runs the nested timer. What remains is the 50-second timer, so the wait must fall in
  // (49, 50].
  const auto wait = this->loop->loop(std::nullopt, false);
  EXPECT_EQ(nested_runs, 1);
  ASSERT_TRUE(wait.has_value());
  EXPECT_GT(*wait, 49.0);
  EXPECT_LE(*wait, 50.0);
  later->cancel();
}

// Closing the loop must close every channel in ascending descriptor order. It must also cancel the
// timers scheduled before the close and those that on_close callbacks add during it, leaving
// _tasks empty and late_runs at 0.
TYPED_TEST(IOLoopTest, CloseGoesByDescriptorAndCancelsTimersMadeWhileClosing) {
  std::vector<Socket> peers;
  std::vector<std::shared_ptr<TestChat>> chats;
  for (int i = 0; i < 4; ++i) {
    auto [mine, peer] = unix_pair();
    chats.push_back(TestChat::create(std::move(mine), this->loop.get()));
    peers.push_back(std::move(peer));
  }
  std::vector<int> closed;
  int late_runs = 0;
  for (auto& chat : chats) {
    chat->on_close = [&, loop = this->loop.get()](TestChat& c) {
      closed.push_back(c._fileno);
      loop->call_later(0, [&] { ++late_runs; });
    };
  }
  auto timer_before = this->loop->call_later(0, [&] { ++late_runs; });
  this->loop->close();
  ASSERT_EQ(closed.size(), 4u);
  EXPECT_TRUE(std::is_sorted(closed.begin(), closed.end()));
  EXPECT_TRUE(this->loop->socket_map.empty());
  EXPECT_TRUE(this->loop->sched._tasks.empty());
  EXPECT_TRUE(timer_before->cancelled());
  EXPECT_EQ(late_runs, 0);
  for (auto& chat : chats) EXPECT_FALSE(chat->socket.valid());
}

// instance() must keep returning one shared loop. Closing any loop, even a separate one from
// factory(), must make the next instance() call give a new object.
TYPED_TEST(IOLoopTest, CloseOfAnyLoopDropsTheProcessWideInstance) {
  auto a = TypeParam::instance();
  EXPECT_EQ(TypeParam::instance(), a);
  auto other = TypeParam::factory();
  EXPECT_NE(other, a);
  other->close();
  auto b = TypeParam::instance();
  EXPECT_NE(b, a);
  b->close();
  a->close();
}

TYPED_TEST(IOLoopTest, CloseFromAnotherThreadEndsTheLoop) {
  // The loop runs in its own thread with an idle channel and no timer, so it waits without
  // limit; the close must wake it and happen in that thread.
  auto loop = TypeParam::factory();
  auto [mine, peer] = unix_pair();
  std::shared_ptr<TestChat> chat = TestChat::create(std::move(mine), loop.get());
  std::atomic<bool> started{false};
  chat->set_terminator("\n");
  chat->on_line = [&](TestChat&, const std::string&) { started = true; };
  // This 100-second timer must be cancelled by the close.
  auto timer_left = loop->call_later(100, [] {});
  // Written by the worker thread, so the test can check that the channel was closed in the loop's
  // own thread.
  std::thread::id loop_thread;
  auto done = std::async(std::launch::async, [&] {
    loop_thread = std::this_thread::get_id();
    loop->loop();
  });
  this->write_all(peer, "go\n");
  // Waiting until a line has been handled proves the loop is running in the worker before close is
  // called.
  const double deadline = timer() + 5;
  while (!started && timer() < deadline) std::this_thread::yield();
  ASSERT_TRUE(started);
  loop->close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  done.get();
  EXPECT_TRUE(loop->closed());
  EXPECT_TRUE(loop->socket_map.empty());
  EXPECT_EQ(chat->closes, 1);
  EXPECT_EQ(chat->close_thread, loop_thread);
  EXPECT_TRUE(timer_left->cancelled());
}

// After the signal, the blocking loop must throw KeyboardInterrupt carrying SIGTERM.
// pending_interrupt must then read 0, and the loop must go on working.
TYPED_TEST(IOLoopTest, InterruptSignalEndsTheLoopOfTheInterruptThread) {
  install_signal_handlers();
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  // Sent by another thread: the handler may run in any thread, the loop must still wake.
  std::thread sender([] { ::kill(::getpid(), SIGTERM); });
  try {
    this->loop->loop();
    ADD_FAILURE() << "the loop returned";
  } catch (const KeyboardInterrupt& e) {
    EXPECT_EQ(e.signum(), SIGTERM);
  }
  sender.join();
  EXPECT_EQ(pending_interrupt(), 0);
  // The loop goes on serving afterwards; the interrupt was consumed.
  this->loop->call_later(0, [chat] { chat->close(); });
  this->loop->loop(0.01);
}

// ExitRequest must pass through the loop to the caller without counting an error. Any other
// exception goes to handle_error, which closes the channel.
TYPED_TEST(IOLoopTest, GuardsPassExitRequestsAndHandOtherFailuresToHandleError) {
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), this->loop.get());
  chat->set_terminator("\n");
  chat->on_line = [](TestChat&, const std::string& line) {
    if (line == "exit") throw ExitRequest(3);
    throw std::runtime_error("bad line");
  };
  this->write_all(peer, "exit\n");
  try {
    this->loop->loop(0.01);
    ADD_FAILURE() << "the loop returned";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.code(), 3);
  }
  EXPECT_EQ(chat->errors, 0);
  this->write_all(peer, "other\n");
  ASSERT_TRUE(this->run_until([&] { return chat->errors == 1; }));
  EXPECT_EQ(chat->last_error, "bad line");
  EXPECT_EQ(chat->closes, 1);
}

// Never readable: a ready descriptor must not be dispatched.
class Deaf : public TestChat {
 public:
  static std::shared_ptr<Deaf> create(Socket sock, detail::IOLoopBase* loop) {
    std::shared_ptr<Deaf> self(new Deaf(loop));
    self->attach_socket(std::move(sock));
    return self;
  }
  // The loop must consult readable() and skip dispatching even when data is waiting.
  bool readable() override { return false; }
  void handle_read() override { ++reads; }
  int reads = 0;

 protected:
  using TestChat::TestChat;
};

// Three non-blocking passes run with data pending, and handle_read must never be called.
TYPED_TEST(IOLoopTest, NotReadableIsNotDispatched) {
  auto [mine, peer] = unix_pair();
  auto deaf = Deaf::create(std::move(mine), this->loop.get());
  this->write_all(peer, "data");
  for (int i = 0; i < 3; ++i) this->loop->loop(0, false);
  EXPECT_EQ(deaf->reads, 0);
  deaf->close();
}

// The text must name the loop's type and show the counts, here no descriptors and the one timer,
// followed by the object's address.
TYPED_TEST(IOLoopTest, PrintedForm) {
  auto t = this->loop->call_later(10, [] {});
  const std::string r = this->loop->repr();
  EXPECT_EQ(r.rfind("<quaywire::testing::Counting<quaywire::", 0), 0u) << r;
  EXPECT_NE(r.find("(fds=0, tasks=1) at 0x"), std::string::npos) << r;
  t->cancel();
}

// For the select poller, a second register_fd keeps the first mask, and modify or unregister of an
// unknown descriptor only logs. A modify to WRITE moves the descriptor from _r to _w, and closing
// the channel clears it from _w.
TEST(SelectPoller, RegisterKeepsTheFirstMaskAndModifyNeedsRegistration) {
  LogCapture log;
  auto loop = Select::factory();
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), loop.get());
  const int fd = chat->_fileno;
  EXPECT_EQ(loop->_r, std::vector<int>{fd});
  loop->register_fd(fd, chat, loop->WRITE);
  EXPECT_EQ(loop->_r, std::vector<int>{fd});
  EXPECT_TRUE(loop->_w.empty());
  loop->modify(fd + 1000, loop->WRITE);
  EXPECT_TRUE(log.contains("call: modify(); fd was no longer in socket_map")) << log.text();
  loop->modify(fd, loop->WRITE);
  EXPECT_TRUE(loop->_r.empty());
  EXPECT_EQ(loop->_w, std::vector<int>{fd});
  chat->close();
  EXPECT_TRUE(loop->_w.empty());
  loop->unregister(fd);
  EXPECT_TRUE(log.contains("call: unregister(); fd was no longer in socket_map"));
  loop->close();
}

// The descriptor is removed from epoll behind the loop's back, and modify must register it again
// so the line is still delivered. A number the loop does not know must throw, and after close
// fileno() reads -1.
TEST(EpollPoller, ModifyRegistersADescriptorTheKernelForgot) {
  auto loop = Epoll::factory();
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), loop.get());
  chat->set_terminator("\n");
  ASSERT_EQ(::epoll_ctl(loop->_poller, EPOLL_CTL_DEL, chat->_fileno, nullptr), 0);
  loop->modify(chat->_fileno, loop->READ);
  ASSERT_EQ(::write(peer.fileno(), "x\n", 2), 2);
  loop->poll(1.0);
  EXPECT_EQ(chat->lines, std::vector<std::string>{"x"});
  chat->close();
  EXPECT_THROW(loop->modify(12345, loop->READ), std::system_error);
  loop->close();
  EXPECT_EQ(loop->fileno(), -1);
}

// For the poll poller, registering the same descriptor twice keeps a single entry, and modify of
// an unknown descriptor throws std::out_of_range.
TEST(PollPoller, RegisterTwiceUpdatesAndModifyOfUnknownFails) {
  auto loop = Poll::factory();
  auto [mine, peer] = unix_pair();
  auto chat = TestChat::create(std::move(mine), loop.get());
  loop->register_fd(chat->_fileno, chat, loop->READ | loop->WRITE);
  EXPECT_EQ(loop->socket_map.size(), 1u);
  EXPECT_THROW(loop->modify(12345, loop->READ), std::out_of_range);
  chat->close();
  loop->close();
}

// The base class fixes READ at 1 and WRITE at 2. Each poller operation throws std::logic_error
// until a subclass provides it.
TEST(IOLoopBaseClass, OperationsBelongToSubclasses) {
  struct Bare : detail::IOLoopBase {};
  Bare bare;
  EXPECT_EQ(bare.READ, 1u);
  EXPECT_EQ(bare.WRITE, 2u);
  try {
    bare.poll(0.0);
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "must be implemented in subclass");
  }
  EXPECT_THROW(bare.register_fd(0, nullptr, 1), std::logic_error);
  EXPECT_THROW(bare.unregister(0), std::logic_error);
  EXPECT_THROW(bare.modify(0, 1), std::logic_error);
}

}  // namespace
}  // namespace quaywire::testing
