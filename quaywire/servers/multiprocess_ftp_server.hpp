// The process-per-session server (POSIX): every accepted session runs in a forked process on a
// loop of its own. Sessions served this way have no idle time-out.
#pragma once

#include <memory>
#include <optional>

#include "quaywire/servers/spawner_base.hpp"

namespace quaywire {

class MultiprocessFTPServer : public detail::SpawnerBase {
 public:
  // Whether the process-shared lock and exit flag exist (made on the first call). create()
  // throws std::runtime_error where they do not.
  static bool available();

  static std::shared_ptr<MultiprocessFTPServer> create(
      const Address& address, std::shared_ptr<HandlerFactory> handler,
      std::shared_ptr<detail::IOLoopBase> ioloop = nullptr, int backlog = 100);
  static std::shared_ptr<MultiprocessFTPServer> create(
      Socket sock, std::shared_ptr<HandlerFactory> handler,
      std::shared_ptr<detail::IOLoopBase> ioloop = nullptr, int backlog = 100);

 protected:
  using SpawnerBase::SpawnerBase;
  friend class FTPServer;

  std::shared_ptr<detail::Task> _start_task(detail::Task::Target target,
                                            const std::string& name) override;
  detail::TaskLock& task_lock() override;
  void set_exit() override;
  void clear_exit() override;
  bool exit_is_set() const override;
  std::optional<double> session_poll_timeout() const override { return std::nullopt; }
  bool moves_idle_timer() const override { return false; }
  std::string concurrency_model() const override { return "multi-process"; }
};

}  // namespace quaywire
