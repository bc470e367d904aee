// The common base of the thread- and process-per-session servers: hands every accepted session
// to a task of its own, keeps the running tasks, prunes the finished ones, and stops them all.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quaywire/servers/ftp_server.hpp"
#include "quaywire/servers/task.hpp"

namespace quaywire {
namespace detail {

// The class-wide lock of a spawning server class: a mutex, or a process-shared one.
class TaskLock {
 public:
  virtual ~TaskLock() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

// Threads: the listening thread accepts and prunes; close_all() may run on any thread.
// `_active_tasks` is guarded by the class-wide lock (task_lock()).
class SpawnerBase : public FTPServer {
 public:
  // Class-wide settings, written before serving starts.
  static inline double join_timeout = 5;
  static inline double refresh_interval = 5;

  // Any thread.
  std::size_t _map_len() override;
  // Listening thread: joins and drops the tasks that have ended.
  virtual void _refresh_tasks();
  // Listening thread: the accepting steps, then the hand-over to a new task.
  void handle_accepted(Socket sock, Address addr) override;
  void _log_start(bool prefork = false) override;
  using FTPServer::serve_forever;
  // `worker_processes` other than 1 throws std::invalid_argument: these models do not pre-fork.
  void serve_forever(std::optional<double> timeout, bool blocking = true, bool handle_exit = true,
                     int worker_processes = 1) override;
  // Any thread: stops and waits for every task (each at most join_timeout seconds), then closes
  // the listening loop.
  void close_all() override;

  // A copy of the task list, in start order (under the class lock).
  std::vector<std::shared_ptr<Task>> active_tasks();

 protected:
  using FTPServer::FTPServer;

  // The class-wide lock and exit flag of the concrete class.
  virtual TaskLock& task_lock() = 0;
  virtual void set_exit() = 0;
  virtual void clear_exit() = 0;
  virtual bool exit_is_set() const = 0;
  // The longest wait of a session's loop; nothing: wait without limit.
  virtual std::optional<double> session_poll_timeout() const = 0;
  // Whether the idle timer moves with the session (threads) or stays behind (processes).
  virtual bool moves_idle_timer() const = 0;

  // Creates (does not start) a task running `target`. The base throws std::logic_error("must be
  // implemented in subclass").
  virtual std::shared_ptr<Task> _start_task(Task::Target target, const std::string& name);
  virtual void _terminate_task(Task& t);
  virtual void _join_task(Task& t);
  // The body of every session task: serves `session` on `loop` until it has no channel and no
  // timer left, or the exit flag is set; then closes the loop (and so the session).
  void _loop(std::shared_ptr<FTPHandler> session, std::shared_ptr<IOLoopBase> loop,
             std::optional<double> idle_remaining);

  std::optional<double> default_serve_timeout() const override { return 1.0; }
  void after_listen() override;

 private:
  std::vector<std::shared_ptr<Task>> _active_tasks;  // guarded by task_lock()
  std::shared_ptr<CallEvery> _active_tasks_idler;
};

// A new loop of the same poller class as `like`.
std::shared_ptr<IOLoopBase> loop_like(const IOLoopBase& like);

}  // namespace detail
}  // namespace quaywire
