// Timers: ordering, reset, failures, repetition, validation, lazy cancellation and rebuilds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tests/unit/ioloop/loop_test_support.hpp"

namespace quaywire::testing {
namespace {

using detail::CallEvery;
using detail::CallLater;
using detail::Scheduler;

// Spins on timer() until the clock is strictly past `deadline`. The tests use it so that the
// timers they poll are overdue. Spinning rather than sleeping keeps the overshoot to a few
// microseconds.
void wait_until_past(double deadline) {
  while (timer() <= deadline) {
  }
}

// Each test owns a fresh Scheduler, and timers run only when a test calls poll(). The only timing
// the tests depend on is the clock reading taken inside poll().
class SchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Drops every timer still in the heap, so no callback that captured test locals by reference
    // outlives the test. Cancelling an already-cancelled timer is harmless, as
    // CancelledTimerRefusesCallAndReset shows.
    for (const auto& t : sched._tasks) t->cancel();
  }

  // Binds the fixture's scheduler. The errback is empty unless a test passes one.
  std::shared_ptr<CallLater> later(double secs, std::function<void()> fn,
                                   std::function<void()> errback = {}) {
    return CallLater::create(secs, std::move(fn), std::move(errback), sched);
  }

  Scheduler sched;
  std::vector<std::string> ran;
};

// `a` is due at +2 ms and `b` at +1 ms, and both are overdue by the time of the pass. Zero-delay
// timers still run first, in the order they were created, and then `b` runs before `a` by
// deadline.
TEST_F(SchedulerTest, ZeroDelayRunsAheadOfOverdueTimers) {
  auto a = later(0.002, [&] { ran.push_back("a"); });
  auto b = later(0.001, [&] { ran.push_back("b"); });
  wait_until_past(a->timeout());
  later(0, [&] { ran.push_back("zero1"); });
  later(0, [&] { ran.push_back("zero2"); });
  // std::nullopt means no timer is left to wait for.
  EXPECT_EQ(sched.poll(), std::nullopt);
  EXPECT_EQ(ran, (std::vector<std::string>{"zero1", "zero2", "b", "a"}));
  EXPECT_TRUE(a->cancelled());  // a one-shot timer cancels itself once it has run
}

TEST_F(SchedulerTest, PassReturnsTimeToNextDeadline) {
  later(30, [] {});
  // With a single timer set for 30 s, the pass returns the time left until that deadline. It is
  // slightly under 30 because time has passed since the timer was created.
  const auto wait = sched.poll();
  ASSERT_TRUE(wait.has_value());
  EXPECT_GT(*wait, 29.0);
  EXPECT_LE(*wait, 30.0);
}

// `a` and `b` are both due in the same pass. `a` runs first and resets `b`, so `b` is deferred to
// a new deadline rather than run or cancelled.
TEST_F(SchedulerTest, ResetByAnotherCallbackOfThePassDefersIt) {
  std::shared_ptr<CallLater> b;
  auto a = later(0.001, [&] {
    ran.push_back("a");
    b->reset();
  });
  b = later(0.001, [&] { ran.push_back("b"); });
  wait_until_past(b->timeout());
  sched.poll();
  EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(b->cancelled());
  // After reset(), timeout() gives the deadline counted from the moment of the reset, about 1 ms
  // after it.
  const double new_deadline = b->timeout();
  wait_until_past(new_deadline);
  sched.poll();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SchedulerTest, ResetInHeapIsPushedBackOnceThenRuns) {
  auto t = later(0.001, [&] { ran.push_back("t"); });
  t->reset();
  wait_until_past(t->timeout());
  sched.poll();  // popped at its new deadline: pushed back, not run
  EXPECT_TRUE(ran.empty());
  // The pushed-back entry is already due, so this pass runs it without any further wait.
  sched.poll();
  EXPECT_EQ(ran, (std::vector<std::string>{"t"}));
}

// The errback is called while the failure is still being handled, so a bare `throw` rethrows the
// callback's exception. A one-shot timer is cancelled even when it fails.
TEST_F(SchedulerTest, FailureGoesToErrbackInsideTheCatch) {
  LogCapture log;
  int errbacks = 0;
  std::string seen;
  auto t = later(0, [] { throw std::runtime_error("boom"); },
                 [&] {
                   ++errbacks;
                   try {
                     throw;
                   } catch (const std::exception& e) {
                     seen = e.what();
                   }
                 });
  sched.poll();
  EXPECT_EQ(errbacks, 1);
  EXPECT_EQ(seen, "boom");
  EXPECT_TRUE(t->cancelled());
  // The capture records debug level too. An empty result therefore shows that a failure given to
  // an errback is not logged at all.
  EXPECT_FALSE(log.contains("boom"));
}

// Without an errback, the failure is logged at ERROR as "type: message". The next timer in the
// same pass still runs.
TEST_F(SchedulerTest, FailureWithoutErrbackIsLoggedAndThePassGoesOn) {
  LogCapture log(LogLevel::ERROR);
  later(0, [] { throw std::runtime_error("boom"); });
  later(0, [&] { ran.push_back("next"); });
  sched.poll();
  EXPECT_EQ(ran, (std::vector<std::string>{"next"}));
  EXPECT_TRUE(log.contains("std::runtime_error: boom")) << log.text();
}

// `b` is cancelled by a callback that runs earlier in the same pass. When `b`'s turn comes, its
// call refuses with "already cancelled". That refusal is logged like any other failure, and `b`'s
// function never runs.
TEST_F(SchedulerTest, CancelledByEarlierCallbackOfThePassFailsItsOwnCheck) {
  LogCapture log(LogLevel::ERROR);
  std::shared_ptr<CallLater> b;
  later(0, [&] { b->cancel(); });
  b = later(0, [&] { ran.push_back("b"); });
  sched.poll();
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(log.contains("already cancelled")) << log.text();
}

TEST_F(SchedulerTest, RepeatingTimerRunsUntilCancelledOrFailed) {
  int runs = 0;
  auto every = CallEvery::create(0.0001, [&] { ++runs; }, {}, sched);
  const double deadline = timer() + 5;
  while (runs < 3 && timer() < deadline) sched.poll();
  EXPECT_EQ(runs, 3);
  every->cancel();
  // Once cancelled, the repeating timer does not run again.
  sched.poll();
  EXPECT_EQ(runs, 3);

  for (bool with_errback : {false, true}) {
    SCOPED_TRACE(with_errback);
    // Keeping the logger at CRITICAL drops the ERROR record of the case without an errback.
    LogCapture log(LogLevel::CRITICAL);
    int failures = 0;
    auto failing = CallEvery::create(
        0, [&] { ++failures, throw std::runtime_error("x"); },
        with_errback ? std::function<void()>([] {}) : std::function<void()>(), sched);
    sched.poll();
    // The second pass shows that a repeating timer stops after its first failure, whether or not
    // it has an errback.
    sched.poll();
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(failing->cancelled());
  }
}

// Creation refuses negative delays, NaN, 1e19 and an empty function, each with the exact message
// shown.
TEST_F(SchedulerTest, BadArgumentsRefused) {
  struct Case {
    double secs;
    std::function<void()> fn;
    const char* want;
  };
  const Case kCases[] = {
      {-1, [] {}, "-1 is not greater than or equal to 0 seconds"},
      {-0.5, [] {}, "-0.5 is not greater than or equal to 0 seconds"},
      {std::nan(""), [] {}, "nan is not greater than or equal to 0 seconds"},
      {1e19, [] {}, "1e+19 is not greater than or equal to 0 seconds"},
      {1, {}, "<empty function> is not callable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    try {
      later(c.secs, c.fn);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
  // A refused timer leaves no entry in the heap.
  EXPECT_TRUE(sched._tasks.empty());
}

TEST_F(SchedulerTest, CancelledTimerRefusesCallAndReset) {
  auto t = later(10, [] {});
  t->cancel();
  t->cancel();
  // A second cancel does not count twice.
  EXPECT_EQ(sched._cancellations, 1u);
  // Pointers to members let the one loop check both call() and reset().
  for (auto op : {&CallLater::call, &CallLater::reset}) {
    try {
      ((*t).*op)();
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "already cancelled");
    }
  }
}

TEST_F(SchedulerTest, CancelDropsTheTargetAndWeakTargetsDoNotKeepAlive) {
  auto held = std::make_shared<int>(1);
  auto t = later(10, [held] {});
  // The stored function holds its own copy of `held`, so the count is 2. Cancelling frees the
  // function and the count drops back to 1.
  EXPECT_EQ(held.use_count(), 2);
  t->cancel();
  EXPECT_EQ(held.use_count(), 1);

  auto obj = std::make_shared<std::string>("x");
  int calls = 0;
  // bind_weak keeps only a weak reference, so the count stays 1. Once `obj` is gone, the callback
  // is skipped when the timer fires.
  later(0, bind_weak(obj, [&](std::string&) { ++calls; }));
  EXPECT_EQ(obj.use_count(), 1);
  obj.reset();
  sched.poll();
  EXPECT_EQ(calls, 0);
}

// 513 cancelled out of 1000 triggers a rebuild. 512 out of 1000 and 513 out of 1100 do not, so the
// cases sit just either side of a count bound and a proportion bound.
TEST_F(SchedulerTest, RebuildThresholds) {
  struct Case {
    int timers, cancelled;
    bool rebuilds;
  };
  const Case kCases[] = {{1000, 513, true}, {1100, 513, false}, {1000, 512, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timers);
    Scheduler s;
    std::vector<std::shared_ptr<CallLater>> timers;
    for (int i = 0; i < c.timers; ++i)
      timers.push_back(CallLater::create(1000 + i, [] {}, {}, s));
    for (int i = 0; i < c.cancelled; ++i) timers[static_cast<std::size_t>(i)]->cancel();
    // The capture is opened only after setup, so it catches just the rebuild message logged at
    // debug level.
    LogCapture log;
    const auto wait = s.poll();
    if (c.rebuilds) {
      EXPECT_EQ(s._tasks.size(), static_cast<std::size_t>(c.timers - c.cancelled));
      EXPECT_EQ(s._cancellations, 0u);
      EXPECT_TRUE(log.contains("re-heapifying 513 cancelled tasks")) << log.text();
    } else {
      EXPECT_EQ(s._tasks.size(), static_cast<std::size_t>(c.timers));
      EXPECT_EQ(s._cancellations, static_cast<std::size_t>(c.cancelled));
    }
    // After a rebuild the heap holds only live timers and yields the earliest of them.
    ASSERT_TRUE(wait.has_value());
    if (c.rebuilds) {
      double earliest = 1e18;
      for (const auto& t : timers)
        if (!t->cancelled()) earliest = std::min(earliest, t->timeout());
      EXPECT_EQ(s._tasks.front()->timeout(), earliest);
      for (const auto& t : s._tasks) EXPECT_FALSE(t->cancelled());
    }
    // Cancelling every timer releases their functions; for the timers already cancelled this is
    // harmless.
    for (auto& t : timers) t->cancel();
  }
}

// 7919 shares no factor with 1200, so i*7919 mod 1200 takes each value from 0 to 1199 exactly
// once. Deadlines are therefore distinct and out of index order; for example, i=1 gives a spread
// of 0.719 ms.
TEST_F(SchedulerTest, PopOrderFollowsDeadlinesAfterRebuild) {
  std::vector<std::size_t> order;
  std::vector<std::shared_ptr<CallLater>> timers;
  for (std::size_t i = 0; i < 1200; ++i) {
    const double spread = static_cast<double>((i * 7919) % 1200) * 1e-6;
    timers.push_back(later(0.0001 + spread, [&order, i] { order.push_back(i); }));
  }
  // Half the timers are cancelled before an explicit rebuild, leaving 600. The latest deadline is
  // about 1.3 ms, so waiting 2 ms makes all of them due within one pass.
  for (std::size_t i = 0; i < timers.size(); i += 2) timers[i]->cancel();
  sched.reheapify();
  wait_until_past(timer() + 0.002);
  sched.poll();
  ASSERT_EQ(order.size(), 600u);
  for (std::size_t k = 1; k < order.size(); ++k)
    ASSERT_LE(timers[order[k - 1]]->timeout(), timers[order[k]]->timeout()) << k;
}

// The timer cancels itself after running, when it has already left the heap. The counter still
// rises to 1 even though the heap is empty.
TEST_F(SchedulerTest, CounterCountsSelfCancelAfterRun) {
  later(0, [] {});
  sched.poll();
  EXPECT_EQ(sched._cancellations, 1u);  // runs ahead: the entry is no longer in the heap
  EXPECT_TRUE(sched._tasks.empty());
}

}  // namespace
}  // namespace quaywire::testing
