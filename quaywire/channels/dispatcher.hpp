// The base channel: one non-blocking socket, its state flags, and the event hooks that a loop
// (or the stand-alone map of this layer) drives.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "quaywire/channels/socket.hpp"

namespace quaywire {

class dispatcher;

// Descriptor number to channel. The map owns its channels.
using channel_map = std::unordered_map<int, std::shared_ptr<dispatcher>>;

// A channel over one socket. Every hook is virtual; the layers above override many of them.
//
// Creation: constructors are protected and only set fields; `create()` constructs the object
// and then runs the steps that need shared_from_this() (attach_socket(): non-blocking mode,
// registration, peer address). A derived class writes its own create() the same way:
//
//   auto self = std::shared_ptr<MyChannel>(new MyChannel(args...));
//   if (sock) self->attach_socket(std::move(sock));
//   return self;
//
// A channel belongs to the thread that runs its loop; nothing here locks.
class dispatcher : public std::enable_shared_from_this<dispatcher> {
 public:
  // Kinds that log_info() suppresses. Written before serving starts, read-only afterwards.
  static inline std::set<std::string, std::less<>> ignore_log_types{"warning"};

  // Without `sock` the channel has no socket until create_socket() or set_socket().
  static std::shared_ptr<dispatcher> create(Socket sock = {}, channel_map* map = nullptr);

  dispatcher(const dispatcher&) = delete;
  dispatcher& operator=(const dispatcher&) = delete;
  virtual ~dispatcher();

  // Printed form: "<quaywire::Name [listening|connected] host:port at 0x...>".
  virtual std::string repr() const;

  // Stores the channel in `map` (or `_map`) under `_fileno`; the map then owns it.
  virtual void add_channel(channel_map* map = nullptr);
  // Removes that entry if present and forgets `_fileno`.
  virtual void del_channel(channel_map* map = nullptr);
  // A new non-blocking socket, adopted through set_socket().
  virtual void create_socket(int family = AF_INET, int type = SOCK_STREAM);
  virtual void set_socket(Socket sock, channel_map* map = nullptr);
  // SO_REUSEADDR on; failures are ignored.
  virtual void set_reuse_addr();

  virtual bool readable();
  virtual bool writable();
  virtual void listen(int num);
  virtual void bind(const Address& addr);
  // Starts a non-blocking connect; a connect that completes at once runs handle_connect_event().
  virtual void connect(const Address& address);
  // The new socket and the peer address, or nothing when the accept would block or was
  // aborted; other failures throw std::system_error.
  virtual std::optional<std::pair<Socket, Address>> accept();
  // Bytes sent; 0 when the send would block or the peer is gone (then after handle_close()).
  virtual std::size_t send(std::string_view data);
  // Bytes received; empty on end of stream or a lost peer (then after handle_close()).
  virtual std::string recv(std::size_t buffer_size);
  // Clears the flags, del_channel(), closes the socket. Idempotent.
  virtual void close();

  // "log: <message>" on standard error.
  virtual void log(std::string_view message);
  // "<type>: <message>" on standard output unless `type` is in ignore_log_types.
  virtual void log_info(std::string_view message, std::string_view type = "info");

  // Event hooks, called by the loop's guards (detail::read, detail::write).
  virtual void handle_read_event();
  virtual void handle_connect_event();
  virtual void handle_write_event();
  virtual void handle_expt_event();
  // Called from inside a catch block: reads the error being handled, logs it, handle_close().
  virtual void handle_error();
  virtual void handle_expt();
  virtual void handle_read();
  virtual void handle_write();
  virtual void handle_connect();
  virtual void handle_accept();
  virtual void handle_accepted(Socket sock, Address addr);
  virtual void handle_close();

  // The layer's own process-wide map, used when a channel is given no other. Single thread.
  static channel_map& socket_map();

  // The owned socket; empty when absent.
  Socket socket;
  // Its descriptor number, -1 when absent.
  int _fileno = -1;
  // Does not own the map.
  channel_map* _map = nullptr;
  bool connected = false;
  bool accepting = false;
  bool connecting = false;
  // Peer address, bound address or the address being connected to.
  std::optional<Address> addr;

 protected:
  explicit dispatcher(channel_map* map = nullptr);

  // The constructor steps with a socket: non-blocking, set_socket() (registers), `connected`
  // and `addr` from the peer address. Throws after del_channel() if that lookup fails other
  // than with ENOTCONN or EINVAL.
  void attach_socket(Socket sock);
};

}  // namespace quaywire
