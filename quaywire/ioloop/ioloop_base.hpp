// The I/O loop: channels by descriptor, one readiness poller (in the derived classes) and the
// timers, run in passes by one thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quaywire/channels/dispatcher.hpp"
#include "quaywire/ioloop/scheduler.hpp"

namespace quaywire {
namespace detail {

// Base of every poller class. Names: `register` is a C++ keyword, so registration of a
// descriptor is register_fd(); the other operations keep their names.
//
// Ownership: `socket_map` owns the channels; the poller holds descriptors only. Channels point
// back to their loop with a plain pointer: a loop closes every channel it holds before it goes
// away. Loops are used through shared_ptr (instance(), factory(), std::make_shared); hold that
// pointer while you use the loop, since closing any loop of a class drops the class's
// reference to its process-wide instance.
//
// Threads: one thread runs a loop at a time. The only call allowed from another thread is
// close(), which that thread hands to the loop's own thread when the loop is running.
class IOLoopBase : public std::enable_shared_from_this<IOLoopBase> {
 public:
  using Callback = CallLater::Callback;

  // Event masks of this loop; channels combine these, never raw numbers.
  const unsigned READ;
  const unsigned WRITE;

  // Loop thread only. Owns the channels.
  channel_map socket_map;
  // Loop thread only.
  Scheduler sched;

  // Guards the creation and the clearing of every poller class's process-wide instance.
  static inline std::mutex _lock;
  // Set by the first loop() of the process.
  static inline std::atomic<bool> _started_once{false};

  IOLoopBase(const IOLoopBase&) = delete;
  IOLoopBase& operator=(const IOLoopBase&) = delete;
  // Closes the loop's own wake-up descriptor; poller classes close() in their destructors.
  virtual ~IOLoopBase();

  // Loop thread only. The base versions throw std::logic_error("must be implemented in
  // subclass").
  virtual void register_fd(int fd, std::shared_ptr<dispatcher> instance, unsigned events);
  virtual void unregister(int fd);
  virtual void modify(int fd, unsigned events);
  // Waits once, at most `timeout` seconds (nothing: no limit), and dispatches what is ready.
  // EINTR gives an empty pass; other wait failures throw std::system_error.
  virtual void poll(std::optional<double> timeout);

  // Loop thread only. Passes of poll() then timers. Blocking: returns once no channel is
  // registered (timers may still be pending). Non-blocking: one pass; returns the seconds to
  // the next deadline, or nothing. Between passes a close() requested by another thread is
  // performed, and a pending SIGINT/SIGTERM throws KeyboardInterrupt (in the interrupt thread).
  std::optional<double> loop(std::optional<double> timeout = std::nullopt, bool blocking = true);

  // Loop thread only. Schedules `target` once after `seconds`; see CallLater::create() for the
  // errors. Capture a weak_ptr (bind_weak) or accept that the timer keeps what it captures.
  std::shared_ptr<CallLater> call_later(double seconds, Callback target, Callback errback = {});
  // Loop thread only. Runs `target` every `seconds` until cancelled or it fails.
  std::shared_ptr<CallEvery> call_every(double seconds, Callback target, Callback errback = {});

  // Any thread. From the loop's own thread, or while no thread runs the loop: closes every
  // channel (ascending descriptor order), cancels every timer and frees the poller. From
  // another thread while the loop runs: sets a flag and wakes the loop, which closes itself
  // between two passes; loop() then returns. Later calls only close what was added since.
  void close();
  // Any thread: true once a close() has run or been requested.
  bool closed() const noexcept { return close_requested_.load(); }

  // The kernel object's descriptor (epoll), or -1.
  virtual int fileno() const { return -1; }
  // "<quaywire::Epoll(fds=N, tasks=M) at 0x...>".
  std::string repr() const;

 protected:
  IOLoopBase(unsigned read = 1, unsigned write = 2);

  // Drops this class's process-wide instance (under _lock).
  virtual void clear_instance() {}
  // Frees the kernel object of the poller.
  virtual void close_poller() {}
  // Adds or removes one of the loop's own descriptors (wake-up, signals) in the poller,
  // watched for reading; they never enter socket_map.
  virtual void watch_internal(int fd) { (void)fd; }
  virtual void unwatch_internal(int fd) { (void)fd; }
  // After the wait: true when `fd` is one of the loop's own descriptors (then drained).
  bool handle_internal(int fd) noexcept;
  // Debug builds: aborts when another thread than the running one touches the loop.
  void assert_in_loop_thread() const;

  int wake_fd() const noexcept { return wake_fd_; }

 private:
  // Between passes: a cross-thread close, then a pending interrupt.
  void after_pass();
  void do_close();

  // Marks the calling thread as the one running the loop; performs a close handed over to it
  // on the way out.
  void enter();
  void leave() noexcept(false);

  int wake_fd_ = -1;
  // Guards running_ and the decision between closing at once and handing the close over.
  std::mutex state_mutex_;
  std::atomic<std::thread::id> running_{};
  int running_depth_ = 0;  // loop thread only
  std::atomic<bool> close_requested_{false};
  // A close handed over to the loop's thread and not yet performed.
  std::atomic<bool> close_pending_{false};
  // Held while closing, so a thread that starts the loop meanwhile waits for the close.
  std::recursive_mutex close_mutex_;
  bool closing_ = false;         // guarded by close_mutex_
  // The thread running do_close(); it owns the loop's state while it holds close_mutex_, even if
  // the loop's own thread has marked itself running and is waiting for that mutex.
  std::atomic<std::thread::id> closer_{};
  bool poller_closed_ = false;   // guarded by close_mutex_
  bool watching_signals_ = false;  // loop thread only
};

// The event guards: run the hook; an ExitRequest passes, any other failure goes to the
// channel's handle_error() (inside the catch block).
void read(dispatcher& obj);
void write(dispatcher& obj);

}  // namespace detail
}  // namespace quaywire
