// The chat channel bound to a loop: registration, mask bookkeeping, timers, error sets.
#include "quaywire/ioloop/async_chat.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "quaywire/channels/errors.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/log/log.hpp"
#include "quaywire/log/log_formatter.hpp"

namespace quaywire {
namespace {

std::string errno_text(int err) {
  return "[Errno " + std::to_string(err) + "] " + strerror_text(err);
}

// With epoll, READ is EPOLLIN and WRITE is EPOLLOUT, so EPOLLIN|EPOLLOUT prints 'RW'; a mask that
// also holds other bits falls back to its number.
std::string mask_text(unsigned events, unsigned read, unsigned write) {
  if (events == read) return "'R'";
  if (events == write) return "'W'";
  if (events == (read | write)) return "'RW'";
  return std::to_string(events);
}

}  // namespace

AsyncChat::AsyncChat(detail::IOLoopBase* loop)
    : async_chat(nullptr), ioloop(loop ? loop : IOLoop::instance().get()) {
  // Both masks start at READ, the mask that add_channel(map) registers.
  _wanted_io_events = ioloop->READ;
  _current_io_events = ioloop->READ;
}

std::shared_ptr<AsyncChat> AsyncChat::create(Socket sock, detail::IOLoopBase* ioloop) {
  std::shared_ptr<AsyncChat> self(new AsyncChat(ioloop));
  if (sock) self->attach_socket(std::move(sock));
  return self;
}

void AsyncChat::add_channel(channel_map* map) { add_channel(map, ioloop->READ); }

void AsyncChat::add_channel(channel_map*, unsigned events) {
  // Zero is rejected as well as negative numbers, so descriptor 0 is never registered.
  if (_fileno <= 0) throw std::invalid_argument(std::to_string(_fileno));
  // The number of a closed socket may already belong to another channel of this loop.
  if (!socket) throw std::system_error(EBADF, std::generic_category(), "add_channel");
  // The loop's map stores a shared pointer to the channel, which keeps it alive until
  // unregister().
  ioloop->register_fd(_fileno, shared_from_this(), events);
  _wanted_io_events = events;
  _current_io_events = events;
}

void AsyncChat::del_channel(channel_map*) {
  // No descriptor was ever set, so there is nothing to remove.
  if (_fileno < 0) return;
  // After a close the number may have been reused by another channel: leave that one alone.
  const auto it = ioloop->socket_map.find(_fileno);
  if (it != ioloop->socket_map.end() && it->second.get() != this) {
    debug("call: del_channel(); fd belongs to another channel now", repr());
    return;
  }
  ioloop->unregister(_fileno);
}

void AsyncChat::modify_ioloop_events(unsigned events, bool logdebug) {
  if (_closed) {
    debug("call: modify_ioloop_events(), handler had already been close()d, skipping modify()",
          repr());
    return;
  }
  if (_fileno <= 0) throw std::invalid_argument(std::to_string(_fileno));
  // Registering again here restores a channel that was unregistered, for example by del_channel(),
  // while its socket stayed open.
  if (!ioloop->socket_map.contains(_fileno)) {
    debug("call: modify_ioloop_events(), fd was no longer in socket_map, had to register() it "
          "again",
          repr());
    add_channel(nullptr, events);
  } else if (events != _current_io_events) {
    if (logdebug) {
      debug("call: IOLoop.modify(); setting " + mask_text(events, ioloop->READ, ioloop->WRITE) +
                " IO events",
            repr());
    }
    ioloop->modify(_fileno, events);
  }
  // Recorded on both paths, so the next call compares against what the loop now holds.
  _current_io_events = events;
}

std::shared_ptr<detail::CallLater> AsyncChat::call_later(double seconds, Callback target,
                                                         Callback errback) {
  if (!errback) errback = bind_weak(shared_from_this(), &dispatcher::handle_error);
  auto timer = ioloop->call_later(seconds, std::move(target), std::move(errback));
  // Done timers are only dropped here; cancelling them again would do nothing.
  if (_tasks.size() >= 64) std::erase_if(_tasks, [](const auto& t) { return t->cancelled(); });
  _tasks.push_back(timer);
  return timer;
}

void AsyncChat::connect(const Address& addr) {
  // Watching WRITE first lets the loop report when the non-blocking connect completes.
  modify_ioloop_events(ioloop->WRITE);
  async_chat::connect(addr);
}

int AsyncChat::connect_af_unspecified(const Address& addr, std::optional<Address> source_address) {
  // Each candidate gets a new socket from create_socket(), so a channel that already holds one is
  // refused.
  if (socket) throw std::logic_error("the channel already has a socket");
  const std::vector<AddrInfo> infos =
      getaddrinfo(addr.host, addr.port, AF_UNSPEC, SOCK_STREAM, AI_PASSIVE);
  std::optional<std::system_error> last;
  for (const AddrInfo& info : infos) {
    try {
      create_socket(info.family, info.socktype);
      if (source_address) {
        // An IPv4 client seen through an IPv6 socket: bind to the plain IPv4 address.
        if (source_address->host.starts_with("::ffff:")) source_address->host.erase(0, 7);
        bind(*source_address);
      }
      connect(addr);
    } catch (const std::system_error& e) {
      // A half-made socket is unregistered and closed before the next candidate, so each attempt
      // starts without one.
      last = e;
      if (socket) {
        del_channel();
        socket.close();
      }
      continue;
    }
    return info.family;
  }
  // Every candidate failed; if the list was empty, the resolver's no-name error is raised instead
  // of the last socket error.
  del_channel();
  if (last) throw *last;
  throw std::system_error(EAI_NONAME, gai_category(), "getaddrinfo() returned an empty list");
}

std::size_t AsyncChat::send(std::string_view data) {
  const IoResult r = socket.send(data);
  // The count can be less than data.size(); the caller sees how much was written.
  if (r.error == 0) return r.bytes;
  debug("call: send(), err: " + errno_text(r.error), repr());
  // Would-block is not an error: 0 bytes went out and the next WRITE event tries again.
  if (detail::is_retry(r.error)) return 0;
  if (detail::is_disconnected(r.error)) {
    handle_close();
    return 0;
  }
  throw_errno(r.error, "send");
}

std::string AsyncChat::recv(std::size_t buffer_size) { return std::string(recv_view(buffer_size)); }

std::string_view AsyncChat::recv_view(std::size_t buffer_size) {
  // Read into a per-thread scratch area so that an idle session keeps no 64 KiB buffer and a
  // short command line costs a short allocation.
  thread_local std::string scratch;
  // The area only grows; requests of 4096, then 65536, then 512 leave it at 65536 bytes.
  if (scratch.size() < buffer_size) scratch.resize(buffer_size);
  const IoResult r = socket.recv(scratch.data(), buffer_size);
  if (r.error != 0) {
    debug("call: recv(), err: " + errno_text(r.error), repr());
    if (detail::is_disconnected(r.error)) {
      handle_close();
      return {};
    }
    // Throwing instead of returning empty keeps would-block apart from end of stream;
    // handle_read() catches it.
    if (detail::is_retry(r.error)) throw RetryError();
    throw_errno(r.error, "recv");
  }
  // Zero bytes without an error is end of stream: the channel closes and an empty view is
  // returned.
  if (r.bytes == 0) handle_close();
  return std::string_view(scratch.data(), r.bytes);
}

void AsyncChat::handle_read() {
  try {
    // A RetryError from recv_view() ends this read event quietly; the next READ event reads again.
    async_chat::handle_read();
  } catch (const RetryError&) {
  }
}

void AsyncChat::initiate_send() {
  async_chat::initiate_send();
  // The send step may have closed the channel, for example on a lost peer, so no mask change is
  // made on its descriptor.
  if (_closed) {
    debug("call: initiate_send(); called with no connection", repr());
    return;
  }
  // Listen for input while writing too; ask for WRITE only while output is queued.
  const unsigned wanted =
      producer_fifo.empty() ? ioloop->READ : (ioloop->READ | ioloop->WRITE);
  // Only this wish is tracked here; _current_io_events is kept by modify_ioloop_events().
  if (wanted != _wanted_io_events) {
    ioloop->modify(_fileno, wanted);
    _wanted_io_events = wanted;
  }
}

void AsyncChat::close_when_done() {
  // With nothing left to flush, there is no reason to wait for a write event.
  if (producer_fifo.empty()) {
    handle_close();
  } else {
    _closing = true;
    async_chat::close_when_done();
  }
}

void AsyncChat::close() {
  if (_closed) return;
  // The loop's map may hold the last reference; keep this alive until the end.
  const std::shared_ptr<dispatcher> keep = weak_from_this().lock();
  // Set first, so a close() reached again from the base close or from a timer's cancel returns at
  // once.
  _closed = true;
  std::exception_ptr failure;
  // A failing base close is held back and rethrown only after the timers are cancelled, so they
  // never outlive the channel.
  try {
    async_chat::close();
  } catch (...) {
    failure = std::current_exception();
  }
  // Moved out first, so a cancel that reaches back into this channel sees an empty list.
  std::vector<std::shared_ptr<detail::CallLater>> tasks = std::move(_tasks);
  _tasks.clear();
  for (const auto& task : tasks) {
    try {
      task->cancel();
    } catch (const std::exception&) {
      logger().error(format_exception(std::current_exception()));
    }
  }
  _closed = true;
  _closing = false;
  connected = false;
  if (failure) std::rethrow_exception(failure);
}

void AsyncChat::switch_ioloop(detail::IOLoopBase* to) {
  // A timer belongs to the old loop's scheduler, so it is cancelled rather than moved.
  for (const auto& task : _tasks) task->cancel();
  _tasks.clear();
  // The bits are mapped one by one because two loops may give READ and WRITE different values; any
  // other bit is dropped.
  const auto translate = [&](unsigned events) {
    return ((events & ioloop->READ) ? to->READ : 0u) | ((events & ioloop->WRITE) ? to->WRITE : 0u);
  };
  const unsigned current = translate(_current_io_events);
  const unsigned wanted = translate(_wanted_io_events);
  // Unregistering has to happen while `ioloop` still names the old loop.
  if (!_closed) del_channel();
  ioloop = to;
  if (_closed) return;
  add_channel(nullptr, current);
  // add_channel() set both masks to the applied one, so the wish saved from the old loop is put
  // back.
  _wanted_io_events = wanted;
}

}  // namespace quaywire
