// Timers of a loop: one-shot and repeating timers in a lazily cleaned min-heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quaywire {
namespace detail {

class Scheduler;

// A one-shot timer. Holds its target until it has run or is cancelled, then drops it: a
// target that captures a shared_ptr keeps that object alive only that long; bind_weak() makes
// one that does not keep it alive at all. Loop thread only.
class CallLater : public std::enable_shared_from_this<CallLater> {
 public:
  using Callback = std::function<void()>;

  // Throws std::invalid_argument "<target> is not callable" for an empty target and
  // "<seconds> is not greater than or equal to 0 seconds" outside 0 .. 2^63-1; then pushes
  // the timer on `sched`. `errback` (may be empty) runs inside the catch block of a failure.
  static std::shared_ptr<CallLater> create(double seconds, Callback target, Callback errback,
                                           Scheduler& sched);

  CallLater(const CallLater&) = delete;
  CallLater& operator=(const CallLater&) = delete;
  virtual ~CallLater() = default;

  // Runs the target once; throws std::logic_error("already cancelled") when cancelled.
  void call();
  // Restarts the countdown from now; throws std::logic_error("already cancelled").
  void reset();
  // Drops target and errback; the heap entry leaves lazily. Idempotent.
  void cancel();

  bool cancelled() const noexcept { return cancelled_; }
  // Deadline on timer()'s clock; exactly 0 for a delay of 0.
  double timeout() const noexcept { return timeout_; }
  double delay() const noexcept { return _delay; }
  // "<quaywire::detail::CallLater(<target>, [], {}, cancelled=false, secs=1.5) at 0x...>".
  std::string repr() const;

  friend bool operator<(const CallLater& a, const CallLater& b) { return a.timeout_ < b.timeout_; }
  friend bool operator<=(const CallLater& a, const CallLater& b) {
    return a.timeout_ <= b.timeout_;
  }

 protected:
  CallLater(double seconds, Callback target, Callback errback, Scheduler& sched);
  // After the target (and errback): a one-shot timer cancels itself.
  virtual void post_call(bool failed);

  double _delay;
  Callback _target;
  Callback _errback;
  // Does not own the scheduler; the loop cancels every timer before it goes away.
  Scheduler* _sched;
  bool _repush = false;
  double timeout_ = 0;
  bool cancelled_ = false;

 private:
  friend class Scheduler;
  // Ties broken by creation order, so equal deadlines run first-in first-out.
  std::uint64_t seq_ = 0;
};

// A timer that runs every `delay` seconds, measured from the end of each call, until it is
// cancelled or its target fails.
class CallEvery : public CallLater {
 public:
  static std::shared_ptr<CallEvery> create(double seconds, Callback target, Callback errback,
                                           Scheduler& sched);

 protected:
  using CallLater::CallLater;
  void post_call(bool failed) override;
};

// The loop's timer heap. Loop thread only.
class Scheduler {
 public:
  // Min-heap in array form ordered by deadline; cancelled entries stay until popped.
  std::vector<std::shared_ptr<CallLater>> _tasks;
  // Cancellations not yet matched by a removal (runs ahead of the cancelled entries).
  std::size_t _cancellations = 0;

  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs the due timers; returns the seconds to the next deadline (at least 0), or nothing
  // when the heap is empty. A failing timer is logged and the pass goes on.
  std::optional<double> poll();
  // Pushes a timer (`register` is a C++ keyword).
  void register_task(std::shared_ptr<CallLater> what);
  // Counts one cancellation; the entry stays in the heap.
  void unregister(CallLater& what);
  // Drops cancelled entries and rebuilds the heap.
  void reheapify();

 private:
  // Earlier deadline first, then creation order. Keys are read live (reset() grows them).
  static bool before(const CallLater& a, const CallLater& b) noexcept;
  void sift_up(std::size_t pos);
  void sift_down(std::size_t pos);

  std::uint64_t next_seq_ = 0;
};

}  // namespace detail

// A callable holding only a weak reference to `obj`: once `obj` is gone the call does nothing.
// `fn` is a member pointer or a callable taking `T&`:
//   ioloop->call_later(5, bind_weak(self, &FTPHandler::handle_timeout));
template <class T, class Fn>
std::function<void()> bind_weak(const std::shared_ptr<T>& obj, Fn fn) {
  return [weak = std::weak_ptr<T>(obj), fn = std::move(fn)]() mutable {
    if (auto strong = weak.lock()) std::invoke(fn, *strong);
  };
}

}  // namespace quaywire
