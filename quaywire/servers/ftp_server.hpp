// The listening side of the server: accepts control connections, creates one session per
// connection, enforces the total and per-address limits, and serves the loop (the "async"
// model, every session on the listening loop).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quaywire/channels/socket.hpp"
#include "quaywire/ioloop/acceptor.hpp"
#include "quaywire/ioloop/ioloop_base.hpp"

namespace quaywire {

class FTPHandler;
class HandlerFactory;

// Create with FTPServer::create(); the loop's socket_map owns the listener from then on, so the
// server lives until close_all() (or ServerScope) closes its loop.
//
// Threads: one thread serves (serve_forever). close_all() and the ip_map members may be called
// from any thread; everything else belongs to the serving thread.
class FTPServer : public Acceptor {
 public:
  // Class-wide settings, written before serving starts. 0 means no limit.
  static inline std::size_t max_cons = 512;
  static inline std::size_t max_cons_per_ip = 0;

  // `address` host "" is the wildcard; port 0 lets the system choose. `ioloop` nothing: the
  // process-wide IOLoop::instance(). Binding and listening failures throw std::system_error.
  static std::shared_ptr<FTPServer> create(const Address& address,
                                           std::shared_ptr<HandlerFactory> handler,
                                           std::shared_ptr<detail::IOLoopBase> ioloop = nullptr,
                                           int backlog = 100);
  // Adopts a ready (bound) socket: made non-blocking, not bound again, then listened on.
  static std::shared_ptr<FTPServer> create(Socket sock, std::shared_ptr<HandlerFactory> handler,
                                           std::shared_ptr<detail::IOLoopBase> ioloop = nullptr,
                                           int backlog = 100);

  ~FTPServer() override;

  // The interpreter class: every accepted connection becomes one session made by it.
  std::shared_ptr<HandlerFactory> handler;
  int backlog = 100;
  // Per-instance values of the limits; nothing means the class-wide setting.
  std::optional<std::size_t> instance_max_cons;
  std::optional<std::size_t> instance_max_cons_per_ip;

  std::size_t effective_max_cons() const { return instance_max_cons.value_or(max_cons); }
  std::size_t effective_max_cons_per_ip() const {
    return instance_max_cons_per_ip.value_or(max_cons_per_ip);
  }

  // The listening address: host and port as bound (the real port when 0 was asked for).
  Address address() const;
  // The loop the server listens on (also what `ioloop` points to), held for the server's life.
  const std::shared_ptr<detail::IOLoopBase>& loop() const { return loop_; }

  // The number of channels registered in the server's loop.
  virtual std::size_t _map_len();
  // Whether one more connection may be served now.
  virtual bool _accept_new_cons();
  // The start-up lines; sets up logging first when nothing is configured.
  virtual void _log_start(bool prefork = false);

  // Serves until the loop ends, with the model's default timeout (none here).
  void serve_forever();
  // `worker_processes` other than 1 throws: std::invalid_argument when not blocking, else
  // std::runtime_error (pre-forked workers are not supported yet).
  virtual void serve_forever(std::optional<double> timeout, bool blocking = true,
                             bool handle_exit = true, int worker_processes = 1);

  // Serving thread: runs the accepting steps; see accept_session().
  void handle_accepted(Socket sock, Address addr) override;
  // Serving thread, inside a catch block: logs the failure and closes the listener.
  void handle_error() override;
  // Any thread: closes the server's loop as a whole (from another thread, between two passes
  // of the serving thread, after which serve_forever returns).
  virtual void close_all();

  // Client addresses of the sessions past the first accept step, duplicates included.
  // Any thread; each call is atomic with respect to the others.
  void ip_map_append(const std::string& ip);
  // Removes one occurrence; false when there was none.
  bool ip_map_remove(const std::string& ip);
  std::size_t ip_map_count(const std::string& ip) const;
  // A copy.
  std::vector<std::string> ip_map() const;

 protected:
  FTPServer(std::shared_ptr<HandlerFactory> handler, std::shared_ptr<detail::IOLoopBase> ioloop,
            int backlog);

  // The accepting steps: creates the session, records its address, applies the limits and
  // greets it. Returns the session when it was started, else nothing.
  std::shared_ptr<FTPHandler> accept_session(Socket sock, const Address& addr);

  // "async", "multi-thread" or "multi-process".
  virtual std::string concurrency_model() const { return "async"; }
  // What serve_forever() uses without arguments.
  virtual std::optional<double> default_serve_timeout() const { return std::nullopt; }
  // Construction steps that need shared_from_this(), run once listening.
  virtual void after_listen() {}

  // Shared construction of every server class: binds or adopts, listens, after_listen().
  template <class S, class AddressOrSocket>
  static std::shared_ptr<S> make(AddressOrSocket&& address_or_socket,
                                 std::shared_ptr<HandlerFactory> handler,
                                 std::shared_ptr<detail::IOLoopBase> ioloop, int backlog) {
    std::shared_ptr<S> self(new S(std::move(handler), std::move(ioloop), backlog));
    self->start_listening(std::forward<AddressOrSocket>(address_or_socket));
    return self;
  }

  // Runs the listening loop through the server's own reference (closing a loop may drop the
  // class's instance), marking the calling thread as the serving one meanwhile.
  std::optional<double> run_loop(std::optional<double> timeout, bool blocking);
  // True on the thread inside serve_forever(), or on any thread while nobody serves.
  bool on_serving_thread() const;

 private:
  void start_listening(const Address& address);
  void start_listening(Socket sock);
  void finish_listening();

  std::shared_ptr<detail::IOLoopBase> loop_;
  Address address_;
  std::atomic<std::thread::id> serving_thread_{};
  mutable std::mutex ip_map_mutex_;
  std::vector<std::string> ip_map_;  // guarded by ip_map_mutex_
};

// Scoped use of a server: close_all() when the scope ends.
template <class S = FTPServer>
class ServerScope {
 public:
  explicit ServerScope(std::shared_ptr<S> server) : server_(std::move(server)) {}
  ServerScope(const ServerScope&) = delete;
  ServerScope& operator=(const ServerScope&) = delete;
  ~ServerScope() {
    if (server_) server_->close_all();
  }
  S* operator->() const { return server_.get(); }
  S& operator*() const { return *server_; }
  const std::shared_ptr<S>& get() const { return server_; }

 private:
  std::shared_ptr<S> server_;
};

}  // namespace quaywire
