// Handlers and the one-write-per-record output to streams and sinks.
#include "quaywire/log/log_handler.hpp"

#include <unistd.h>

#include <cerrno>

namespace quaywire {
namespace detail {

// The stdio lock is held throughout, so other stdio output to this stream cannot interleave with
// the record; bytes already buffered are flushed first so they land before the raw write.
void write_stream(std::FILE* stream, std::string_view text) {
  ::flockfile(stream);
  std::fflush(stream);
  const int fd = ::fileno(stream);
  if (fd < 0) {
    // A stream without a descriptor (fopencookie, open_memstream): through stdio, whole.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  } else {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      // The signal handlers are installed without SA_RESTART, so a write interrupted by a signal
      // is retried here.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nowhere to report a failing standard error; drop the rest
      // A partial write continues from where the previous one stopped.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::funlockfile(stream);
}

void write_stderr(std::string_view text) {
  // The sink is fetched anew on each call, so a set_stderr_sink call takes effect here at once.
  if (const auto sink = stderr_sink()) {
    sink(text);
  } else {
    write_stream(stderr, text);
  }
}

}  // namespace detail

Handler::Handler() : formatter_(std::make_shared<Formatter>()) {}

Handler::~Handler() = default;

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(mutex_);
  // A null formatter restores the plain Formatter instead of leaving the handler without one.
  formatter_ = formatter ? std::move(formatter) : std::make_shared<Formatter>();
}

std::shared_ptr<const Formatter> Handler::formatter() const {
  std::lock_guard lock(mutex_);
  return formatter_;
}

void Handler::handle(Record& record) {
  try {
    // Formatting and emitting share one lock, so each handler writes one record at a time and its
    // formatter cannot be swapped mid-record.
    std::lock_guard lock(mutex_);
    std::string text = formatter_->format(record);
    text += '\n';
    emit(text);
  } catch (const std::exception& e) {
    // Reporting can fail as well; that failure is swallowed too, so handle never throws.
    try {
      detail::write_stderr(std::string("--- Logging error ---\n") + e.what() + "\nRecord: " +
                           record.repr() + "\n");
    } catch (...) {
    }
  } catch (...) {
  }
}

StreamHandler::StreamHandler() : sink_(detail::stderr_sink()) {
  if (!sink_) stream_ = stderr;
}

StreamHandler::StreamHandler(std::FILE* stream) : stream_(stream) {}

StreamHandler::StreamHandler(Sink sink) : sink_(std::move(sink)) {}

void StreamHandler::emit(std::string_view text) {
  // A handler built with a null stream and no sink drops every record.
  if (sink_) {
    sink_(text);
  } else if (stream_) {
    detail::write_stream(stream_, text);
  }
}

}  // namespace quaywire
