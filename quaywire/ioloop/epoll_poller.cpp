// The epoll poller.
#include "quaywire/ioloop/epoll_poller.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <system_error>

namespace quaywire {

Epoll::Epoll() : detail::BasePollEpoll(EPOLLIN, EPOLLOUT, ERROR) {
  _poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (_poller < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  // The wake descriptor is watched at once, so close() from another thread can interrupt
  // epoll_wait.
  watch_internal(wake_fd());
}

Epoll::~Epoll() {
  try {
    close();
  } catch (...) {
  }
}

std::shared_ptr<Epoll>& Epoll::_instance() {
  // Allocated once and never deleted, so the slot survives static destruction at exit.
  static auto* slot = new std::shared_ptr<Epoll>();
  return *slot;
}

std::shared_ptr<Epoll> Epoll::instance() {
  std::lock_guard<std::mutex> lock(_lock);
  // Creation happens under the lock, so threads racing on first use get the same loop.
  if (!_instance()) _instance() = std::make_shared<Epoll>();
  return _instance();
}

std::shared_ptr<Epoll> Epoll::factory() { return std::make_shared<Epoll>(); }

void Epoll::clear_instance() {
  std::shared_ptr<Epoll> old;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // `old` is released after the lock is dropped, so if it held the last reference the loop's
    // destructor and its close() do not run under _lock.
    old = std::move(_instance());
  }
}

void Epoll::close_poller() {
  if (_poller >= 0) ::close(_poller);
  _poller = -1;
}

int Epoll::poller_register(int fd, unsigned events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return ::epoll_ctl(_poller, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int Epoll::poller_unregister(int fd) {
  return ::epoll_ctl(_poller, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : errno;
}

void Epoll::watch_internal(int fd) { poller_register(fd, EPOLLIN); }

void Epoll::unwatch_internal(int fd) { poller_unregister(fd); }

// One EPOLL_CTL_MOD replaces BasePollEpoll's unregister plus register.
void Epoll::modify(int fd, unsigned events) {
  assert_in_loop_thread();
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(_poller, EPOLL_CTL_MOD, fd, &ev) == 0) return;
  const int err = errno;
  const auto it = socket_map.find(fd);
  // ENOENT with a map entry means the poller no longer holds a descriptor that the map keeps; it
  // is added again with the new mask.
  if (err == ENOENT && it != socket_map.end()) {
    register_fd(fd, it->second, events);
    return;
  }
  throw std::system_error(err, std::generic_category(), "modify");
}

void Epoll::poll(std::optional<double> timeout) {
  assert_in_loop_thread();
  int ms = -1;
  if (timeout) {
    // E.g. 0.0004 s gives 1 ms, not 0; values at or above INT_MAX milliseconds are clamped.
    const double m = std::ceil(*timeout * 1000.0);
    ms = m >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(m);
  }
  // Room for every channel plus the internal descriptors, and never fewer than 64 entries.
  const std::size_t want = std::max<std::size_t>(64, socket_map.size() + 2);
  if (events_.size() < want) events_.resize(want);
  const int n = ::epoll_wait(_poller, events_.data(), static_cast<int>(events_.size()), ms);
  if (n < 0) {
    // An interrupted wait counts as an empty pass; the following after_pass() then sees any
    // pending interrupt.
    if (errno == EINTR) return;
    throw std::system_error(errno, std::generic_category(), "epoll_wait");
  }
  for (int i = 0; i < n; ++i) {
    const int fd = events_[static_cast<std::size_t>(i)].data.fd;
    // Wake and signal descriptors are drained here and never reach dispatch().
    if (handle_internal(fd)) continue;
    dispatch(fd, events_[static_cast<std::size_t>(i)].events);
  }
}

}  // namespace quaywire
