// SIGINT and SIGTERM: the handler stores the number and writes an eventfd that the interrupt
// thread's loops watch. Only async-signal-safe work happens in the handler.
#include "quaywire/ioloop/signals.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quaywire {
namespace {

std::atomic<int> g_signal{0};
// Created once and never closed, so the handler can never write to a reused descriptor.
std::atomic<int> g_fd{-1};
std::atomic<std::thread::id> g_thread{};

static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_interrupt(int signum) {
  const int saved = errno;
  g_signal.store(signum);
  const int fd = g_fd.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

}  // namespace

void install_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] { g_fd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); });
  g_thread.store(std::this_thread::get_id());
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the wait of the loop returns with EINTR when the signal lands in its thread.
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

int pending_interrupt() noexcept { return g_signal.load(); }

namespace detail {

int interrupt_fd() noexcept { return g_fd.load(); }

bool is_interrupt_thread() noexcept { return g_thread.load() == std::this_thread::get_id(); }

int take_interrupt() noexcept {
  const int fd = g_fd.load();
  if (fd >= 0) {
    std::uint64_t value;
    while (::read(fd, &value, sizeof value) > 0) {
    }
  }
  return g_signal.exchange(0);
}

void ignore_sigpipe() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

}  // namespace detail
}  // namespace quaywire
