// Handlers: where formatted records go.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "quaywire/log/log_formatter.hpp"
#include "quaywire/log/log_record.hpp"

namespace quaywire {

// Formats a record and writes it whole. Any thread: one record at a time per handler.
class Handler {
 public:
  Handler();
  virtual ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void set_formatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> formatter() const;
  void set_level(LogLevel level) { level_.store(static_cast<int>(level)); }
  LogLevel level() const { return static_cast<LogLevel>(level_.load()); }

  // Never throws: a record that cannot be formatted or written is reported on the process's
  // standard error instead of failing the caller.
  void handle(Record& record);

 protected:
  // Writes one formatted record with its line end; called with mutex_ held.
  virtual void emit(std::string_view text) = 0;

 private:
  // Recursive, so a sink that itself logs through this handler cannot deadlock.
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<const Formatter> formatter_;  // guarded by mutex_
  std::atomic<int> level_{0};
};

// Writes each record and a line end to a stream fixed when the handler is made.
class StreamHandler : public Handler {
 public:
  using Sink = std::function<void(std::string_view)>;

  // The standard-error stream current now: the sink of set_stderr_sink, else the C stream stderr.
  StreamHandler();
  // Does not own the stream. The descriptor is read at each write, so a stream reopened with
  // freopen or a descriptor replaced with dup2 still receives the records.
  explicit StreamHandler(std::FILE* stream);
  // `sink` receives each record whole with its line end.
  explicit StreamHandler(Sink sink);

  std::FILE* stream() const { return stream_; }

 protected:
  void emit(std::string_view text) override;

 private:
  std::FILE* stream_ = nullptr;
  Sink sink_;
};

namespace detail {

// The sink set by set_stderr_sink, or an empty function.
StreamHandler::Sink stderr_sink();
// Writes `text` to the standard-error stream current now, with one write call where possible.
void write_stderr(std::string_view text);
// Writes `text` to `stream` in one write call where the stream has a descriptor.
void write_stream(std::FILE* stream, std::string_view text);

}  // namespace detail

}  // namespace quaywire
