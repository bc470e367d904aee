// MultiprocessFTPServer: forked processes as tasks, with a lock and an exit flag in memory
// shared by the listening process and every session process.
#include "quaywire/servers/multiprocess_ftp_server.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <new>
#include <stdexcept>

namespace quaywire {
namespace {

// Lives inside an anonymous MAP_SHARED mapping (see shared_state), so the mutex and the exit flag
// are one object for the listening process and every child forked after it, not a per-process
// copy. lock() and unlock() make it usable with std::lock_guard through TaskLock.
class SharedLock : public detail::TaskLock {
 public:
  SharedLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // ok_ is true only when both the process-shared attribute and the mutex initialisation
    // succeed. The && skips pthread_mutex_init when the attribute is refused. shared_state() turns
    // a false ok() into nullptr.
    ok_ = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
          pthread_mutex_init(&mutex_, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
  }
  void lock() override { pthread_mutex_lock(&mutex_); }
  void unlock() override { pthread_mutex_unlock(&mutex_); }
  bool ok() const { return ok_; }

  // A store in any process is seen by all of them, because the atomic sits in the shared pages.
  // Session processes poll it in _loop.
  std::atomic<bool> exit{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "the exit flag must work across processes");

 private:
  pthread_mutex_t mutex_;
  bool ok_ = false;
};

// Made once, before any session process is forked, and never unmapped: every process of the
// server keeps using it until it ends.
SharedLock* shared_state() {
  // The function-local static runs the mapping lambda once per process, on the first call.
  // Children forked later inherit both the pointer and the mapped pages. If mmap or the mutex
  // setup fails, the static stays nullptr for good and every later call returns nullptr.
  static SharedLock* state = []() -> SharedLock* {
    void* mem = ::mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    // Placement new builds the lock in the mapped pages. No delete or destructor is ever run on
    // it.
    auto* s = new (mem) SharedLock();
    return s->ok() ? s : nullptr;
  }();
  return state;
}

// Every override below goes through here, so a system without a process-shared lock surfaces as
// std::runtime_error rather than a null dereference.
SharedLock& state_or_throw() {
  SharedLock* s = shared_state();
  if (!s) throw std::runtime_error("no process-shared lock on this system");
  return *s;
}

}  // namespace

bool MultiprocessFTPServer::available() { return shared_state() != nullptr; }

std::shared_ptr<MultiprocessFTPServer> MultiprocessFTPServer::create(
    const Address& address, std::shared_ptr<HandlerFactory> handler,
    std::shared_ptr<detail::IOLoopBase> ioloop, int backlog) {
  // The shared state is created here, before the server exists and so before any fork. If it
  // cannot be made, this throws.
  state_or_throw();
  return make<MultiprocessFTPServer>(address, std::move(handler), std::move(ioloop), backlog);
}

std::shared_ptr<MultiprocessFTPServer> MultiprocessFTPServer::create(
    Socket sock, std::shared_ptr<HandlerFactory> handler,
    std::shared_ptr<detail::IOLoopBase> ioloop, int backlog) {
  state_or_throw();
  return make<MultiprocessFTPServer>(std::move(sock), std::move(handler), std::move(ioloop),
                                     backlog);
}

std::shared_ptr<detail::Task> MultiprocessFTPServer::_start_task(detail::Task::Target target,
                                                                 const std::string& name) {
  return std::make_shared<detail::ProcessTask>(std::move(target), name);
}

detail::TaskLock& MultiprocessFTPServer::task_lock() { return state_or_throw(); }
void MultiprocessFTPServer::set_exit() { state_or_throw().exit.store(true); }
void MultiprocessFTPServer::clear_exit() { state_or_throw().exit.store(false); }
bool MultiprocessFTPServer::exit_is_set() const { return state_or_throw().exit.load(); }

}  // namespace quaywire
