// The "quaywire" logger, config_logging, debug and the process's idea of standard error.
#include "quaywire/log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "quaywire/log/log_switches.hpp"

namespace quaywire {
namespace {

// Allocated once and never deleted, so the mutex stays usable while other static objects are
// destroyed at exit.
std::mutex& sink_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Never deleted, for the same reason as the mutex: it must stay valid during exit.
StreamHandler::Sink& sink_slot() {  // guarded by sink_mutex()
  static auto* s = new StreamHandler::Sink;
  return *s;
}

}  // namespace

namespace detail {

// Returns a copy taken under the lock, so a caller can invoke the sink without holding
// sink_mutex() while another thread replaces the slot.
StreamHandler::Sink stderr_sink() {
  std::lock_guard lock(sink_mutex());
  return sink_slot();
}

// An installed sink receives plain text rather than a terminal, so colour is refused whenever one
// exists; otherwise stderr must be a terminal whose terminfo entry lists colours.
bool stderr_supports_colour() {
  if (stderr_sink()) return false;
  const int fd = ::fileno(stderr);
  return fd >= 0 && ::isatty(fd) && terminal_colours().supported;
}

}  // namespace detail

// Evaluated once during static initialisation, so a sink installed later does not change it;
// LogFormatter therefore rechecks stderr_supports_colour() when it is built.
const bool COLOURED = detail::stderr_supports_colour();

std::string level_name(LogLevel level) {
  switch (level) {
    case LogLevel::NOTSET: return "NOTSET";
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  // Reached for any value outside the named enumerators, e.g. LogLevel(25) gives "Level 25".
  return "Level " + std::to_string(static_cast<int>(level));
}

Logger& logger() {
  // The lookup runs only on the first call, and function-local static initialisation makes that
  // thread-safe.
  static Logger& l = Logger::get("quaywire");
  return l;
}

void debug(std::string_view s) {
  Logger& l = logger();
  // Checked before the string is built, so disabled debug output costs no allocation.
  if (!l.is_enabled_for(LogLevel::DEBUG)) return;
  l.debug(std::string("[debug] ").append(s));
}

void debug(std::string_view s, std::string_view inst) {
  Logger& l = logger();
  if (!l.is_enabled_for(LogLevel::DEBUG)) return;
  l.debug(std::string("[debug] ").append(s).append(" (").append(inst).append(")"));
}

bool is_logging_configured() {
  return logger().has_own_handlers() || Logger::get("").has_own_handlers();
}

void config_logging(LogLevel level, std::string prefix,
                    const std::vector<std::string>& other_loggers) {
  // The switches set below are read by Record::make, so records gather process and thread ids only
  // when this prefix prints them.
  const std::vector<std::string> names = detail::placeholder_names(prefix);
  const auto uses = [&](std::initializer_list<std::string_view> any) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return std::find(any.begin(), any.end(), n) != any.end();
    });
  };
  // Process names and source locations are never gathered here, so they need no switch.
  detail::log_processes.store(uses({"process"}));
  // Either placeholder name turns thread capture on.
  detail::log_threads.store(uses({"thread", "threadName"}));

  // One handler is shared by every listed logger, so all of them write through the same lock and
  // formatter.
  auto handler = std::make_shared<StreamHandler>();
  handler->set_formatter(std::make_shared<LogFormatter>(std::move(prefix)));
  logger().set_level(level);
  logger().add_handler(handler);
  for (const auto& name : other_loggers) {
    Logger& l = Logger::get(name);
    l.set_level(level);
    l.add_handler(handler);
  }
}

// Handlers built before this call keep the sink or stream they captured; only later
// StreamHandler() constructions and each write_stderr call see the new value.
void set_stderr_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

}  // namespace quaywire
