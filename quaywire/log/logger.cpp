// The registry of named loggers and the passing of records up to the root.
#include "quaywire/log/logger.hpp"

#include <algorithm>
#include <map>

namespace quaywire {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;  // guarded by mutex
};

// Never destroyed, so code running during static destruction can still log.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)),
      parent_(parent),
      level_(static_cast<int>(parent ? LogLevel::NOTSET : LogLevel::WARNING)) {}

Logger& Logger::get(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Ancestors first, so each logger is made knowing its parent.
  Logger* parent = nullptr;
  std::size_t start = 0;
  std::string path;
  while (true) {
    if (!r.loggers.contains(path)) {
      r.loggers.emplace(path, std::unique_ptr<Logger>(new Logger(path, parent)));
    }
    parent = r.loggers.find(path)->second.get();
    if (path == name) return *parent;
    const std::size_t dot = name.find('.', start);
    path = name.substr(0, dot);
    start = dot == std::string::npos ? name.size() : dot + 1;
  }
}

void Logger::set_level(LogLevel level) { level_.store(static_cast<int>(level)); }

LogLevel Logger::level() const { return static_cast<LogLevel>(level_.load()); }

LogLevel Logger::effective_level() const {
  for (const Logger* l = this; l; l = l->parent_) {
    if (const int v = l->level_.load(std::memory_order_relaxed)) return static_cast<LogLevel>(v);
  }
  return LogLevel::NOTSET;
}

bool Logger::is_enabled_for(LogLevel level) const {
  return static_cast<int>(level) >= static_cast<int>(effective_level());
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(handlers_mutex_);
  if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) {
    handlers_.push_back(std::move(handler));
  }
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(handlers_mutex_);
  std::erase(handlers_, handler);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(handlers_mutex_);
  return handlers_;
}

bool Logger::has_own_handlers() const {
  std::lock_guard lock(handlers_mutex_);
  return !handlers_.empty();
}

void Logger::log(LogLevel level, std::string_view msg) {
  if (!is_enabled_for(level)) return;
  emit(level, msg, {}, nullptr);
}

void Logger::exception(std::string_view msg) {
  if (!is_enabled_for(LogLevel::ERROR)) return;
  emit(LogLevel::ERROR, msg, {}, std::current_exception());
}

void Logger::log_error(LogLevel level, std::string_view msg, std::exception_ptr error) {
  if (!is_enabled_for(level)) return;
  emit(level, msg, {}, std::move(error));
}

void Logger::emit(LogLevel level, std::string_view tmpl, std::vector<LogArg> args,
                  std::exception_ptr error) {
  try {
    Record record = Record::make(name_, level, std::string(tmpl), std::move(args), std::move(error));
    handle(record);
  } catch (...) {
    // Logging never fails its caller (an allocation failure included).
  }
}

void Logger::handle(Record& record) {
  bool handled = false;
  for (Logger* l = this; l; l = l->propagate() ? l->parent_ : nullptr) {
    // A copy, so a handler may add or remove handlers while the record is written.
    for (const auto& h : l->handlers()) {
      handled = true;
      if (static_cast<int>(record.levelno) >= static_cast<int>(h->level())) h->handle(record);
    }
  }
  // With no handler anywhere, warnings and worse still reach standard error, bare.
  if (!handled && static_cast<int>(record.levelno) >= static_cast<int>(LogLevel::WARNING)) {
    Formatter plain;
    std::string text;
    try {
      text = plain.format(record);
    } catch (const std::exception&) {
      text = record.msg;
    }
    detail::write_stderr(text + '\n');
  }
}

}  // namespace quaywire
