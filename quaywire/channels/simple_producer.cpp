// The in-memory producer.
#include "quaywire/channels/simple_producer.hpp"

#include <utility>

namespace quaywire {

simple_producer::simple_producer(std::string data, std::size_t buffer_size)
    : data(std::move(data)), buffer_size(buffer_size) {}

// For example, 1200 bytes with a piece size of 512 yield 512, 512 and 176 bytes. After that, every
// call returns "", because std::exchange leaves `data` empty.
std::string simple_producer::more() {
  if (data.size() > buffer_size) {
    std::string result = data.substr(0, buffer_size);
    data.erase(0, buffer_size);
    return result;
  }
  return std::exchange(data, std::string());
}

}  // namespace quaywire
