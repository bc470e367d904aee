// The move-only socket that every channel owns, the (host, port) address pair and the
// address-lookup helpers the channels use. System calls are wrapped once here.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quaywire {

// A host and port; the host is numeric ("127.0.0.1", "::1") or a name; "" is the wildcard.
struct Address {
  std::string host;
  int port = 0;

  // "host:port".
  std::string str() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// A raw socket address with its length.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  Address address() const;
};

// One result of an address lookup.
struct AddrInfo {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  SockAddr addr;
};

// Outcome of a send or receive: bytes moved, or the errno value (EAGAIN and the disconnect
// numbers are outcomes here, not exceptions).
struct IoResult {
  std::size_t bytes = 0;
  int error = 0;
};

// Owns one socket descriptor and closes it exactly once. Move-only. Not thread-safe.
class Socket {
 public:
  Socket() noexcept = default;
  // Takes ownership of `fd`.
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& other) noexcept
      : family_(other.family_), nonblocking_(other.nonblocking_), fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // A new close-on-exec socket; throws std::system_error.
  static Socket create(int family, int type = SOCK_STREAM, int protocol = 0);

  int fileno() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing; returns the descriptor (-1 when empty).
  int release() noexcept;
  // Closes the descriptor now; returns 0 or the errno value. Idempotent.
  int close() noexcept;

  // The address family: known from create() and accept(), else asked of getsockname() once;
  // throws std::system_error.
  int family() const;
  // No system call when the socket is known to be in that mode already.
  void set_blocking(bool flag);
  Address getpeername() const;
  Address getsockname() const;
  // The pending error (SO_ERROR), cleared by the read.
  int pending_error() const;
  int getsockopt_int(int level, int name) const;
  void setsockopt_int(int level, int name, int value);

  // Resolves `addr` for this socket's family (a numeric host needs no lookup) and binds.
  void bind(const Address& addr);
  // bind() that gives a refusal of the system as its errno value instead of throwing (0 when
  // bound): for callers that try ports until one is free. A failed lookup still throws.
  int try_bind(const Address& addr);
  void bind(const SockAddr& addr);
  void listen(int backlog);
  // Starts a connect to `addr`, resolved for this socket's family; returns 0 or the errno value
  // (EINPROGRESS for a non-blocking connect under way). A lookup failure throws.
  int connect(const Address& addr);
  // One accept4(), close-on-exec and non-blocking; on failure the socket is empty and `error` set.
  // The new socket knows its family.
  Socket accept(Address* peer, int* error) const;

  // Never raises SIGPIPE: MSG_NOSIGNAL is always added.
  IoResult send(std::string_view data, int flags = 0) const noexcept;
  IoResult recv(char* buffer, std::size_t size, int flags = 0) const noexcept;

 private:
  // Cached, since several calls need it and it never changes; 0 = not known yet.
  mutable int family_ = 0;
  // Known to be non-blocking (made so here); false also means "not known".
  bool nonblocking_ = false;
  int fd_ = -1;
};

// The platform's address lookup. `host` absent means the wildcard (with AI_PASSIVE). Failures
// throw std::system_error in gai_category().
std::vector<AddrInfo> getaddrinfo(const std::optional<std::string>& host, int port,
                                  int family = AF_UNSPEC, int type = SOCK_STREAM,
                                  int flags = AI_PASSIVE);

// Error category of getaddrinfo() codes (EAI_*); messages from gai_strerror().
const std::error_category& gai_category() noexcept;

// Throws std::system_error(err, generic_category()) with `what` as context.
[[noreturn]] void throw_errno(int err, const char* what);

}  // namespace quaywire
