// The queue between every writer of text (any thread) and the log pane.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace brimlet {

// First in, first out, unbounded. Any thread.
class LogQueue {
 public:
  void put(std::string_view piece);
  // Takes pieces until the queue is empty (pieces added meanwhile too) and joins them in order.
  std::string takeAll();
  bool empty() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> pieces_;  // guarded by mutex_
};

}  // namespace brimlet
