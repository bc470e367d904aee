// The pipe behind descriptors 1 and 2 and its reader thread.
#include "desktop/std_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace brimlet {
namespace {

int duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
  return copy;
}

// The length of `bytes` without a UTF-8 sequence cut off at its end, so that a character split
// between two reads reaches the pane whole.
std::size_t completeUtf8Length(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? size - back : size;
  }
  return size;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

myStdout::myStdout(LogQueue& queue, bool tee) : queue_(queue) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(stopFd_, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  readFd_ = out[0];
  std::fflush(stdout);
  std::fflush(stderr);
  savedOut_ = duplicate(1);
  savedErr_ = duplicate(2);
  if (tee) teeFd_ = duplicate(2);
  ::dup2(out[1], 1);
  ::dup2(out[1], 2);
  ::close(out[1]);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  reader_ = std::thread([this] { readLoop(); });
}

myStdout::~myStdout() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut_, 1);
  ::dup2(savedErr_, 2);
  closeFd(savedOut_);
  closeFd(savedErr_);
  // A child process (a browser) may still hold the pipe, so no end-of-file is awaited.
  writeFd(stopFd_[1], "x");
  reader_.join();
  closeFd(readFd_);
  closeFd(stopFd_[0]);
  closeFd(stopFd_[1]);
  closeFd(teeFd_);
}

void myStdout::readLoop() {
  char buffer[65536];
  std::string pending;  // the start of a character whose rest is still in the pipe
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopFd_[0], POLLIN, 0}};
    // Once stopping, only what is already in the pipe is read.
    const int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      const std::size_t whole = completeUtf8Length(pending);
      if (whole > 0) {
        const std::string_view text(pending.data(), whole);
        queue_.put(text);
        if (teeFd_ >= 0) writeFd(teeFd_, text);
        pending.erase(0, whole);
      }
      continue;
    }
    if (stopping || ready == 0) break;
    if (fds[1].revents) stopping = true;
  }
  if (!pending.empty()) queue_.put(pending);
}

}  // namespace brimlet
