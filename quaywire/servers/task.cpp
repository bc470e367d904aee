// Thread and process tasks of the spawning servers.
#include "quaywire/servers/task.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "quaywire/channels/errors.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/log/log.hpp"

namespace quaywire::detail {
namespace {

// What the platform would print for a failure that escapes a task: the task, then the trace.
void report_uncaught(const std::string& kind, const std::string& name) {
  try {
    throw;
  } catch (const ExitRequest&) {
    // An exit request ends the task quietly.
  } catch (...) {
    logger().exception("Exception in " + kind + " " + name + ":");
  }
}

}  // namespace

ThreadTask::~ThreadTask() {
  if (!thread_.joinable()) return;
  bool done;
  {
    std::lock_guard lock(state_->mutex);
    done = state_->done;
  }
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void ThreadTask::start() {
  auto state = state_;
  auto target = std::move(target_);
  std::string name = name_;
  thread_ = std::thread([state, target = std::move(target), name]() mutable {
    // Thread names are limited to 15 bytes; enough to tell the sessions apart in a debugger.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      target();
    } catch (...) {
      report_uncaught("thread", name);
    }
    // Drop what the target holds (the session, its loop) before the task counts as ended.
    target = nullptr;
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->done_cv.notify_all();
  });
}

bool ThreadTask::is_alive() {
  if (!thread_.joinable()) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->done;
}

void ThreadTask::join(double timeout) {
  if (!thread_.joinable()) return;
  std::unique_lock lock(state_->mutex);
  bool done = state_->done_cv.wait_for(lock, std::chrono::duration<double>(timeout),
                                       [&] { return state_->done; });
  lock.unlock();
  if (done) thread_.join();
}

std::string ThreadTask::repr() {
  const char* what = !thread_.joinable() ? "stopped" : is_alive() ? "started" : "stopped";
  return "<Thread(" + name_ + ", " + what + ")>";
}

ProcessTask::~ProcessTask() {
  // A child still running after its join was reported; reap it if it has ended meanwhile.
  if (pid_ > 0 && !status_) reap(false);
}

void ProcessTask::start() {
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // The parent's interrupt handling is of no use here: a termination signal ends the child.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    int code = 0;
    try {
      target_();
    } catch (...) {
      report_uncaught("process", name_);
      code = 1;
    }
    ::_exit(code);
  }
  pid_ = pid;
  target_ = nullptr;
}

bool ProcessTask::reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = status;
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    // Reaped by someone else (a SIGCHLD handler of the program): it has ended.
    status_ = 0;
    return true;
  }
  return false;
}

bool ProcessTask::is_alive() { return pid_ > 0 && !reap(false); }

void ProcessTask::join(double timeout) {
  if (pid_ <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ProcessTask::terminate() {
  // Once reaped, the number may belong to another process already.
  if (pid_ <= 0 || reap(false)) return;
#if defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
  int sig = SIGKILL;
#else
  int sig = SIGTERM;
#endif
  if (::kill(pid_, sig) != 0 && errno != ESRCH)
    throw std::system_error(errno, std::generic_category(), "kill");
}

std::string ProcessTask::repr() {
  const char* what = pid_ <= 0 ? "initial" : is_alive() ? "started" : "stopped";
  return "<Process(" + name_ + ", pid=" + std::to_string(pid_) + ", " + what + ")>";
}

}  // namespace quaywire::detail
