// The poll() poller: one pollfd array kept in step with registration.
#pragma once

#include <poll.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "quaywire/ioloop/base_poll_epoll.hpp"

namespace quaywire {

class Poll : public detail::BasePollEpoll {
 public:
  static constexpr unsigned ERROR = POLLERR | POLLHUP | POLLNVAL;

  Poll();
  ~Poll() override;

  // Any thread: the process-wide Poll loop, created on first use.
  static std::shared_ptr<Poll> instance();
  // Any thread: a new independent Poll loop.
  static std::shared_ptr<Poll> factory();

  // Timeout in whole milliseconds, the fraction dropped.
  void poll(std::optional<double> timeout) override;

 protected:
  int poller_register(int fd, unsigned events) override;
  int poller_unregister(int fd) override;
  void clear_instance() override;
  void watch_internal(int fd) override;
  void unwatch_internal(int fd) override;

  // The poll set (`_poller`): the array and each descriptor's index in it. Loop thread only.
  std::vector<pollfd> _poller;
  std::unordered_map<int, std::size_t> index_;

 private:
  // The process-wide instance (`_instance`), guarded by _lock. Never destroyed: a loop left
  // there at exit must not close after the logger is gone.
  static std::shared_ptr<Poll>& _instance();
};

}  // namespace quaywire
