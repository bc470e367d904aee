// The thread-per-session server: every accepted session runs, with its idle timer, on a loop
// of its own in a thread of its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "quaywire/servers/spawner_base.hpp"

namespace quaywire {

class ThreadedFTPServer : public detail::SpawnerBase {
 public:
  // The longest wait of a session's loop, so each session sees the exit flag within it.
  static inline std::optional<double> poll_timeout = 1.0;

  static std::shared_ptr<ThreadedFTPServer> create(
      const Address& address, std::shared_ptr<HandlerFactory> handler,
      std::shared_ptr<detail::IOLoopBase> ioloop = nullptr, int backlog = 100);
  static std::shared_ptr<ThreadedFTPServer> create(
      Socket sock, std::shared_ptr<HandlerFactory> handler,
      std::shared_ptr<detail::IOLoopBase> ioloop = nullptr, int backlog = 100);

 protected:
  using SpawnerBase::SpawnerBase;
  friend class FTPServer;

  std::shared_ptr<detail::Task> _start_task(detail::Task::Target target,
                                            const std::string& name) override;
  detail::TaskLock& task_lock() override;
  void set_exit() override { _exit.store(true); }
  void clear_exit() override { _exit.store(false); }
  bool exit_is_set() const override { return _exit.load(); }
  std::optional<double> session_poll_timeout() const override { return poll_timeout; }
  bool moves_idle_timer() const override { return true; }
  std::string concurrency_model() const override { return "multi-thread"; }

 private:
  // Shared by every ThreadedFTPServer of the process: closing one ends the sessions of all.
  static inline std::atomic<bool> _exit{false};
};

}  // namespace quaywire
