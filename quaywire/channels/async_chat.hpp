// The framed, queued channel: input cut at a terminator (bytes or a count), output queued as
// chunks, producers and an end marker that closes the channel once everything before it is sent.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quaywire/channels/dispatcher.hpp"
#include "quaywire/channels/simple_producer.hpp"

namespace quaywire {

class async_chat : public dispatcher {
 public:
  // No framing (the default, also what "" and 0 mean), a byte string, or a byte count.
  using terminator_type = std::variant<std::monostate, std::string, std::int64_t>;
  // Queued after the last entry by close_when_done(); reaching it closes the channel.
  struct end_marker {};
  using fifo_entry = std::variant<std::string, std::shared_ptr<producer>, end_marker>;

  static std::shared_ptr<async_chat> create(Socket sock = {}, channel_map* map = nullptr);

  // Hooks for the subclass; the base versions throw std::logic_error("must be implemented in
  // subclass"). `data` is valid only during the call.
  virtual void collect_incoming_data(std::string_view data);
  virtual void found_terminator();
  // A default accumulation a subclass may route its hooks to: append to `incoming`, and take
  // the concatenation out of it.
  virtual void _collect_incoming_data(std::string_view data);
  virtual std::string _get_data();

  // A negative count throws std::invalid_argument("the number of received bytes must be
  // positive"). Takes effect for the rest of the bytes already received.
  virtual void set_terminator(terminator_type term);
  virtual const terminator_type& get_terminator() const;

  // The framing; operating-system errors of the receive go to handle_error().
  void handle_read() override;
  void handle_write() override;
  void handle_close() override;

  // Queues `data` in chunks of ac_out_buffer_size bytes, then initiate_send().
  virtual void push(std::string_view data);
  // The queue owns the producer until it is exhausted.
  virtual void push_with_producer(std::shared_ptr<producer> p);
  bool readable() override;
  // True while output is queued or the channel is not connected.
  bool writable() override;
  // Queues the end marker; sends nothing by itself.
  virtual void close_when_done();
  // At most one send, or the close at the end marker.
  virtual void initiate_send();
  // Empties ac_in_buffer, incoming and the output queue.
  virtual void discard_buffers();

  // The most bytes asked of one receive and handed to one send; a subclass may shrink them.
  std::size_t ac_in_buffer_size = 65536;
  std::size_t ac_out_buffer_size = 65536;
  // Received bytes not yet framed (between reads).
  std::string ac_in_buffer;
  std::vector<std::string> incoming;
  std::deque<fifo_entry> producer_fifo;

 protected:
  explicit async_chat(channel_map* map = nullptr);

  terminator_type terminator;

 private:
  // Bumped by discard_buffers(), so the framing loop notices a hook that dropped the input.
  std::uint64_t in_generation_ = 0;
};

}  // namespace quaywire
