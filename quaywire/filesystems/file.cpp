// Descriptor-backed files for transfers: EINTR is retried, everything else is a system_error.
#include "quaywire/filesystems/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace quaywire {

namespace {

// Reads errno at the moment of the throw, so it must be called directly after the failing call.
[[noreturn]] void throw_file_error(const char* op, const std::string& name) {
  throw std::system_error(errno, std::generic_category(), std::string(op) + " " + name);
}

}  // namespace

int open_flags_for_mode(std::string_view mode) {
  int kind = 0, plus = 0, bt = 0;
  char base = 0;
  // Counts the mode letters: kind for r/w/a/x, plus for '+', and bt for 'b' or 't'. An unknown
  // letter forces kind to 2 so the check below rejects it.
  for (char c : mode) {
    if (c == 'r' || c == 'w' || c == 'a' || c == 'x') {
      ++kind;
      base = c;
    } else if (c == '+') {
      ++plus;
    } else if (c == 'b' || c == 't') {
      ++bt;
    } else {
      kind = 2;  // unknown letter
    }
  }
  // Exactly one base letter is required: "r+b" passes, while "rw" (two) and "+b" (none) throw.
  if (kind != 1 || plus > 1 || bt > 1 || mode.find("bt") != std::string_view::npos ||
      mode.find("tb") != std::string_view::npos)
    throw std::invalid_argument("invalid mode: '" + std::string(mode) + "'");
  int flags = O_CLOEXEC;
  if (base == 'r') flags |= 0;
  if (base == 'w') flags |= O_CREAT | O_TRUNC;
  if (base == 'a') flags |= O_CREAT | O_APPEND;
  if (base == 'x') flags |= O_CREAT | O_EXCL;
  // For example, "ab" gives O_CLOEXEC|O_CREAT|O_APPEND|O_WRONLY, and "r+b" gives O_CLOEXEC|O_RDWR.
  if (plus)
    flags |= O_RDWR;
  else
    flags |= base == 'r' ? O_RDONLY : O_WRONLY;
  return flags;
}

FdFile::FdFile(int fd, std::string name, std::string mode)
    : fd_(fd), name_(std::move(name)), mode_(std::move(mode)) {}

FdFile::~FdFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FdFile::read(char* buf, std::size_t n) {
  std::size_t got = 0;
  // Loops over short reads, so a count below n means the end of the file was reached.
  while (got < n) {
    ssize_t r = ::read(fd_, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_file_error("read", name_);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::string FdFile::read(std::size_t n) {
  std::string out(n, '\0');
  // Shrinks to the bytes actually read, giving "" at the end of the file.
  out.resize(read(out.data(), n));
  return out;
}

void FdFile::write(std::string_view data) {
  // write may store only part of the data; the remainder is written again until nothing is left.
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_file_error("write", name_);
    }
    data.remove_prefix(static_cast<std::size_t>(r));
  }
}

std::int64_t FdFile::seek(std::int64_t offset, int whence) {
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) throw_file_error("seek", name_);
  return r;
}

std::int64_t FdFile::tell() { return seek(0, SEEK_CUR); }

void FdFile::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // fd_ is cleared first, so a second close, even after an exception here, returns at once. An
  // EINTR result is treated as closed.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) throw_file_error("close", name_);
}

FileWrapper::FileWrapper(std::unique_ptr<File> file, std::string name)
    : file(std::move(file)), name_(std::move(name)) {}

}  // namespace quaywire
