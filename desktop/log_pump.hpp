// The log pump: moves queued text into the log pane, one batch at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "desktop/log_queue.hpp"

namespace brimlet {

class LogPump {
 public:
  // Called on the pump's thread with one batch: the pane is emptied first when `clearFirst`.
  using Deliver = std::function<void(std::string text, bool clearFirst)>;
  // The pane holds at most this many batches plus one: it is emptied before batch 101, 202, ...
  static constexpr int kBatchLimit = 100;

  LogPump(LogQueue& logMsg, Deliver deliver,
          std::chrono::milliseconds idleWait = std::chrono::milliseconds(100));
  ~LogPump();
  LogPump(const LogPump&) = delete;
  LogPump& operator=(const LogPump&) = delete;

  void start();
  // Clears logThreadrunning and waits for the pump to end (after its current sleep or batch);
  // text still queued stays in the queue.
  void stop();

  std::atomic<bool> logThreadrunning{true};

 private:
  void logThreadFun();

  LogQueue& logMsg_;
  Deliver deliver_;
  std::chrono::milliseconds idleWait_;
  std::thread thread_;
};

}  // namespace brimlet
