// Framing of the input stream and the output queue of the chat channel.
#include "quaywire/channels/async_chat.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "quaywire/channels/find_prefix_at_end.hpp"

namespace quaywire {
namespace {

// True only for the generic-category EAGAIN or EWOULDBLOCK that throw_errno() produces, so a
// receive that finds nothing waiting is ignored and is not treated as a failure.
bool would_block(const std::system_error& e) {
  const int v = e.code().value();
  return e.code().category() == std::generic_category() && (v == EAGAIN || v == EWOULDBLOCK);
}

}  // namespace

async_chat::async_chat(channel_map* map) : dispatcher(map) {}

// The object must be owned by a shared_ptr before attach_socket() runs, because registration calls
// shared_from_this().
std::shared_ptr<async_chat> async_chat::create(Socket sock, channel_map* map) {
  std::shared_ptr<async_chat> self(new async_chat(map));
  if (sock) self->attach_socket(std::move(sock));
  return self;
}

void async_chat::collect_incoming_data(std::string_view) {
  throw std::logic_error("must be implemented in subclass");
}

void async_chat::found_terminator() { throw std::logic_error("must be implemented in subclass"); }

// Copies each piece into an owned string, because `data` is valid only during the hook call.
void async_chat::_collect_incoming_data(std::string_view data) { incoming.emplace_back(data); }

// Joins the pieces in arrival order and empties the list; for example, pieces "ab" and "c" give
// "abc", and a second call then gives "".
std::string async_chat::_get_data() {
  std::string out;
  for (const auto& chunk : incoming) out += chunk;
  incoming.clear();
  return out;
}

// Only a count is range-checked; a count of 0 or an empty byte string is accepted and means no
// framing.
void async_chat::set_terminator(terminator_type term) {
  if (const auto* n = std::get_if<std::int64_t>(&term); n && *n < 0)
    throw std::invalid_argument("the number of received bytes must be positive");
  terminator = std::move(term);
}

const async_chat::terminator_type& async_chat::get_terminator() const { return terminator; }

void async_chat::handle_read() {
  std::string data;
  try {
    // An end of stream comes back as an empty string after handle_close(); it appends nothing, and
    // any bytes left over from earlier reads are still framed below.
    data = recv(ac_in_buffer_size);
  } catch (const std::system_error& e) {
    if (!would_block(e)) handle_error();
    return;
  }
  // When nothing is left over, the new bytes are moved in rather than copied.
  if (ac_in_buffer.empty()) {
    ac_in_buffer = std::move(data);
  } else {
    ac_in_buffer += data;
  }

  // Consumed bytes are cut off once at the end (also when a hook throws), not line by line.
  const std::uint64_t generation = in_generation_;
  // Offset of the first byte not yet handed to a hook; every branch below advances it.
  std::size_t pos = 0;
  // The guard erases the consumed prefix on every exit, including a throwing hook or the early
  // return. It skips the erase when discard_buffers() ran, because the buffer was already cleared
  // and `pos` refers to the old bytes.
  struct Trim {
    async_chat& self;
    const std::uint64_t& generation;
    std::size_t& pos;
    ~Trim() {
      if (self.in_generation_ == generation) self.ac_in_buffer.erase(0, pos);
    }
  } trim{*this, generation, pos};

  while (pos < ac_in_buffer.size()) {
    // Rebuilt on each pass, so it always starts at `pos`.
    std::string_view buf(ac_in_buffer);
    buf.remove_prefix(pos);
    const std::size_t lb = buf.size();
    // Re-read on each pass because found_terminator() may call set_terminator(); the new
    // terminator then applies to the bytes still in the buffer.
    const auto* count = std::get_if<std::int64_t>(&terminator);
    const auto* bytes = std::get_if<std::string>(&terminator);
    if ((!count && !bytes) || (count && *count == 0) || (bytes && bytes->empty())) {
      collect_incoming_data(buf);
      pos = ac_in_buffer.size();
    } else if (count) {
      const auto n = static_cast<std::uint64_t>(*count);
      // For example, with a count of 10 and 4 bytes available, all 4 bytes go to the hook and the
      // count becomes 6. The next read keeps counting from there.
      if (lb < n) {
        collect_incoming_data(buf);
        pos = ac_in_buffer.size();
        terminator = static_cast<std::int64_t>(n - lb);
      } else {
        // Exactly n bytes are handed over. The count is reset to 0 before found_terminator(), so
        // the rest goes unframed unless the hook sets a new terminator.
        collect_incoming_data(buf.substr(0, n));
        pos += n;
        terminator = std::int64_t{0};
        found_terminator();
      }
    } else {
      const std::size_t tlen = bytes->size();
      // The bytes before the terminator are delivered, skipping an empty piece. The terminator
      // itself is consumed and never delivered.
      const std::size_t index = buf.find(*bytes);
      if (index != std::string_view::npos) {
        if (index > 0) collect_incoming_data(buf.substr(0, index));
        pos += index + tlen;
        found_terminator();
      } else if (const std::size_t p = find_prefix_at_end(buf, *bytes); p > 0) {
        if (p != lb) collect_incoming_data(buf.substr(0, lb - p));
        pos += lb - p;
        break;
      } else {
        collect_incoming_data(buf);
        pos = ac_in_buffer.size();
      }
    }
    // A hook called discard_buffers(); the loop stops, and the guard leaves the emptied buffer
    // alone.
    if (in_generation_ != generation) return;
  }
}

void async_chat::handle_write() { initiate_send(); }

void async_chat::handle_close() { close(); }

// For example, with chunks of 65536 bytes, 150000 bytes are queued as 65536, 65536 and 18928. An
// empty `data` queues an empty chunk, which initiate_send() drops without sending.
void async_chat::push(std::string_view data) {
  const std::size_t obs = ac_out_buffer_size;
  if (data.size() > obs) {
    for (std::size_t i = 0; i < data.size(); i += obs) producer_fifo.emplace_back(std::string(data.substr(i, obs)));
  } else {
    producer_fifo.emplace_back(std::string(data));
  }
  initiate_send();
}

void async_chat::push_with_producer(std::shared_ptr<producer> p) {
  producer_fifo.emplace_back(std::move(p));
  initiate_send();
}

bool async_chat::readable() { return true; }

// Returns true while not connected, so a write event can reach handle_write_event() and finish a
// pending connect.
bool async_chat::writable() { return !producer_fifo.empty() || !connected; }

// Only reached after every entry queued before it has been sent.
void async_chat::close_when_done() { producer_fifo.emplace_back(end_marker{}); }

void async_chat::initiate_send() {
  // The loop repeats only after a producer entry; every other path returns after at most one send
  // or the close.
  while (!producer_fifo.empty() && connected) {
    fifo_entry& first = producer_fifo.front();
    if (std::holds_alternative<end_marker>(first)) {
      producer_fifo.pop_front();
      handle_close();
      return;
    }
    // A non-empty chunk from the producer is placed in front of it and sent on the next pass; the
    // producer stays queued. An exhausted producer is dropped.
    if (auto* p = std::get_if<std::shared_ptr<producer>>(&first)) {
      std::string data = (*p)->more();
      if (data.empty()) {
        producer_fifo.pop_front();
      } else {
        producer_fifo.emplace_front(std::move(data));
      }
      continue;
    }
    std::string& chunk = std::get<std::string>(first);
    // An empty chunk is dropped and nothing is sent on this call.
    if (chunk.empty()) {
      producer_fifo.pop_front();
      return;
    }
    const std::size_t obs = ac_out_buffer_size;
    const std::string_view data = std::string_view(chunk).substr(0, obs);
    // A discard_buffers() that runs during send() shows up as a changed generation.
    const std::uint64_t generation = in_generation_;
    std::size_t num_sent;
    try {
      num_sent = send(data);
    } catch (const std::system_error&) {
      handle_error();
      return;
    }
    // send() may have closed the channel and a handle_close() may have emptied the queue.
    if (num_sent == 0 || in_generation_ != generation || producer_fifo.empty()) return;
    fifo_entry& front = producer_fifo.front();
    std::string* same = std::get_if<std::string>(&front);
    // The front entry is no longer this chunk, so nothing is trimmed.
    if (!same) return;
    // Sent bytes are cut off the chunk; for example, with a limit of 4, chunk "abcdef" and 4 bytes
    // sent, "ef" remains. A chunk sent in full is popped.
    if (num_sent < data.size() || obs < same->size()) {
      same->erase(0, num_sent);
    } else {
      producer_fifo.pop_front();
    }
    return;
  }
}

void async_chat::discard_buffers() {
  ac_in_buffer.clear();
  incoming.clear();
  producer_fifo.clear();
  // Lets handle_read() and initiate_send() detect the discard after a hook or send() returns.
  ++in_generation_;
}

}  // namespace quaywire
