// SpawnerBase: the hand-over of sessions to tasks, the session loop, pruning and closing.
#include "quaywire/servers/spawner_base.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/log/log.hpp"
#include "quaywire/servers/start_lines.hpp"

namespace quaywire::detail {

// Checks Epoll, then Poll, then Select, and the first dynamic_cast that matches decides the
// factory. A poller of any other class gets IOLoop::factory().
std::shared_ptr<IOLoopBase> loop_like(const IOLoopBase& like) {
  if (dynamic_cast<const Epoll*>(&like)) return Epoll::factory();
  if (dynamic_cast<const Poll*>(&like)) return Poll::factory();
  if (dynamic_cast<const Select*>(&like)) return Select::factory();
  return IOLoop::factory();
}

void SpawnerBase::after_listen() {
  // The repeating timer captures only a weak pointer, so it does not keep the server alive. Once
  // the server is gone, both callbacks do nothing. Every refresh_interval seconds, ended tasks are
  // pruned on the listening loop.
  auto weak = weak_from_this();
  _active_tasks_idler = ioloop->call_every(
      refresh_interval,
      [weak] {
        if (auto self = weak.lock()) static_cast<SpawnerBase&>(*self)._refresh_tasks();
      },
      [weak] {
        if (auto self = weak.lock()) self->handle_error();
      });
}

std::shared_ptr<Task> SpawnerBase::_start_task(Task::Target, const std::string&) {
  throw std::logic_error("must be implemented in subclass");
}

// The lock is released before _refresh_tasks(), which takes the same non-recursive lock itself.
// Pruning happens only when the count reaches the connection limit. Example: limit 10, 10 tasks
// listed, 3 of them ended: prune, then count again and get 7.
std::size_t SpawnerBase::_map_len() {
  std::size_t n;
  {
    std::lock_guard<TaskLock> lock(task_lock());
    n = _active_tasks.size();
  }
  if (n >= effective_max_cons()) {
    _refresh_tasks();
    std::lock_guard<TaskLock> lock(task_lock());
    n = _active_tasks.size();
  }
  return n;
}

// The lock is held across every join. Only tasks that is_alive() already reports as ended are
// joined, and living ones are kept in their start order.
void SpawnerBase::_refresh_tasks() {
  std::lock_guard<TaskLock> lock(task_lock());
  if (_active_tasks.empty()) return;
  debug("refreshing tasks (" + std::to_string(_active_tasks.size()) + " join() potentials)");
  std::vector<std::shared_ptr<Task>> kept;
  for (auto& t : _active_tasks) {
    if (t->is_alive()) {
      kept.push_back(t);
    } else {
      _join_task(*t);
    }
  }
  _active_tasks = std::move(kept);
}

std::vector<std::shared_ptr<Task>> SpawnerBase::active_tasks() {
  std::lock_guard<TaskLock> lock(task_lock());
  return _active_tasks;
}

void SpawnerBase::_join_task(Task& t) {
  debug("join()ing task " + t.repr());
  t.join(join_timeout);
  if (t.is_alive())
    logger().warning("task " + t.repr() + " remained alive after " + format_number(join_timeout) +
                     " secs");
}

void SpawnerBase::_terminate_task(Task& t) {
  if (!t.can_terminate()) return;
  debug("terminate()ing task " + t.repr());
  t.terminate();
}

void SpawnerBase::handle_accepted(Socket sock, Address addr) {
  auto session = accept_session(std::move(sock), addr);
  // accept_session() may refuse the connection (null) or may already have closed the session.
  // Either way no task is started.
  if (!session || session->_closed) return;
  // The task captures the server as a shared pointer, so the server outlives every session running
  // under it.
  auto self = std::static_pointer_cast<SpawnerBase>(shared_from_this());
  std::shared_ptr<IOLoopBase> new_loop;
  std::optional<double> remaining;
  try {
    if (moves_idle_timer()) {
      // The session's timers belong to the listening loop: the idle countdown is carried over
      // by value and started again on the session's own loop by the task.
      remaining = session->suspend_idle_timer();
      new_loop = loop_like(*ioloop);
      session->switch_ioloop(new_loop.get());
    } else {
      // Process model: the session leaves the listening loop's channel map. The child gives it a
      // fresh loop in _loop, where new_loop arrives null.
      session->del_channel();
    }
    auto task = _start_task(
        [self, session, new_loop, remaining]() mutable {
          self->_loop(std::move(session), std::move(new_loop), remaining);
        },
        "ftpd");
    task->set_name(addr.str());
    // The thread is created or the process forked here. If that fails, the exception reaches the
    // catch below, and the task is never listed.
    task->start();
    if (!moves_idle_timer()) {
      // The child carries its own copy of the session; this side's copy goes now.
      session->close();
    }
    std::lock_guard<TaskLock> lock(task_lock());
    _active_tasks.push_back(std::move(task));
  } catch (const ExitRequest&) {
    // Rethrown so that serve_forever(), not this handler, decides how to stop.
    throw;
  } catch (...) {
    // Out of threads or processes: drop this session, keep accepting others.
    logger().exception("cannot start a task for the session of " + addr.str());
    session->close();
    if (new_loop) new_loop->close();
  }
}

void SpawnerBase::_loop(std::shared_ptr<FTPHandler> session, std::shared_ptr<IOLoopBase> loop,
                        std::optional<double> idle_remaining) {
  // The loop is null only for the process model, meaning this runs in the forked child.
  if (!loop) {
    // In a child process: the listening loop's copy is never run; the port is the parent's.
    int listener = socket.release();
    if (listener >= 0) ::close(listener);
    loop = loop_like(*ioloop);
    try {
      session->switch_ioloop(loop.get());
    } catch (const std::system_error& e) {
      loop->close();
      // EBADF while rebinding means the session's socket is already unusable, and the child ends
      // quietly. Any other error propagates.
      if (e.code().value() == EBADF) return;
      throw;
    }
  }
  // The destructor closes the loop on every way out of _loop, exceptions included.
  struct Closer {
    std::shared_ptr<IOLoopBase> loop;
    ~Closer() { loop->close(); }
  } closer{loop};
  if (idle_remaining) session->resume_idle_timer(*idle_remaining);
  // From here on the loop owns the session.
  session.reset();

  const std::optional<double> poll_timeout = session_poll_timeout();
  std::optional<double> wait = poll_timeout;
  while ((!loop->socket_map.empty() || !loop->sched._tasks.empty()) && !exit_is_set()) {
    try {
      if (!loop->socket_map.empty()) loop->poll(wait);
      if (!loop->sched._tasks.empty()) {
        // The scheduler returns how long until its next timer is due. That value becomes the next
        // poll's wait.
        wait = loop->sched.poll();
        if (loop->socket_map.empty()) {
          // Only timers left (e.g. the delay after a failed login): sleep until the next one.
          loop->sched.reheapify();
          wait = loop->sched.poll();
          if (wait && *wait > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(*wait, 1.0)));
        }
      } else {
        wait = std::nullopt;
      }
    } catch (const ExitRequest&) {
      // The flag is shared, so an exit request in one session also stops the other sessions and
      // the listener.
      set_exit();
      break;
    }
    // The wait is capped so the exit flag is checked at least every poll_timeout seconds. Example:
    // next timer in 30 s, poll_timeout 1.0, so wait becomes 1.0. With a null poll_timeout
    // (processes) the scheduler's wait stands.
    if (poll_timeout && (!wait || *wait > *poll_timeout)) wait = poll_timeout;
  }
}

void SpawnerBase::_log_start(bool) { FTPServer::_log_start(false); }

void SpawnerBase::serve_forever(std::optional<double> timeout, bool blocking, bool handle_exit,
                                int worker_processes) {
  // Checked before clear_exit(), so a rejected call leaves the flag untouched.
  if (worker_processes != 1)
    throw std::invalid_argument("'worker_processes' is not supported by the " +
                                concurrency_model() + " server");
  // Without this, a flag left set by an earlier close_all() would end new sessions at once.
  clear_exit();
  if (!handle_exit) {
    run_loop(timeout, blocking);
    return;
  }
  if (blocking) _log_start();
  try {
    run_loop(timeout, blocking);
  } catch (const ExitRequest&) {
  }
  if (blocking) {
    // _map_len() may prune ended tasks first, so the count shows sessions still running.
    logger().info(">>> shutting down FTP server (" + std::to_string(_map_len()) +
                  " active workers) <<<");
    close_all();
  }
}

void SpawnerBase::close_all() {
  // From another thread the timer belongs to the running loop, whose close cancels it.
  if (_active_tasks_idler && on_serving_thread()) _active_tasks_idler->cancel();
  // The flag is set before terminating. Thread sessions cannot be terminated and rely on seeing
  // the flag in _loop.
  set_exit();
  {
    std::lock_guard<TaskLock> lock(task_lock());
    // Every task is terminated before any is joined, so processes end side by side rather than one
    // per join_timeout.
    for (auto& t : _active_tasks) _terminate_task(*t);
    for (auto& t : _active_tasks) _join_task(*t);
    _active_tasks.clear();
  }
  FTPServer::close_all();
}

}  // namespace quaywire::detail
