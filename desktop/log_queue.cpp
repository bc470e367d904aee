// The log queue: pieces in, one joined text out.
#include "desktop/log_queue.hpp"

namespace brimlet {

// The piece is copied into the queue, so the caller's buffer may go right after.
void LogQueue::put(std::string_view piece) {
  std::lock_guard lock(mutex_);
  pieces_.emplace_back(piece);
}

std::string LogQueue::takeAll() {
  std::string text;
  for (;;) {
    // The lock is taken per piece, so writers can put while the text grows.
    std::lock_guard lock(mutex_);
    if (pieces_.empty()) return text;
    text += pieces_.front();
    pieces_.pop_front();
  }
}

bool LogQueue::empty() const {
  std::lock_guard lock(mutex_);
  return pieces_.empty();
}

std::size_t LogQueue::size() const {
  std::lock_guard lock(mutex_);
  return pieces_.size();
}

}  // namespace brimlet
