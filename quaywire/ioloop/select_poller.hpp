// The select() poller: two descriptor lists rebuilt into bit sets for each wait.
#pragma once

#include <memory>
#include <vector>

#include "quaywire/ioloop/ioloop_base.hpp"

namespace quaywire {

class Select : public detail::IOLoopBase {
 public:
  Select();
  ~Select() override;

  // Any thread: the process-wide Select loop, created on first use.
  static std::shared_ptr<Select> instance();
  // Any thread: a new independent Select loop.
  static std::shared_ptr<Select> factory();

  // A descriptor already registered is left unchanged, mask included.
  void register_fd(int fd, std::shared_ptr<dispatcher> instance, unsigned events) override;
  void unregister(int fd) override;
  void modify(int fd, unsigned events) override;
  void poll(std::optional<double> timeout) override;

  // Watched for reading and for writing, in registration order. Loop thread only.
  std::vector<int> _r;
  std::vector<int> _w;

 protected:
  void clear_instance() override;
  void watch_internal(int fd) override;
  void unwatch_internal(int fd) override;

 private:
  // The process-wide instance (`_instance`), guarded by _lock. Never destroyed: a loop left
  // there at exit must not close after the logger is gone.
  static std::shared_ptr<Select>& _instance();
  std::vector<int> internal_;
};

}  // namespace quaywire
