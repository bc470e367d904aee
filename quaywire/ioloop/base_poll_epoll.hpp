// What the poll() and epoll pollers share: registration with EEXIST tolerance, removal, and the
// dispatch of one reported (descriptor, events) pair.
#pragma once

#include <memory>

#include "quaywire/ioloop/ioloop_base.hpp"

namespace quaywire {
namespace detail {

class BasePollEpoll : public IOLoopBase {
 public:
  // The hang-up and error bits of this poller.
  const unsigned error_mask;

  // EEXIST from the poller is ignored with a debug line; the channel is stored either way.
  void register_fd(int fd, std::shared_ptr<dispatcher> instance, unsigned events) override;
  // ENOENT and EBADF from the poller are ignored with a debug line.
  void unregister(int fd) override;
  // The descriptor must be registered (else std::out_of_range); unregister, then register.
  void modify(int fd, unsigned events) override;

 protected:
  BasePollEpoll(unsigned read, unsigned write, unsigned error);

  // The poller's own calls; 0 or the errno value.
  virtual int poller_register(int fd, unsigned events) = 0;
  virtual int poller_unregister(int fd) = 0;
  // Error bits without READ: handle_close(); else the read guard, then the write guard.
  void dispatch(int fd, unsigned events);
};

}  // namespace detail
}  // namespace quaywire
