// The log pump's thread.
#include "desktop/log_pump.hpp"

namespace brimlet {

// Only a reference to the queue is kept, so the queue must outlive the pump.
LogPump::LogPump(LogQueue& logMsg, Deliver deliver, std::chrono::milliseconds idleWait)
    : logMsg_(logMsg), deliver_(std::move(deliver)), idleWait_(idleWait) {}

// Joins the thread, so a running pump never outlives the window it delivers to.
LogPump::~LogPump() { stop(); }

void LogPump::start() {
  // A second start() while the thread exists does nothing.
  if (thread_.joinable()) return;
  // Set before the thread starts, so start() after stop() runs again.
  logThreadrunning = true;
  thread_ = std::thread([this] { logThreadFun(); });
}

void LogPump::stop() {
  logThreadrunning = false;
  if (thread_.joinable()) thread_.join();
}

void LogPump::logThreadFun() {
  int batches = 0;
  while (logThreadrunning) {
    // An empty queue sleeps idleWait_ (100 ms by default) instead of delivering empty batches.
    if (logMsg_.empty()) {
      std::this_thread::sleep_for(idleWait_);
      continue;
    }
    bool clearFirst = false;
    // Counts delivered batches: the 101st, 202nd, … carry clearFirst.
    if (++batches > kBatchLimit) {
      batches = 0;
      clearFirst = true;
    }
    deliver_(logMsg_.takeAll(), clearFirst);
  }
}

}  // namespace brimlet
