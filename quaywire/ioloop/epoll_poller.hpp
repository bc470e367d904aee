// The epoll poller, the one chosen on Linux.
#pragma once

#include <sys/epoll.h>

#include <memory>
#include <vector>

#include "quaywire/ioloop/base_poll_epoll.hpp"

namespace quaywire {

class Epoll : public detail::BasePollEpoll {
 public:
  static constexpr unsigned ERROR = EPOLLERR | EPOLLHUP;

  Epoll();
  ~Epoll() override;

  // Any thread: the process-wide Epoll loop, created on first use.
  static std::shared_ptr<Epoll> instance();
  // Any thread: a new independent Epoll loop.
  static std::shared_ptr<Epoll> factory();

  // Native modify; a descriptor in the map but not in the poller is registered anew.
  void modify(int fd, unsigned events) override;
  // Timeout rounded up to whole milliseconds, so a due timer never spins the loop.
  void poll(std::optional<double> timeout) override;
  int fileno() const override { return _poller; }

  // The epoll descriptor, owned; -1 once closed.
  int _poller = -1;

 protected:
  int poller_register(int fd, unsigned events) override;
  int poller_unregister(int fd) override;
  void clear_instance() override;
  void close_poller() override;
  void watch_internal(int fd) override;
  void unwatch_internal(int fd) override;

 private:
  // The process-wide instance (`_instance`), guarded by _lock. Never destroyed: a loop left
  // there at exit must not close after the logger is gone.
  static std::shared_ptr<Epoll>& _instance();
  std::vector<epoll_event> events_;
};

}  // namespace quaywire
