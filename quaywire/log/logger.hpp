// Named loggers, records and handlers beneath the "quaywire" logger.
#pragma once

#include "quaywire/log/log.hpp"

namespace quaywire {

// A named logger. Records pass to its own handlers and then to the root logger's.
// Any thread: a record is formatted and written whole under the handler's lock.
class Logger {
 public:
  // Returns the logger of that name, creating it on first use; "" is the root logger.
  static Logger& get(const std::string& name);

  void set_level(LogLevel level);
  LogLevel level() const;
  bool is_enabled_for(LogLevel level) const;

  // A ready-made message.
  void log(LogLevel level, std::string_view msg);
  void debug(std::string_view msg) { log(LogLevel::DEBUG, msg); }
  void info(std::string_view msg) { log(LogLevel::INFO, msg); }
  void warning(std::string_view msg) { log(LogLevel::WARNING, msg); }
  void error(std::string_view msg) { log(LogLevel::ERROR, msg); }
  void critical(std::string_view msg) { log(LogLevel::CRITICAL, msg); }
  // Error level with the trace of the exception being handled; call from inside a catch block.
  void exception(std::string_view msg);
};

}  // namespace quaywire
