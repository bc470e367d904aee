// The base channel: socket operations, state flags and the default event hooks.
#include "quaywire/channels/dispatcher.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <system_error>
#include <typeinfo>

#include "quaywire/channels/errors.hpp"

namespace quaywire {
namespace {

// Used in repr() and in handle_error()'s fallback text.
std::string hex_address(const void* p) {
  std::ostringstream out;
  out << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(p);
  return out.str();
}

bool system_error_is(const std::system_error& e, int err) {
  return e.code().category() == std::generic_category() && e.code().value() == err;
}

}  // namespace

// Without a map, the channel uses the process-wide socket_map().
dispatcher::dispatcher(channel_map* map) : _map(map ? map : &socket_map()) {}

dispatcher::~dispatcher() = default;

std::shared_ptr<dispatcher> dispatcher::create(Socket sock, channel_map* map) {
  std::shared_ptr<dispatcher> self(new dispatcher(map));
  if (sock) self->attach_socket(std::move(sock));
  return self;
}

// A function-local static, constructed on first use.
channel_map& dispatcher::socket_map() {
  static channel_map map;
  return map;
}

// The peer lookup decides `connected`. ENOTCONN or EINVAL mean an unconnected socket, such as a
// listening one, which stays registered. Any other failure unregisters the channel and rethrows.
void dispatcher::attach_socket(Socket sock) {
  sock.set_blocking(false);
  set_socket(std::move(sock));
  connected = true;
  try {
    addr = socket.getpeername();
  } catch (const std::system_error& e) {
    if (system_error_is(e, ENOTCONN) || system_error_is(e, EINVAL)) {
      connected = false;
    } else {
      del_channel();
      throw;
    }
  }
}

std::string dispatcher::repr() const {
  std::string out = "<" + detail::demangle(typeid(*this).name());
  if (accepting && addr) {
    out += " listening";
  } else if (connected) {
    out += " connected";
  }
  if (addr) out += " " + addr->str();
  return out + " at " + hex_address(this) + ">";
}

// An existing entry under the same descriptor is replaced.
void dispatcher::add_channel(channel_map* map) {
  if (!map) map = _map;
  (*map)[_fileno] = shared_from_this();
}

void dispatcher::del_channel(channel_map* map) {
  if (!map) map = _map;
  const int fd = _fileno;
  // Cleared before the erase, so a repeated call finds -1 and does nothing.
  _fileno = -1;
  // Erasing may drop the last reference; `this` stays valid through the caller's reference.
  if (fd >= 0) map->erase(fd);
}

void dispatcher::create_socket(int family, int type) {
  // Socket::create() records the SOCK_NONBLOCK flag, so attach-style set_blocking(false) calls
  // later need no fcntl.
  set_socket(Socket::create(family, type | SOCK_NONBLOCK));
}

// Assigning closes any socket held before. The channel is then registered under the new
// descriptor.
void dispatcher::set_socket(Socket sock, channel_map* map) {
  socket = std::move(sock);
  _fileno = socket.fileno();
  add_channel(map);
}

void dispatcher::set_reuse_addr() {
  try {
    // Reads the current option value and ORs in 1; any failure is swallowed.
    socket.setsockopt_int(SOL_SOCKET, SO_REUSEADDR,
                          socket.getsockopt_int(SOL_SOCKET, SO_REUSEADDR) | 1);
  } catch (const std::system_error&) {
  }
}

bool dispatcher::readable() { return true; }

bool dispatcher::writable() { return true; }

void dispatcher::listen(int num) {
  accepting = true;
#ifdef _WIN32
  // The backlog is capped at 5 on Windows builds.
  if (num > 5) num = 5;
#endif
  socket.listen(num);
}

void dispatcher::bind(const Address& address) {
  addr = address;
  socket.bind(address);
}

void dispatcher::connect(const Address& address) {
  connected = false;
  connecting = true;
  // The error number comes back rather than being thrown, so the non-blocking in-progress codes
  // can be told apart from real failures.
  const int err = socket.connect(address);
  // Still pending: `connecting` stays set, and the next read or write event runs
  // handle_connect_event().
  if (err == EINPROGRESS || err == EALREADY || err == EWOULDBLOCK) {
    addr = address;
    return;
  }
  if (err == 0 || err == EISCONN) {
    addr = address;
    handle_connect_event();
    return;
  }
  // The symbolic name of the error number becomes the exception message.
  throw std::system_error(err, std::generic_category(), errno_name(err));
}

std::optional<std::pair<Socket, Address>> dispatcher::accept() {
  Address peer;
  int err = 0;
  Socket conn = socket.accept(&peer, &err);
  if (!conn) {
    // A connection that vanished before accept() counts like an empty queue.
    if (err == EWOULDBLOCK || err == EAGAIN || err == ECONNABORTED) return std::nullopt;
    throw_errno(err, "accept");
  }
  return std::make_pair(std::move(conn), std::move(peer));
}

// A would-block and a lost peer both return 0; the caller checks the channel state to tell them
// apart.
std::size_t dispatcher::send(std::string_view data) {
  const IoResult r = socket.send(data);
  if (r.error == 0) return r.bytes;
  if (r.error == EWOULDBLOCK || r.error == EAGAIN) return 0;
  if (detail::in_disconnected(r.error)) {
    handle_close();
    return 0;
  }
  throw_errno(r.error, "send");
}

// The scratch area grows to the largest size ever asked for on that thread and never shrinks. Only
// the bytes actually received are copied out.
std::string dispatcher::recv(std::size_t buffer_size) {
  // Read into a per-thread scratch area so that an idle session keeps no 64 KiB buffer and a
  // short command line costs a short allocation.
  thread_local std::string scratch;
  if (scratch.size() < buffer_size) scratch.resize(buffer_size);
  const IoResult r = socket.recv(scratch.data(), buffer_size);
  if (r.error != 0) {
    if (detail::in_disconnected(r.error)) {
      handle_close();
      return {};
    }
    throw_errno(r.error, "recv");
  }
  std::string data(scratch.data(), r.bytes);
  // A read of zero bytes with no error means the peer ended the stream.
  if (data.empty()) handle_close();
  return data;
}

// The flags and the registration are cleared before the socket is closed, so a throw from close()
// still leaves the channel unregistered. A second call finds an empty socket and closes nothing.
void dispatcher::close() {
  connected = false;
  accepting = false;
  connecting = false;
  del_channel();
  if (socket) {
    const int err = socket.close();
    if (err != 0 && err != ENOTCONN && err != EBADF) throw_errno(err, "close");
  }
}

void dispatcher::log(std::string_view message) { std::cerr << "log: " << message << '\n'; }

void dispatcher::log_info(std::string_view message, std::string_view type) {
  // std::less<> allows lookup by string_view without building a string. Because "warning" is
  // suppressed by default, the default handlers' warnings stay silent.
  if (!ignore_log_types.contains(type)) std::cout << type << ": " << message << std::endl;
}

// A listening channel accepts. An unconnected channel first completes a pending connect, then
// reads; otherwise it just reads.
void dispatcher::handle_read_event() {
  if (accepting) {
    handle_accept();
  } else if (!connected) {
    if (connecting) handle_connect_event();
    handle_read();
  } else {
    handle_read();
  }
}

void dispatcher::handle_connect_event() {
  // SO_ERROR carries the outcome of the non-blocking connect. On failure the exception leaves
  // `connected` and `connecting` unchanged.
  const int err = socket.pending_error();
  if (err != 0) throw std::system_error(err, std::generic_category(), strerror_text(err));
  // Runs while `connected` is still false.
  handle_connect();
  connected = true;
  connecting = false;
}

void dispatcher::handle_write_event() {
  // Write events on a listening channel are ignored.
  if (accepting) return;
  if (!connected && connecting) handle_connect_event();
  handle_write();
}

void dispatcher::handle_expt_event() {
  // A pending socket error closes the channel; otherwise the handle_expt() hook runs.
  const int err = socket.pending_error();
  if (err != 0) {
    handle_close();
  } else {
    handle_expt();
  }
}

void dispatcher::handle_error() {
  // Must run inside a catch block; otherwise compact_traceback() throws std::logic_error.
  const CompactTraceback tb = compact_traceback();
  std::string self_repr;
  try {
    // A failing repr() must not stop the close, so its error is replaced by a fixed text.
    self_repr = repr();
  } catch (...) {
    self_repr = "<repr() failed for object at " + hex_address(this) + ">";
  }
  std::string line = "uncaught error, closing channel " + self_repr + " (" + tb.type + ":" +
                     tb.value + (tb.info.empty() ? "" : " " + tb.info) + ")";
  log_info(line, "error");
  handle_close();
}

void dispatcher::handle_expt() { log_info("unhandled incoming priority event", "warning"); }

void dispatcher::handle_read() { log_info("unhandled read event", "warning"); }

void dispatcher::handle_write() { log_info("unhandled write event", "warning"); }

void dispatcher::handle_connect() { log_info("unhandled connect event", "warning"); }

void dispatcher::handle_accept() {
  // Does nothing when accept() yields no connection.
  if (auto pair = accept()) handle_accepted(std::move(pair->first), std::move(pair->second));
}

void dispatcher::handle_accepted(Socket sock, Address) {
  // With no override, the new connection is closed at once.
  sock.close();
  log_info("unhandled accepted event", "warning");
}

void dispatcher::handle_close() {
  log_info("unhandled close event", "warning");
  // The default reaction to a close event is to close the channel.
  close();
}

}  // namespace quaywire
