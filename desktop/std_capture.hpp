// Standard output and standard error into the log queue, so that everything the program, the
// library's logger and any thread writes reaches the log pane.
#pragma once

#include <atomic>
#include <string_view>
#include <thread>

#include "desktop/log_queue.hpp"

namespace brimlet {

// Writes all of `text` to descriptor `fd` (retrying short writes): one write for texts up to
// the pipe's atomic size, so concurrent messages do not interleave.
void writeFd(int fd, std::string_view text);
inline void writeStdout(std::string_view text) { writeFd(1, text); }
inline void writeStderr(std::string_view text) { writeFd(2, text); }

// While it lives, descriptors 1 and 2 are one pipe whose reader thread puts every text read
// into the queue (and copies it to `teeFd`, a duplicate of the earlier standard error, when
// asked). The logger's stream handler writes to descriptor 2 at each record, so it follows.
// C stdio's standard output is made unbuffered. Destruction puts the old descriptors back and
// queues what was still in the pipe. Create and destroy on one thread; one at a time.
class myStdout {
 public:
  explicit myStdout(LogQueue& queue, bool tee = false);
  ~myStdout();
  myStdout(const myStdout&) = delete;
  myStdout& operator=(const myStdout&) = delete;

 private:
  void readLoop();

  LogQueue& queue_;
  int readFd_ = -1;
  int stopFd_[2] = {-1, -1};
  int savedOut_ = -1;
  int savedErr_ = -1;
  int teeFd_ = -1;
  std::thread reader_;
};

}  // namespace brimlet
