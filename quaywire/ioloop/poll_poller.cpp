// The poll() poller.
#include "quaywire/ioloop/poll_poller.hpp"

#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

namespace quaywire {

Poll::Poll() : detail::BasePollEpoll(POLLIN, POLLOUT, ERROR) { watch_internal(wake_fd()); }

// close() can throw, and no exception may leave a destructor, so any failure from it is discarded
// here.
Poll::~Poll() {
  try {
    close();
  } catch (...) {
  }
}

std::shared_ptr<Poll>& Poll::_instance() {
  // The slot is allocated once and never freed, so no static destructor runs on it at process
  // exit.
  static auto* slot = new std::shared_ptr<Poll>();
  return *slot;
}

std::shared_ptr<Poll> Poll::instance() {
  std::lock_guard<std::mutex> lock(_lock);
  if (!_instance()) _instance() = std::make_shared<Poll>();
  return _instance();
}

std::shared_ptr<Poll> Poll::factory() { return std::make_shared<Poll>(); }

void Poll::clear_instance() {
  std::shared_ptr<Poll> old;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // The old instance is moved into a local and released only after the lock is dropped, so a
    // loop destroyed here runs its own close without holding _lock.
    old = std::move(_instance());
  }
}

int Poll::poller_register(int fd, unsigned events) {
  const auto it = index_.find(fd);
  // Registering an fd that is already in the set only replaces its event mask in place, so the
  // array never holds two entries for one descriptor.
  if (it != index_.end()) {
    _poller[it->second].events = static_cast<short>(events);
  } else {
    index_[fd] = _poller.size();
    _poller.push_back(pollfd{fd, static_cast<short>(events), 0});
  }
  return 0;
}

int Poll::poller_unregister(int fd) {
  const auto it = index_.find(fd);
  if (it == index_.end()) return ENOENT;
  const std::size_t pos = it->second;
  index_.erase(it);
  // Removal moves the last entry into the hole and fixes its index, keeping the array dense:
  // removing fd 5 from [3,5,7] gives [3,7] with index_[7] set to 1.
  if (pos + 1 != _poller.size()) {
    _poller[pos] = _poller.back();
    index_[_poller[pos].fd] = pos;
  }
  _poller.pop_back();
  return 0;
}

void Poll::watch_internal(int fd) { poller_register(fd, POLLIN); }

void Poll::unwatch_internal(int fd) { poller_unregister(fd); }

void Poll::poll(std::optional<double> timeout) {
  assert_in_loop_thread();
  int ms = -1;
  if (timeout) {
    const double m = *timeout * 1000.0;
    // For example, 1.5 s becomes 1500 ms, 0.0004 s becomes 0 (a wait that returns at once), and
    // anything at or past INT_MAX ms is clamped.
    ms = m >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(m);
  }
  const int n = ::poll(_poller.data(), _poller.size(), ms);
  if (n < 0) {
    if (errno == EINTR) return;
    throw std::system_error(errno, std::generic_category(), "poll");
  }
  if (n == 0) return;
  // Dispatch may change the array; work from a copy of the reported pairs.
  std::vector<std::pair<int, unsigned>> ready;
  ready.reserve(static_cast<std::size_t>(n));
  for (const pollfd& p : _poller) {
    if (p.revents != 0) ready.emplace_back(p.fd, static_cast<unsigned short>(p.revents));
  }
  for (const auto& [fd, events] : ready) {
    // The loop's own descriptors are drained here and never reach dispatch().
    if (handle_internal(fd)) continue;
    dispatch(fd, events);
  }
}

}  // namespace quaywire
