// The producer contract of the chat channel's output queue, and the in-memory producer.
#pragma once

#include <cstddef>
#include <string>

namespace quaywire {

// Hands out the bytes to send one chunk at a time; asked only when the queue needs data.
class producer {
 public:
  virtual ~producer() = default;
  // The next chunk; an empty chunk once exhausted (and on every later call).
  virtual std::string more() = 0;
};

// Serves a byte string in pieces of `buffer_size` bytes.
class simple_producer : public producer {
 public:
  explicit simple_producer(std::string data, std::size_t buffer_size = 512);
  std::string more() override;

  std::string data;
  std::size_t buffer_size;
};

}  // namespace quaywire
