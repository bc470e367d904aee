// The select() poller. Bit sets are sized to the largest descriptor, so descriptors above
// FD_SETSIZE work too (and never write past a fixed fd_set).
#include "quaywire/ioloop/select_poller.hpp"

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "quaywire/log/log.hpp"

namespace quaywire {
namespace {

// Bits per word of the bit set, 64 for an 8-byte fd_mask.
constexpr int kBits = 8 * sizeof(fd_mask);

void set_bit(std::vector<fd_mask>& bits, int fd) {
  // With 64-bit words, fd 70 sets bit 6 of word 1.
  bits[static_cast<std::size_t>(fd / kBits)] |= fd_mask{1} << (fd % kBits);
}

bool has_bit(const std::vector<fd_mask>& bits, int fd) {
  return (bits[static_cast<std::size_t>(fd / kBits)] >> (fd % kBits)) & 1;
}

void erase_value(std::vector<int>& v, int fd) { std::erase(v, fd); }

}  // namespace

// READ and WRITE are 1 and 2; the wake-up descriptor is watched from construction, so a
// cross-thread close() can interrupt the first wait.
Select::Select() : detail::IOLoopBase(1, 2) { watch_internal(wake_fd()); }

Select::~Select() {
  try {
    close();
  } catch (...) {
  }
}

std::shared_ptr<Select>& Select::_instance() {
  // The slot is allocated once and never freed, so no static destructor runs on it at exit.
  static auto* slot = new std::shared_ptr<Select>();
  return *slot;
}

std::shared_ptr<Select> Select::instance() {
  std::lock_guard<std::mutex> lock(_lock);
  if (!_instance()) _instance() = std::make_shared<Select>();
  return _instance();
}

std::shared_ptr<Select> Select::factory() { return std::make_shared<Select>(); }

void Select::clear_instance() {
  std::shared_ptr<Select> old;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // The old instance is released after the lock is dropped, so its close does not run under
    // _lock.
    old = std::move(_instance());
  }
}

void Select::watch_internal(int fd) {
  // Duplicates are ignored, so a descriptor watched twice is still checked once.
  if (std::find(internal_.begin(), internal_.end(), fd) == internal_.end()) internal_.push_back(fd);
}

void Select::unwatch_internal(int fd) { erase_value(internal_, fd); }

void Select::register_fd(int fd, std::shared_ptr<dispatcher> instance, unsigned events) {
  assert_in_loop_thread();
  // An fd already in socket_map is left untouched with its old mask; changing events goes through
  // modify().
  if (socket_map.contains(fd)) return;
  socket_map[fd] = std::move(instance);
  if (events & READ) _r.push_back(fd);
  if (events & WRITE) _w.push_back(fd);
}

void Select::unregister(int fd) {
  assert_in_loop_thread();
  const auto it = socket_map.find(fd);
  // The channel removed from the map is held here until the function returns, so it is destroyed
  // only after the read and write lists are cleaned.
  std::shared_ptr<dispatcher> keep;
  if (it == socket_map.end()) {
    debug("call: unregister(); fd was no longer in socket_map", repr());
  } else {
    keep = std::move(it->second);
    socket_map.erase(it);
  }
  // The lists are cleaned even when the fd was missing from socket_map.
  erase_value(_r, fd);
  erase_value(_w, fd);
}

void Select::modify(int fd, unsigned events) {
  assert_in_loop_thread();
  const auto it = socket_map.find(fd);
  if (it == socket_map.end()) {
    debug("call: modify(); fd was no longer in socket_map", repr());
    return;
  }
  // This copy keeps the channel alive across unregister(), which drops the map's reference.
  std::shared_ptr<dispatcher> instance = it->second;
  unregister(fd);
  register_fd(fd, std::move(instance), events);
}

void Select::poll(std::optional<double> timeout) {
  assert_in_loop_thread();
  int maxfd = -1;
  for (int fd : _r) maxfd = std::max(maxfd, fd);
  for (int fd : _w) maxfd = std::max(maxfd, fd);
  for (int fd : internal_) maxfd = std::max(maxfd, fd);
  // For maxfd 70 with 64-bit words this gives 2 words; with nothing watched (maxfd -1) it gives 1.
  const std::size_t words = static_cast<std::size_t>(maxfd / kBits + 1);
  // Rounded up to a whole fd_set, as select() may read that much.
  const std::size_t alloc = std::max(words, sizeof(fd_set) / sizeof(fd_mask));
  std::vector<fd_mask> rbits(alloc, 0), wbits(alloc, 0);
  for (int fd : _r) set_bit(rbits, fd);
  for (int fd : internal_) set_bit(rbits, fd);
  for (int fd : _w) set_bit(wbits, fd);

  timeval tv{};
  timeval* tvp = nullptr;
  if (timeout) {
    // A negative timeout is treated as 0; 1.25 s becomes 1 s and 250000 µs.
    const double t = std::max(0.0, *timeout);
    tv.tv_sec = static_cast<time_t>(std::floor(t));
    tv.tv_usec = static_cast<suseconds_t>((t - std::floor(t)) * 1e6);
    tvp = &tv;
  }
  const int n = ::select(maxfd + 1, reinterpret_cast<fd_set*>(rbits.data()),
                         reinterpret_cast<fd_set*>(wbits.data()), nullptr, tvp);
  if (n < 0) {
    if (errno == EINTR) return;
    throw std::system_error(errno, std::generic_category(), "select");
  }
  if (n == 0) return;

  // The reported lists, in registration order, taken before any handler changes them.
  std::vector<int> r, w;
  // Internal descriptors come first so the wake-up is drained before channels are handled.
  for (int fd : internal_)
    if (has_bit(rbits, fd)) r.push_back(fd);
  for (int fd : _r)
    if (has_bit(rbits, fd)) r.push_back(fd);
  for (int fd : _w)
    if (has_bit(wbits, fd)) w.push_back(fd);

  for (int fd : r) {
    if (handle_internal(fd)) continue;
    const auto it = socket_map.find(fd);
    // Skips descriptors that an earlier handler in this pass unregistered.
    if (it == socket_map.end()) continue;
    const std::shared_ptr<dispatcher> obj = it->second;
    // A channel can decline a read it was registered for by answering false in readable().
    if (!obj->readable()) continue;
    detail::read(*obj);
  }
  // Writes are handled only after every readable descriptor has been served.
  for (int fd : w) {
    const auto it = socket_map.find(fd);
    if (it == socket_map.end()) continue;
    const std::shared_ptr<dispatcher> obj = it->second;
    if (!obj->writable()) continue;
    detail::write(*obj);
  }
}

}  // namespace quaywire
