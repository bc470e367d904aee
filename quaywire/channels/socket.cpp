// Socket system calls, wrapped once: errno copied at once, real failures thrown.
#include "quaywire/channels/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quaywire {
namespace {

// Gives getaddrinfo codes their own category, so gai_strerror() text is used and the codes are not
// read as errno numbers.
class GaiCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

// A numeric host for `family` without a lookup, the wildcard for "", else the first result of
// the resolver for that family.
SockAddr resolve_for(int family, const Address& addr, bool passive) {
  SockAddr out;
  // Only IPv6 and IPv4 get a direct address; any other family goes straight to the resolver.
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(addr.port));
    out.len = sizeof(sockaddr_in6);
    // An empty host means the wildcard address for bind() (passive) and loopback for connect().
    if (addr.host.empty()) {
      sa->sin6_addr = passive ? in6addr_any : in6addr_loopback;
      return out;
    }
    // A numeric literal is parsed here without a lookup; anything else falls through to the
    // resolver.
    if (::inet_pton(AF_INET6, addr.host.c_str(), &sa->sin6_addr) == 1) return out;
  } else if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(addr.port));
    out.len = sizeof(sockaddr_in);
    if (addr.host.empty()) {
      sa->sin_addr.s_addr = htonl(passive ? INADDR_ANY : INADDR_LOOPBACK);
      return out;
    }
    if (::inet_pton(AF_INET, addr.host.c_str(), &sa->sin_addr) == 1) return out;
  }
  // Only the first resolver result is used.
  auto results = getaddrinfo(addr.host, addr.port, family, SOCK_STREAM, 0);
  // An empty result list is reported as EAI_NONAME in the getaddrinfo category.
  if (results.empty()) throw std::system_error(EAI_NONAME, gai_category(), addr.host);
  return results.front().addr;
}

}  // namespace

std::string Address::str() const { return host + ":" + std::to_string(port); }

// A family other than IPv4 or IPv6 yields a default Address.
Address SockAddr::address() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    return {buf, ntohs(sa->sin6_port)};
  }
  if (family() == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return {buf, ntohs(sa->sin_port)};
  }
  return {};
}

void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

// One shared instance, because error categories are compared by identity.
const std::error_category& gai_category() noexcept {
  static const GaiCategory category;
  return category;
}

// Closes its own descriptor first, ignoring the result, then takes over the other's;
// self-assignment does nothing.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    family_ = other.family_;
    nonblocking_ = other.nonblocking_;
    fd_ = other.release();
  }
  return *this;
}

Socket::~Socket() { close(); }

Socket Socket::create(int family, int type, int protocol) {
  // SOCK_CLOEXEC is always added. Whether SOCK_NONBLOCK was given is recorded below, so
  // set_blocking(false) can skip fcntl.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) throw_errno(errno, "socket");
  Socket sock(fd);
  sock.family_ = family;
  sock.nonblocking_ = (type & SOCK_NONBLOCK) != 0;
  return sock;
}

// Hands back the descriptor and leaves this object empty without closing it.
int Socket::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  family_ = 0;
  nonblocking_ = false;
  return fd;
}

// Returns errno instead of throwing. An empty socket returns 0, so repeated closes are harmless.
int Socket::close() noexcept {
  if (fd_ < 0) return 0;
  const int fd = release();
  // On Linux the descriptor is gone even when close() reports EINTR; never retry.
  return ::close(fd) == 0 ? 0 : errno;
}

int Socket::family() const {
  // Looked up with getsockname() on first use and then cached.
  if (family_ != 0) return family_;
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd_, a.get(), &a.len) != 0) throw_errno(errno, "getsockname");
  family_ = a.family();
  return family_;
}

void Socket::set_blocking(bool flag) {
  // Going non-blocking is skipped when the socket is already known to be non-blocking; fcntl is
  // skipped when the flags already match.
  if (!flag && nonblocking_) return;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) throw_errno(errno, "fcntl");
  const int wanted = flag ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd_, F_SETFL, wanted) != 0) throw_errno(errno, "fcntl");
  nonblocking_ = !flag;
}

Address Socket::getpeername() const {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getpeername(fd_, a.get(), &a.len) != 0) throw_errno(errno, "getpeername");
  return a.address();
}

Address Socket::getsockname() const {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd_, a.get(), &a.len) != 0) throw_errno(errno, "getsockname");
  return a.address();
}

int Socket::getsockopt_int(int level, int name) const {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd_, level, name, &value, &len) != 0) throw_errno(errno, "getsockopt");
  return value;
}

void Socket::setsockopt_int(int level, int name, int value) {
  if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) throw_errno(errno, "setsockopt");
}

// Reading SO_ERROR also clears the pending error.
int Socket::pending_error() const { return getsockopt_int(SOL_SOCKET, SO_ERROR); }

void Socket::bind(const Address& addr) {
  if (const int err = try_bind(addr)) throw_errno(err, "bind");
}

// Returns errno instead of throwing; the address is resolved in passive form for binding.
int Socket::try_bind(const Address& addr) {
  const SockAddr target = resolve_for(family(), addr, true);
  return ::bind(fd_, target.get(), target.len) == 0 ? 0 : errno;
}

void Socket::bind(const SockAddr& addr) {
  if (::bind(fd_, addr.get(), addr.len) != 0) throw_errno(errno, "bind");
}

void Socket::listen(int backlog) {
  if (::listen(fd_, backlog) != 0) throw_errno(errno, "listen");
}

// EINTR is retried. Other results return errno, so EINPROGRESS from a non-blocking socket is not
// an exception.
int Socket::connect(const Address& addr) {
  const SockAddr target = resolve_for(family(), addr, false);
  int rc;
  do {
    rc = ::connect(fd_, target.get(), target.len);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

Socket Socket::accept(Address* peer, int* error) const {
  SockAddr a;
  a.len = sizeof a.storage;
  int fd;
  do {
    // The new socket is created close-on-exec and non-blocking, so it needs no later fcntl.
    fd = ::accept4(fd_, a.get(), &a.len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  // A failure yields an empty Socket, and the errno goes to `error` when one is given.
  if (fd < 0) {
    if (error) *error = errno;
    return Socket();
  }
  if (error) *error = 0;
  if (peer) *peer = a.address();
  Socket sock(fd);
  sock.family_ = a.family();
  sock.nonblocking_ = true;
  return sock;
}

IoResult Socket::send(std::string_view data, int flags) const noexcept {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE signal.
    n = ::send(fd_, data.data(), data.size(), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, errno};
  return {static_cast<std::size_t>(n), 0};
}

IoResult Socket::recv(char* buffer, std::size_t size, int flags) const noexcept {
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, size, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, errno};
  // Zero bytes with error 0 means end of stream.
  return {static_cast<std::size_t>(n), 0};
}

std::vector<AddrInfo> getaddrinfo(const std::optional<std::string>& host, int port, int family,
                                  int type, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  // AI_NUMERICSERV is set because the service is always the decimal port.
  hints.ai_flags = flags | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  // A missing host passes a null node, so the result depends on `flags`, for example AI_PASSIVE.
  const int rc = ::getaddrinfo(host ? host->c_str() : nullptr, service.c_str(), &hints, &res);
  // EAI_SYSTEM means the real cause is in errno.
  if (rc == EAI_SYSTEM) throw_errno(errno, "getaddrinfo");
  if (rc != 0) throw std::system_error(rc, gai_category(), host ? *host : std::string());
  std::vector<AddrInfo> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    AddrInfo info;
    info.family = p->ai_family;
    info.socktype = p->ai_socktype;
    info.protocol = p->ai_protocol;
    // sockaddr_storage is large enough for any address family, so ai_addrlen bytes fit.
    std::memcpy(&info.addr.storage, p->ai_addr, p->ai_addrlen);
    info.addr.len = p->ai_addrlen;
    out.push_back(info);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace quaywire
