// Registration and dispatch shared by the poll() and epoll pollers.
#include "quaywire/ioloop/base_poll_epoll.hpp"

#include <cerrno>
#include <system_error>

#include "quaywire/channels/errors.hpp"
#include "quaywire/log/log.hpp"

namespace quaywire {
namespace detail {

BasePollEpoll::BasePollEpoll(unsigned read, unsigned write, unsigned error)
    : IOLoopBase(read, write), error_mask(error) {}

void BasePollEpoll::register_fd(int fd, std::shared_ptr<dispatcher> instance, unsigned events) {
  assert_in_loop_thread();
  const int err = poller_register(fd, events);
  if (err == EEXIST) {
    debug("call: register(); poller raised EEXIST; ignored", repr());
  } else if (err != 0) {
    throw std::system_error(err, std::generic_category(), "register");
  }
  socket_map[fd] = std::move(instance);
}

void BasePollEpoll::unregister(int fd) {
  assert_in_loop_thread();
  const auto it = socket_map.find(fd);
  if (it == socket_map.end()) {
    debug("call: unregister(); fd was no longer in socket_map", repr());
    return;
  }
  // The caller is usually the channel itself: keep it alive until this returns.
  const std::shared_ptr<dispatcher> keep = std::move(it->second);
  socket_map.erase(it);
  const int err = poller_unregister(fd);
  if (err == ENOENT || err == EBADF) {
    debug("call: unregister(); poller returned '" + errno_name(err) + ": " + strerror_text(err) +
              "'; ignoring it",
          repr());
  } else if (err != 0) {
    throw std::system_error(err, std::generic_category(), "unregister");
  }
}

void BasePollEpoll::modify(int fd, unsigned events) {
  assert_in_loop_thread();
  std::shared_ptr<dispatcher> instance = socket_map.at(fd);
  unregister(fd);
  register_fd(fd, std::move(instance), events);
}

void BasePollEpoll::dispatch(int fd, unsigned events) {
  auto it = socket_map.find(fd);
  if (it == socket_map.end()) return;
  // Held while the handlers run: a handler that closes its own channel cannot free it.
  const std::shared_ptr<dispatcher> obj = it->second;
  if ((events & error_mask) && !(events & READ)) {
    obj->handle_close();
    return;
  }
  if ((events & READ) && obj->readable()) read(*obj);
  if (events & WRITE) {
    // As with select(): a channel that the read handler closed is not written to.
    it = socket_map.find(fd);
    if (it == socket_map.end() || it->second != obj) return;
    if (obj->writable()) write(*obj);
  }
}

}  // namespace detail
}  // namespace quaywire
