// Named loggers, records and handlers beneath the "quaywire" logger.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quaywire/log/log.hpp"
#include "quaywire/log/log_formatter.hpp"
#include "quaywire/log/log_handler.hpp"
#include "quaywire/log/log_record.hpp"

namespace quaywire {

// A named logger. Records pass to its own handlers and then to the root logger's.
// Any thread: a record is formatted and written whole under the handler's lock.
class Logger {
 public:
  // Returns the logger of that name, creating it on first use; "" is the root logger.
  static Logger& get(const std::string& name);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  // The logger records pass to next: "a.b" passes to "a", "a" to the root, the root to none.
  Logger* parent() const { return parent_; }

  // NOTSET means the parent's level; the root's starts at WARNING.
  void set_level(LogLevel level);
  LogLevel level() const;
  LogLevel effective_level() const;
  bool is_enabled_for(LogLevel level) const;

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  std::vector<std::shared_ptr<Handler>> handlers() const;
  bool has_own_handlers() const;
  // Whether records also pass to the parent's handlers (on by default).
  void set_propagate(bool propagate) { propagate_.store(propagate); }
  bool propagate() const { return propagate_.load(); }

  // A ready-made message.
  void log(LogLevel level, std::string_view msg);
  // A printf-style template with its arguments, applied when a handler formats the record; one
  // that does not fit is written as a "Bad message" line.
  template <class A0, class... A>
  void log(LogLevel level, std::string_view tmpl, A0&& a0, A&&... args) {
    if (!is_enabled_for(level)) return;
    emit(level, tmpl, {LogArg(std::forward<A0>(a0)), LogArg(std::forward<A>(args))...}, nullptr);
  }

  void debug(std::string_view msg) { log(LogLevel::DEBUG, msg); }
  void info(std::string_view msg) { log(LogLevel::INFO, msg); }
  void warning(std::string_view msg) { log(LogLevel::WARNING, msg); }
  void error(std::string_view msg) { log(LogLevel::ERROR, msg); }
  void critical(std::string_view msg) { log(LogLevel::CRITICAL, msg); }
  template <class A0, class... A>
  void debug(std::string_view tmpl, A0&& a0, A&&... args) {
    log(LogLevel::DEBUG, tmpl, std::forward<A0>(a0), std::forward<A>(args)...);
  }
  template <class A0, class... A>
  void info(std::string_view tmpl, A0&& a0, A&&... args) {
    log(LogLevel::INFO, tmpl, std::forward<A0>(a0), std::forward<A>(args)...);
  }
  template <class A0, class... A>
  void warning(std::string_view tmpl, A0&& a0, A&&... args) {
    log(LogLevel::WARNING, tmpl, std::forward<A0>(a0), std::forward<A>(args)...);
  }
  template <class A0, class... A>
  void error(std::string_view tmpl, A0&& a0, A&&... args) {
    log(LogLevel::ERROR, tmpl, std::forward<A0>(a0), std::forward<A>(args)...);
  }
  template <class A0, class... A>
  void critical(std::string_view tmpl, A0&& a0, A&&... args) {
    log(LogLevel::CRITICAL, tmpl, std::forward<A0>(a0), std::forward<A>(args)...);
  }

  // Error level with the trace of the exception being handled; call from inside a catch block.
  void exception(std::string_view msg);
  template <class A0, class... A>
  void exception(std::string_view tmpl, A0&& a0, A&&... args) {
    if (!is_enabled_for(LogLevel::ERROR)) return;
    emit(LogLevel::ERROR, tmpl, {LogArg(std::forward<A0>(a0)), LogArg(std::forward<A>(args))...},
         std::current_exception());
  }
  // Any level, with the trace of `error` (none when null).
  void log_error(LogLevel level, std::string_view msg, std::exception_ptr error);

  // Passes a finished record to the handlers of this logger and its ancestors.
  void handle(Record& record);

 private:
  Logger(std::string name, Logger* parent);
  void emit(LogLevel level, std::string_view tmpl, std::vector<LogArg> args,
            std::exception_ptr error);

  const std::string name_;
  Logger* const parent_;
  std::atomic<int> level_;
  std::atomic<bool> propagate_{true};
  mutable std::mutex handlers_mutex_;
  std::vector<std::shared_ptr<Handler>> handlers_;  // guarded by handlers_mutex_
};

}  // namespace quaywire
