// The loop's passes, the timers' entry points, the close (also when requested by another
// thread) and the event guards.
#include "quaywire/ioloop/ioloop_base.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "quaywire/channels/errors.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/ioloop/signals.hpp"
#include "quaywire/log/log.hpp"
#include "quaywire/log/log_formatter.hpp"

namespace quaywire {
namespace detail {
namespace {

void drain(int fd) noexcept {
  std::uint64_t value;
  // The eventfd is non-blocking, so reading stops once the counter is zero instead of blocking.
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

void log_current_failure() { logger().error(format_exception(std::current_exception())); }

}  // namespace

IOLoopBase::IOLoopBase(unsigned read, unsigned write) : READ(read), WRITE(write) {
  ignore_sigpipe();
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

IOLoopBase::~IOLoopBase() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void IOLoopBase::register_fd(int, std::shared_ptr<dispatcher>, unsigned) {
  throw std::logic_error("must be implemented in subclass");
}

void IOLoopBase::unregister(int) { throw std::logic_error("must be implemented in subclass"); }

void IOLoopBase::modify(int, unsigned) { throw std::logic_error("must be implemented in subclass"); }

void IOLoopBase::poll(std::optional<double>) {
  throw std::logic_error("must be implemented in subclass");
}

std::string IOLoopBase::repr() const {
  std::ostringstream out;
  out << "<" << demangle(typeid(*this).name()) << "(fds=" << socket_map.size()
      << ", tasks=" << sched._tasks.size() << ") at 0x" << std::hex
      << reinterpret_cast<std::uintptr_t>(this) << ">";
  return out.str();
}

void IOLoopBase::assert_in_loop_thread() const {
  // The check passes when no thread runs the loop, when the caller runs it, or when the caller is
  // closing it; under NDEBUG it does nothing.
  [[maybe_unused]] const std::thread::id runner = running_.load();
  assert(runner == std::thread::id{} || runner == std::this_thread::get_id() ||
         closer_.load() == std::this_thread::get_id());
}

bool IOLoopBase::handle_internal(int fd) noexcept {
  // The signal descriptor counts only while this loop watches it, which enter() arranges for the
  // interrupt thread alone.
  if (fd == wake_fd_ || (watching_signals_ && fd == interrupt_fd())) {
    drain(fd);
    return true;
  }
  return false;
}

std::shared_ptr<CallLater> IOLoopBase::call_later(double seconds, Callback target,
                                                  Callback errback) {
  assert_in_loop_thread();
  return CallLater::create(seconds, std::move(target), std::move(errback), sched);
}

std::shared_ptr<CallEvery> IOLoopBase::call_every(double seconds, Callback target,
                                                  Callback errback) {
  assert_in_loop_thread();
  return CallEvery::create(seconds, std::move(target), std::move(errback), sched);
}

void IOLoopBase::enter() {
  bool wait_for_close = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The running thread may enter again (nested loop() calls); running_depth_ counts the nesting.
    assert(running_.load() == std::thread::id{} ||
           running_.load() == std::this_thread::get_id());
    running_.store(std::this_thread::get_id());
    ++running_depth_;
    // A direct close is under way when it was requested without being deferred through
    // close_pending_.
    wait_for_close = close_requested_.load() && !close_pending_.load();
  }
  // Another thread closed (or is closing) the loop directly; let it finish first.
  if (wait_for_close) std::lock_guard<std::recursive_mutex> lock(close_mutex_);
  // Signals are watched only at the outermost entry and only on the interrupt thread.
  if (running_depth_ == 1 && interrupt_fd() >= 0 && is_interrupt_thread()) {
    watch_internal(interrupt_fd());
    watching_signals_ = true;
  }
}

void IOLoopBase::leave() noexcept(false) {
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // An inner exit: the outer loop() still runs, so nothing is released.
    if (--running_depth_ > 0) return;
    if (watching_signals_) {
      watching_signals_ = false;
      unwatch_internal(interrupt_fd());
    }
    running_.store(std::thread::id{});
    // A close deferred by another thread during this run is carried out now, after running_ is
    // cleared.
    pending = close_pending_.exchange(false);
  }
  if (pending) do_close();
}

void IOLoopBase::after_pass() {
  // Runs after every pass, so a close deferred by another thread happens on the loop thread
  // between polls.
  if (close_pending_.exchange(false)) do_close();
  if (watching_signals_ && pending_interrupt() != 0) {
    // The interrupt is thrown outside the event guards; loop() calls leave() and passes it on to
    // the caller.
    if (const int signum = take_interrupt(); signum != 0) throw KeyboardInterrupt(signum);
  }
}

std::optional<double> IOLoopBase::loop(std::optional<double> timeout, bool blocking) {
  if (!_started_once.exchange(true) && !is_logging_configured()) config_logging();
  // close() may drop the last other reference (the class's instance) while this runs.
  const std::shared_ptr<IOLoopBase> keep = weak_from_this().lock();
  enter();
  std::optional<double> result;
  try {
    // Handles a close or an interrupt that arrived before this call.
    after_pass();
    if (blocking) {
      if (timeout) {
        // With a timeout, each poll waits at most that long whatever the timers say, and the loop
        // ends once the last channel unregisters.
        while (!socket_map.empty()) {
          poll(timeout);
          sched.poll();
          after_pass();
        }
      } else {
        // `wait` starts empty (no limit), then takes the delay that sched.poll() reports until the
        // next timer.
        std::optional<double> wait;
        while (!socket_map.empty()) {
          poll(wait);
          wait = sched.poll();
          after_pass();
        }
      }
    } else {
      if (!socket_map.empty()) poll(timeout);
      if (!sched._tasks.empty()) result = sched.poll();
      after_pass();
      // The result is the scheduler's next delay, cleared when no timers remain.
      if (sched._tasks.empty()) result.reset();
    }
  } catch (...) {
    // leave() runs on both paths, so running_depth_ stays balanced when a pass throws.
    leave();
    throw;
  }
  leave();
  return result;
}

void IOLoopBase::close() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  const std::thread::id runner = running_.load();
  close_requested_.store(true);
  // A close from a thread other than the runner is deferred: the flag plus one eventfd write wakes
  // the poll, and after_pass() closes on the loop thread.
  if (runner != std::thread::id{} && runner != std::this_thread::get_id()) {
    close_pending_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    return;
  }
  // Taken before the state lock is released: a thread entering loop() now waits for us.
  std::lock_guard<std::recursive_mutex> closing(close_mutex_);
  lock.unlock();
  do_close();
}

void IOLoopBase::do_close() {
  std::lock_guard<std::recursive_mutex> closing(close_mutex_);
  // A close() reached again on this thread from a channel's close() returns here; the recursive
  // mutex lets it get this far.
  if (closing_) return;
  closing_ = true;
  // assert_in_loop_thread() accepts this thread's calls while it closes; the guard below clears
  // the id on every exit.
  closer_.store(std::this_thread::get_id());
  struct ClearCloser {
    std::atomic<std::thread::id>& id;
    ~ClearCloser() { id.store(std::thread::id{}); }
  } clear_closer{closer_};
  const std::shared_ptr<IOLoopBase> keep = weak_from_this().lock();
  debug("closing IOLoop", repr());
  const bool first = !poller_closed_;
  // Only the first close drops the process-wide instance, so a later instance() call builds a new
  // loop.
  if (first) clear_instance();

  // Copied first because each channel's close() unregisters itself and so changes socket_map.
  std::vector<std::shared_ptr<dispatcher>> channels;
  channels.reserve(socket_map.size());
  for (const auto& [fd, channel] : socket_map) channels.push_back(channel);
  std::sort(channels.begin(), channels.end(),
            [](const auto& a, const auto& b) { return a->_fileno < b->_fileno; });
  try {
    for (const auto& channel : channels) {
      try {
        channel->close();
      } catch (const std::system_error& e) {
        // EBADF means the socket was already closed; other failures are logged, and no single
        // failure stops the remaining channels.
        if (!(e.code().category() == std::generic_category() && e.code().value() == EBADF))
          log_current_failure();
      } catch (const std::exception&) {
        log_current_failure();
      }
    }
    // Removes entries of channels whose close() did not unregister them.
    socket_map.clear();

    // Timers that the channels scheduled while closing are among these and never run.
    while (!sched._tasks.empty()) {
      std::vector<std::shared_ptr<CallLater>> tasks = std::move(sched._tasks);
      sched._tasks.clear();
      for (const auto& task : tasks) {
        try {
          if (!task->cancelled()) task->cancel();
        } catch (const std::exception&) {
          log_current_failure();
        }
      }
    }
  } catch (...) {
    // Resets the re-entry guard, so a later close() can try again.
    closing_ = false;
    throw;
  }
  if (first) {
    // Closed once; a repeated close only empties the map and the scheduler.
    close_poller();
    poller_closed_ = true;
  }
  closing_ = false;
}

void read(dispatcher& obj) {
  try {
    obj.handle_read_event();
  } catch (const ExitRequest&) {
    throw;
  } catch (...) {
    obj.handle_error();
  }
}

void write(dispatcher& obj) {
  try {
    obj.handle_write_event();
  } catch (const ExitRequest&) {
    throw;
  } catch (...) {
    obj.handle_error();
  }
}

}  // namespace detail
}  // namespace quaywire
