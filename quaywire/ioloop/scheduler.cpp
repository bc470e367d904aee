// Timers and the scheduler pass: due timers are popped into a local list before any runs.
#include "quaywire/ioloop/scheduler.hpp"

#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "quaywire/channels/errors.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/ioloop/timer.hpp"
#include "quaywire/log/log.hpp"
#include "quaywire/log/log_formatter.hpp"

namespace quaywire {
namespace detail {
namespace {

// Shortest text that reads back as the same number ("-1", "0.25").
std::string number_text(double value) {
  char buf[64];
  // Without a precision argument to_chars writes the shortest round-trip form; 64 bytes holds any
  // double.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string hex_address(const void* p) {
  std::ostringstream out;
  out << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(p);
  return out.str();
}

void log_current_failure() { logger().error(format_exception(std::current_exception())); }

}  // namespace

CallLater::CallLater(double seconds, Callback target, Callback errback, Scheduler& sched)
    : _delay(seconds), _target(std::move(target)), _errback(std::move(errback)), _sched(&sched) {
  if (!_target) throw std::invalid_argument("<empty function> is not callable");
  // Also refuses NaN.
  if (!(seconds >= 0 && seconds <= 9223372036854775807.0))
    throw std::invalid_argument(number_text(seconds) +
                                " is not greater than or equal to 0 seconds");
  // A zero delay gets deadline 0, before any timer() reading, so it is due on the next pass and
  // sorts ahead of every timed entry.
  timeout_ = seconds == 0 ? 0 : timer() + seconds;
}

std::shared_ptr<CallLater> CallLater::create(double seconds, Callback target, Callback errback,
                                             Scheduler& sched) {
  // The constructor is protected, so make_shared cannot reach it; create() is the only path, and
  // it always pushes the new timer on the heap.
  std::shared_ptr<CallLater> self(
      new CallLater(seconds, std::move(target), std::move(errback), sched));
  sched.register_task(self);
  return self;
}

void CallLater::call() {
  if (cancelled_) throw std::logic_error("already cancelled");
  // The target may cancel this timer, which drops _target while it runs: run a local copy.
  Callback target = std::move(_target);
  _target = nullptr;
  // The target goes back only if it neither cancelled this timer nor installed a new target;
  // post_call() then decides whether it is dropped (one-shot) or kept for the next run
  // (repeating).
  auto restore = [&] {
    if (!cancelled_ && !_target) _target = std::move(target);
  };
  try {
    target();
  } catch (const ExitRequest&) {
    restore();
    post_call(false);
    throw;
  } catch (...) {
    restore();
    if (!_errback) {
      post_call(true);
      throw;
    }
    // The errback is copied because it may cancel the timer, which would destroy the callable
    // while it runs.
    Callback errback = _errback;
    try {
      errback();
    } catch (...) {
      post_call(true);
      throw;
    }
    // Even when the errback handles the failure, post_call(true) is used, so a repeating timer
    // stops after any failing target.
    post_call(true);
    return;
  }
  restore();
  post_call(false);
}

void CallLater::reset() {
  if (cancelled_) throw std::logic_error("already cancelled");
  // The heap entry stays where it is; when it is popped at its old deadline, _repush makes poll()
  // push it again instead of running it.
  timeout_ = timer() + _delay;
  _repush = true;
}

void CallLater::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // Dropping the callables may release the last reference to their objects; do it last.
  Callback target = std::move(_target);
  Callback errback = std::move(_errback);
  _target = nullptr;
  _errback = nullptr;
  _sched->unregister(*this);
}

void CallLater::post_call(bool) {
  if (!cancelled_) cancel();
}

std::string CallLater::repr() const {
  std::string target = _target ? "<" + demangle(_target.target_type().name()) + ">"
                               : "<" + demangle(typeid(*this).name()) + " at " +
                                     hex_address(this) + ">";
  return "<" + demangle(typeid(*this).name()) + "(" + target + ", [], {}, cancelled=" +
         (cancelled_ ? "true" : "false") + ", secs=" + number_text(_delay) + ") at " +
         hex_address(this) + ">";
}

std::shared_ptr<CallEvery> CallEvery::create(double seconds, Callback target, Callback errback,
                                             Scheduler& sched) {
  std::shared_ptr<CallEvery> self(
      new CallEvery(seconds, std::move(target), std::move(errback), sched));
  sched.register_task(self);
  return self;
}

void CallEvery::post_call(bool failed) {
  // The popped entry has already left the heap, so success computes a fresh deadline from the end
  // of the call and pushes this timer again; any failure ends it.
  if (cancelled_) return;
  if (failed) {
    cancel();
    return;
  }
  timeout_ = timer() + _delay;
  _sched->register_task(shared_from_this());
}

// The heap is sifted by hand: reset() grows keys in place, and these loops stay well defined
// on any array, where the standard heap algorithms require a valid heap.
bool Scheduler::before(const CallLater& a, const CallLater& b) noexcept {
  if (a.timeout_ != b.timeout_) return a.timeout_ < b.timeout_;
  return a.seq_ < b.seq_;
}

void Scheduler::sift_up(std::size_t pos) {
  auto item = std::move(_tasks[pos]);
  while (pos > 0) {
    // Parent of index 5 is 2, and of 1 or 2 is 0.
    const std::size_t parent = (pos - 1) >> 1;
    if (!before(*item, *_tasks[parent])) break;
    _tasks[pos] = std::move(_tasks[parent]);
    pos = parent;
  }
  _tasks[pos] = std::move(item);
}

void Scheduler::sift_down(std::size_t pos) {
  const std::size_t n = _tasks.size();
  auto item = std::move(_tasks[pos]);
  for (;;) {
    std::size_t child = 2 * pos + 1;
    if (child >= n) break;
    // Picks the earlier of the two children, so the moved item swaps with the smaller one and the
    // heap property holds below it.
    if (child + 1 < n && before(*_tasks[child + 1], *_tasks[child])) ++child;
    if (!before(*_tasks[child], *item)) break;
    _tasks[pos] = std::move(_tasks[child]);
    pos = child;
  }
  _tasks[pos] = std::move(item);
}

void Scheduler::register_task(std::shared_ptr<CallLater> what) {
  // Every push, including a re-push, takes a new sequence number, so it goes behind entries
  // already queued with the same deadline.
  what->seq_ = next_seq_++;
  _tasks.push_back(std::move(what));
  sift_up(_tasks.size() - 1);
}

void Scheduler::unregister(CallLater&) { ++_cancellations; }

void Scheduler::reheapify() {
  _cancellations = 0;
  std::erase_if(_tasks, [](const std::shared_ptr<CallLater>& t) { return t->cancelled(); });
  // Sifts down from the last parent toward the root; with 7 entries that is indexes 2, 1, 0.
  for (std::size_t i = _tasks.size() / 2; i-- > 0;) sift_down(i);
}

std::optional<double> Scheduler::poll() {
  const double now = timer();
  std::vector<std::shared_ptr<CallLater>> calls;
  // Every due entry is popped before any target runs, so a timer pushed during this pass waits for
  // the next one, even with zero delay.
  while (!_tasks.empty() && _tasks.front()->timeout() <= now) {
    std::shared_ptr<CallLater> call = std::move(_tasks.front());
    std::shared_ptr<CallLater> last = std::move(_tasks.back());
    _tasks.pop_back();
    if (!_tasks.empty()) {
      _tasks.front() = std::move(last);
      sift_down(0);
    }
    if (call->cancelled()) {
      // A popped cancelled entry matches one counted cancellation; the check keeps the counter
      // from wrapping below zero.
      if (_cancellations > 0) --_cancellations;
    } else {
      calls.push_back(std::move(call));
    }
  }

  for (auto& call : calls) {
    if (call->_repush) {
      call->_repush = false;
      register_task(call);
      continue;
    }
    try {
      call->call();
    } catch (const ExitRequest&) {
      throw;
    } catch (...) {
      // A failing timer is logged and the remaining due timers still run; only ExitRequest leaves
      // the pass.
      log_current_failure();
    }
  }

  // Rebuild only when cancelled entries are both numerous and most of the heap: 600 cancellations
  // among 1000 entries qualify, 600 among 1500 do not.
  if (_cancellations > 512 && _cancellations > (_tasks.size() >> 1)) {
    debug("re-heapifying " + std::to_string(_cancellations) + " cancelled tasks");
    reheapify();
  }
  if (_tasks.empty()) return std::nullopt;
  // Measured from `now`, taken before the calls ran; a deadline already passed yields 0.
  return std::max(0.0, _tasks.front()->timeout() - now);
}

}  // namespace detail
}  // namespace quaywire
