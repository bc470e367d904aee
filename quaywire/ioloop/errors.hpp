// Error types and error-number sets shared by the loop, the channels and the TLS layer.
#pragma once

#include <array>
#include <cerrno>
#include <exception>
#include <string>

namespace quaywire {

// The operation would block (or the TLS engine wants more data): try again at the next event.
class RetryError : public std::exception {
 public:
  const char* what() const noexcept override { return "retry"; }
};

// An exit request. Deliberately not a std::exception: the loop's event guards and the catch
// blocks that log failures let it through to whoever runs the loop.
class ExitRequest {
 public:
  explicit ExitRequest(int code = 0) : code_(code) {}
  virtual ~ExitRequest() = default;
  int code() const noexcept { return code_; }
  virtual const char* what() const noexcept { return "exit requested"; }

 private:
  int code_;
};

// An interrupt request: SIGINT or SIGTERM reached a loop of the interrupt thread (signals.hpp).
// `catch (const ExitRequest&)` catches both kinds.
class KeyboardInterrupt : public ExitRequest {
 public:
  explicit KeyboardInterrupt(int signum = 0) : ExitRequest(128 + signum), signum_(signum) {}
  int signum() const noexcept { return signum_; }
  const char* what() const noexcept override { return "interrupted"; }

 private:
  int signum_;
};

namespace detail {

// The peer is gone.
inline constexpr std::array<int, 7> ERRNOS_DISCONNECTED = {
    ECONNRESET, ENOTCONN, ESHUTDOWN, ECONNABORTED, EPIPE, EBADF, ETIMEDOUT};
// Try again later.
inline constexpr std::array<int, 2> ERRNOS_RETRY = {EAGAIN, EWOULDBLOCK};

inline bool is_disconnected(int err) noexcept {
  for (int e : ERRNOS_DISCONNECTED)
    if (e == err) return true;
  return false;
}

inline bool is_retry(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace detail
}  // namespace quaywire
