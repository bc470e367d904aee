// The chat channel bound to an I/O loop: registration instead of a map, the watched mask kept
// in step with the output queue, timers that die with the channel, and the loop's error sets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quaywire/channels/async_chat.hpp"
#include "quaywire/ioloop/scheduler.hpp"

namespace quaywire {
namespace detail {
class IOLoopBase;
}

// Base of every connection class: the control session, data channels, the TLS layer.
//
// Accepted socket:     auto ch = MyChat::create(std::move(sock), loop.get());
// Move to another loop (from the thread that runs the old one, before the new one runs):
//                      ch->switch_ioloop(other.get());
// Timer on the channel's loop, holding only a weak reference:
//                      ch->call_later(30, bind_weak(ch, &MyChat::on_idle));
class AsyncChat : public async_chat {
 public:
  using Callback = detail::CallLater::Callback;

  // `ioloop` nothing means IOLoop::instance(). With a socket the channel is registered for READ.
  static std::shared_ptr<AsyncChat> create(Socket sock = {}, detail::IOLoopBase* ioloop = nullptr);

  // Registers `_fileno` with the loop for its READ (the map argument is not used).
  void add_channel(channel_map* map = nullptr) override;
  // Registers `_fileno` for `events` and sets both masks; no descriptor throws
  // std::invalid_argument.
  virtual void add_channel(channel_map* map, unsigned events);
  // Unregisters from the loop; `_fileno` is kept, so add_channel() can register it again.
  void del_channel(channel_map* map = nullptr) override;
  // Changes the loop's mask when `events` differs from the mask last applied; registers again
  // when the loop no longer holds the descriptor; nothing after close().
  virtual void modify_ioloop_events(unsigned events, bool logdebug = false);
  // Loop thread only. A timer on the channel's loop, cancelled by close(); without `errback`
  // failures go to handle_error(). The timer holds `target` (see bind_weak()).
  virtual std::shared_ptr<detail::CallLater> call_later(double seconds, Callback target,
                                                        Callback errback = {});
  void connect(const Address& addr) override;
  // Creates the socket for each lookup result until one binds (to `source_address` when given;
  // a "::ffff:" prefix of its host is dropped) and starts connecting to `addr`. Returns the
  // family. Failures leave the channel without socket and throw std::system_error.
  virtual int connect_af_unspecified(const Address& addr,
                                     std::optional<Address> source_address = std::nullopt);
  // Would-block gives 0; a lost peer handle_close() and 0; others throw std::system_error.
  std::size_t send(std::string_view data) override;
  // End of stream or a lost peer: handle_close() and empty; would-block throws RetryError.
  // A copy of recv_view().
  std::string recv(std::size_t buffer_size) override;
  // recv() without the copy: the bytes stay in a per-thread area, valid until the next
  // receive of this thread. Override this one to change how a channel receives.
  virtual std::string_view recv_view(std::size_t buffer_size);
  // The framing; RetryError is swallowed.
  void handle_read() override;
  // One send step, then asks for WRITE exactly while output is queued (modify() only when
  // that wish changes).
  void initiate_send() override;
  // An empty queue closes at once; else sets _closing and queues the end marker.
  void close_when_done() override;
  // Idempotent: unregisters, closes the socket, cancels the channel's timers.
  void close() override;

  // Hand-over to another loop: cancels the timers made through call_later() (a timer belongs
  // to one loop; schedule again on the new one), unregisters from the old loop and registers
  // in `to` with the current mask. Call from the old loop's thread before `to` runs.
  virtual void switch_ioloop(detail::IOLoopBase* to);

  // Does not own the loop; a loop closes its channels before it goes away.
  detail::IOLoopBase* ioloop = nullptr;
  // The mask last asked for by initiate_send(), and the mask last applied.
  unsigned _wanted_io_events = 0;
  unsigned _current_io_events = 0;
  bool _closed = false;
  // close_when_done() queued the end marker behind pending output.
  bool _closing = false;
  // Timers of call_later(), cancelled when the channel closes.
  std::vector<std::shared_ptr<detail::CallLater>> _tasks;

 protected:
  explicit AsyncChat(detail::IOLoopBase* ioloop = nullptr);
};

}  // namespace quaywire
