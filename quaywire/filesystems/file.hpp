// Open files as the interpreter and the transfer channel use them: `File` is the interface,
// `FdFile` a file on a descriptor (what `open` returns), `FileWrapper` the `mkstemp` result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace quaywire {

// Reads and writes go straight to the descriptor (no user-space buffer), so `fileno()` can be
// handed to sendfile at any point, with `seek`/`tell` keeping the position in step.
class File {
 public:
  virtual ~File() = default;
  virtual int fileno() const = 0;  // -1 once closed
  virtual const std::string& name() const = 0;
  virtual const std::string& mode() const = 0;
  virtual bool closed() const = 0;
  // Up to `n` bytes; fewer only at the end of the file, "" at the end.
  virtual std::string read(std::size_t n) = 0;
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // Writes all of `data` or throws (ENOSPC, EBADF for a file opened for reading, ...).
  virtual void write(std::string_view data) = 0;
  virtual std::int64_t seek(std::int64_t offset, int whence = SEEK_SET) = 0;
  virtual std::int64_t tell() = 0;
  // Idempotent; throws when the host reports a failure (the data may not have been stored).
  virtual void close() = 0;
};

// Open flags for a mode text: "r", "w", "a", "x", each optionally with "+" and "b" or "t"
// ("rb", "wb", "ab", "r+b", ...). Text mode is the same as binary here. Others throw
// std::invalid_argument.
int open_flags_for_mode(std::string_view mode);

// Owns its descriptor and closes it exactly once (in `close` or the destructor).
class FdFile final : public File {
 public:
  FdFile(int fd, std::string name, std::string mode);
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  int fileno() const override { return fd_; }
  const std::string& name() const override { return name_; }
  const std::string& mode() const override { return mode_; }
  bool closed() const override { return fd_ < 0; }
  std::string read(std::size_t n) override;
  std::size_t read(char* buf, std::size_t n) override;
  void write(std::string_view data) override;
  std::int64_t seek(std::int64_t offset, int whence = SEEK_SET) override;
  std::int64_t tell() override;
  void close() override;

 private:
  int fd_;
  std::string name_;
  std::string mode_;
};

// The file `mkstemp` created, with its absolute real path as `name()`; every other request goes
// to `file`.
class FileWrapper final : public File {
 public:
  FileWrapper(std::unique_ptr<File> file, std::string name);

  std::unique_ptr<File> file;

  int fileno() const override { return file->fileno(); }
  const std::string& name() const override { return name_; }
  const std::string& mode() const override { return file->mode(); }
  bool closed() const override { return file->closed(); }
  std::string read(std::size_t n) override { return file->read(n); }
  std::size_t read(char* buf, std::size_t n) override { return file->read(buf, n); }
  void write(std::string_view data) override { file->write(data); }
  std::int64_t seek(std::int64_t offset, int whence = SEEK_SET) override {
    return file->seek(offset, whence);
  }
  std::int64_t tell() override { return file->tell(); }
  void close() override { file->close(); }

 private:
  std::string name_;
};

}  // namespace quaywire
