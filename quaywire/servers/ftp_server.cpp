// FTPServer: construction, the accepting steps, start-up lines, the serving loop and close_all.
#include "quaywire/servers/ftp_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/handlers/handler_factory.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/log/log.hpp"
#include "quaywire/servers/start_lines.hpp"

namespace quaywire {

// With no loop given, the Acceptor is handed the process-wide instance's loop, and loop_ is then
// filled from whichever loop the Acceptor ended up with.
FTPServer::FTPServer(std::shared_ptr<HandlerFactory> handler_,
                     std::shared_ptr<detail::IOLoopBase> ioloop_, int backlog_)
    : Acceptor(ioloop_ ? ioloop_.get() : IOLoop::instance().get()),
      handler(std::move(handler_)),
      backlog(backlog_) {
  // Acceptor only keeps a plain pointer; the server keeps the loop alive.
  if (ioloop_) {
    loop_ = std::move(ioloop_);
  } else {
    // Here ioloop is the instance's loop handed to Acceptor above, so shared_from_this() gives
    // loop_ a share in that loop's existing ownership.
    loop_ = ioloop->shared_from_this();
  }
}

FTPServer::~FTPServer() = default;

// Both create overloads go through make(), which constructs the server and then runs the
// start_listening overload matching the first argument.
std::shared_ptr<FTPServer> FTPServer::create(const Address& address,
                                             std::shared_ptr<HandlerFactory> handler,
                                             std::shared_ptr<detail::IOLoopBase> ioloop,
                                             int backlog) {
  return make<FTPServer>(address, std::move(handler), std::move(ioloop), backlog);
}

std::shared_ptr<FTPServer> FTPServer::create(Socket sock, std::shared_ptr<HandlerFactory> handler,
                                             std::shared_ptr<detail::IOLoopBase> ioloop,
                                             int backlog) {
  return make<FTPServer>(std::move(sock), std::move(handler), std::move(ioloop), backlog);
}

void FTPServer::start_listening(const Address& address) {
  // A TLS interpreter builds its context here, so a bad certificate fails the construction.
  handler->get_ssl_context();
  bind_af_unspecified(address);
  finish_listening();
}

void FTPServer::start_listening(Socket sock) {
  handler->get_ssl_context();
  // The adopted socket is made non-blocking before it is registered, as the header promises,
  // because the loop drives it rather than a blocking call.
  sock.set_blocking(false);
  set_socket(std::move(sock));
  finish_listening();
}

// Shared tail of both start_listening overloads; any failure here propagates out of make(), so
// create() throws instead of returning a server.
void FTPServer::finish_listening() {
  try {
    listen(backlog);
    // Kept, so that the address can still be printed after a close from another thread.
    address_ = socket.getsockname();
    after_listen();
  } catch (...) {
    // Registered already: without this the loop would keep a listener that never listened.
    close();
    throw;
  }
}

// Returns the copy kept by finish_listening rather than asking the socket, which may already be
// closed.
Address FTPServer::address() const { return address_; }

std::size_t FTPServer::_map_len() { return ioloop->socket_map.size(); }

// Limit 0 disables the check; otherwise with a limit of 2 a map length of 2 passes and 3 is
// refused.
bool FTPServer::_accept_new_cons() {
  std::size_t limit = effective_max_cons();
  return limit == 0 || _map_len() <= limit;
}

void FTPServer::_log_start(bool prefork) {
  // Existing logging setup is left alone; PREFIX_MPROC is chosen only for the pre-forked form.
  if (!is_logging_configured()) config_logging(LEVEL, prefork ? PREFIX_MPROC : PREFIX);
  detail::write_start_lines(*handler, *ioloop, concurrency_model(), prefork, effective_max_cons(),
                            effective_max_cons_per_ip());
}

bool FTPServer::on_serving_thread() const {
  auto id = serving_thread_.load();
  // A default thread id means run_loop is not running, so every thread counts as serving.
  return id == std::thread::id{} || id == std::this_thread::get_id();
}

void FTPServer::serve_forever() { serve_forever(default_serve_timeout()); }

void FTPServer::serve_forever(std::optional<double> timeout, bool blocking, bool handle_exit,
                              int worker_processes) {
  // Start and shutdown lines are written only when blocking and handling exit; e.g.
  // worker_processes 4 throws invalid_argument if not blocking, runtime_error if blocking.
  bool log = handle_exit && blocking;
  if (worker_processes != 1) {
    if (!blocking)
      throw std::invalid_argument("'worker_processes' and 'blocking' are mutually exclusive");
    throw std::runtime_error("worker_processes other than 1: pre-forked workers are not supported");
  }
  if (log) _log_start(false);
  Address where = address();
  logger().info(std::string(">>> starting ") + (handler->has_ssl_protocol() ? "FTP+SSL" : "FTP") +
                " server on " + where.host + ":" + std::to_string(where.port) +
                ", pid=" + std::to_string(::getpid()) + " <<<");

  // Without exit handling, ExitRequest and any other exception reach the caller and nothing is
  // closed.
  if (!handle_exit) {
    run_loop(timeout, blocking);
    return;
  }
  try {
    run_loop(timeout, blocking);
  } catch (const ExitRequest&) {
    logger().info("received interrupt signal");
  }
  // A non-blocking call leaves the loop and its channels open so it can be run again; only a
  // blocking one ends with close_all().
  if (blocking) {
    if (log)
      logger().info(">>> shutting down FTP server, " + std::to_string(_map_len()) +
                    " socket(s), pid=" + std::to_string(::getpid()) + " <<<");
    close_all();
  }
}

std::optional<double> FTPServer::run_loop(std::optional<double> timeout, bool blocking) {
  struct Mark {
    std::atomic<std::thread::id>& id;
    explicit Mark(std::atomic<std::thread::id>& i) : id(i) { id.store(std::this_thread::get_id()); }
    ~Mark() { id.store(std::thread::id{}); }
  } mark(serving_thread_);
  auto keep = loop_;
  return keep->loop(timeout, blocking);
}

std::shared_ptr<FTPHandler> FTPServer::accept_session(Socket sock, const Address& addr) {
  std::shared_ptr<FTPHandler> session;
  try {
    // Works only because make() always puts the server in a shared_ptr before it can accept.
    auto self = std::static_pointer_cast<FTPServer>(shared_from_this());
    session = handler->create(std::move(sock), self, ioloop);
    // A session that failed to connect returns before its address is recorded, so ip_map is
    // untouched.
    if (!session || !session->connected) return nullptr;
    const std::string& ip = addr.host;
    // The address is recorded before the limits are checked, so it is counted toward the
    // per-address limit: with a limit of 2, a third connection from one host counts 3 and is
    // refused.
    ip_map_append(ip);
    if (!_accept_new_cons()) {
      session->handle_max_cons();
      return nullptr;
    }
    std::size_t per_ip = effective_max_cons_per_ip();
    if (per_ip != 0 && ip_map_count(ip) > per_ip) {
      session->handle_max_cons_per_ip();
      return nullptr;
    }
    try {
      session->handle();
    } catch (const ExitRequest&) {
      throw;
    } catch (...) {
      session->handle_error();
      return nullptr;
    }
    return session;
  } catch (const ExitRequest&) {
    throw;
  } catch (...) {
    // A fault of the interpreter must not take the listener down with it.
    logger().exception("unhandled exception while accepting a connection from " + addr.str());
    // A failing close is logged on its own so that nothing escapes into the loop from this
    // handler.
    if (session) {
      try {
        session->close();
      } catch (...) {
        logger().exception("closing the session failed");
      }
    }
  }
  return nullptr;
}

// The session returned by accept_session is not needed here and is dropped.
void FTPServer::handle_accepted(Socket sock, Address addr) { accept_session(std::move(sock), addr); }

void FTPServer::handle_error() {
  // logger().exception picks up std::current_exception(), so this only carries a trace when called
  // from a catch block.
  logger().exception("unhandled exception in instance " + repr());
  close();
}

// Unlike handle_error(), which closes only the listener, this closes the whole loop with every
// channel on it.
void FTPServer::close_all() { loop_->close(); }

void FTPServer::ip_map_append(const std::string& ip) {
  std::lock_guard lock(ip_map_mutex_);
  ip_map_.push_back(ip);
}

// Only the first match is erased, so addresses recorded twice for one host leave one entry behind.
bool FTPServer::ip_map_remove(const std::string& ip) {
  std::lock_guard lock(ip_map_mutex_);
  auto it = std::find(ip_map_.begin(), ip_map_.end(), ip);
  if (it == ip_map_.end()) return false;
  ip_map_.erase(it);
  return true;
}

std::size_t FTPServer::ip_map_count(const std::string& ip) const {
  std::lock_guard lock(ip_map_mutex_);
  return static_cast<std::size_t>(std::count(ip_map_.begin(), ip_map_.end(), ip));
}

std::vector<std::string> FTPServer::ip_map() const {
  std::lock_guard lock(ip_map_mutex_);
  return ip_map_;
}

}  // namespace quaywire
