// ThreadedFTPServer: threads as tasks, and the class-wide lock.
#include "quaywire/servers/threaded_ftp_server.hpp"

namespace quaywire {
namespace {

class ThreadLock : public detail::TaskLock {
 public:
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<ThreadedFTPServer> ThreadedFTPServer::create(
    const Address& address, std::shared_ptr<HandlerFactory> handler,
    std::shared_ptr<detail::IOLoopBase> ioloop, int backlog) {
  return make<ThreadedFTPServer>(address, std::move(handler), std::move(ioloop), backlog);
}

std::shared_ptr<ThreadedFTPServer> ThreadedFTPServer::create(
    Socket sock, std::shared_ptr<HandlerFactory> handler,
    std::shared_ptr<detail::IOLoopBase> ioloop, int backlog) {
  return make<ThreadedFTPServer>(std::move(sock), std::move(handler), std::move(ioloop), backlog);
}

std::shared_ptr<detail::Task> ThreadedFTPServer::_start_task(detail::Task::Target target,
                                                             const std::string& name) {
  return std::make_shared<detail::ThreadTask>(std::move(target), name);
}

detail::TaskLock& ThreadedFTPServer::task_lock() {
  // One lock for the whole class, as the task lists of all its servers are guarded together.
  static ThreadLock lock;
  return lock;
}

}  // namespace quaywire
