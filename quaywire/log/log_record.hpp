// Log records and the printf-style templates their messages and prefixes are written in.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quaywire/log/log_defs.hpp"

namespace quaywire {

// A template and its arguments do not fit together.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One argument of a message template: a number, a truth value or a text. Other streamable values
// are kept as their printed text.
class LogArg {
 public:
  using Value = std::variant<bool, long long, unsigned long long, double, std::string>;

  LogArg(bool v) : value_(v) {}
  LogArg(char c) : value_(std::string(1, c)) {}
  LogArg(const char* s) : value_(std::string(s ? s : "(null)")) {}
  LogArg(std::string s) : value_(std::move(s)) {}
  LogArg(std::string_view s) : value_(std::string(s)) {}
  template <std::signed_integral T>
  LogArg(T v) : value_(static_cast<long long>(v)) {}
  template <std::unsigned_integral T>
  LogArg(T v) : value_(static_cast<unsigned long long>(v)) {}
  template <std::floating_point T>
  LogArg(T v) : value_(static_cast<double>(v)) {}
  template <class T>
    requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> &&
             !std::is_convertible_v<const T&, std::string_view> &&
             requires(std::ostream& os, const T& t) { os << t; })
  LogArg(const T& v) {
    std::ostringstream os;
    os << v;
    value_ = os.str();
  }

  const Value& value() const { return value_; }
  // The "%s" form.
  std::string str() const;
  // The "%r" form: texts as quoted literals, everything else as for "%s".
  std::string repr() const;

 private:
  Value value_;
};

// `tmpl` with each "%" conversion (flags, width, precision, conversion letter) filled from `args`
// in turn; "%%" is a percent sign. Throws FormatError when they do not fit.
std::string percent_format(std::string_view tmpl, std::span<const LogArg> args);

// The same with named placeholders "%(name)s"; `field` gives the value of a name or nothing.
std::string percent_format(std::string_view tmpl,
                           const std::function<std::optional<LogArg>(std::string_view)>& field);

// One log event.
struct Record {
  std::string name;                      // the logger's
  LogLevel levelno = LogLevel::NOTSET;
  std::string msg;                       // the template, or the ready-made text when no args
  std::vector<LogArg> args;
  std::chrono::system_clock::time_point created{};
  std::optional<long> process;           // gathered only while detail::log_processes is set
  std::optional<unsigned long> thread;   // gathered only while detail::log_threads is set
  std::exception_ptr exc_info;           // the error being handled, if any
  std::optional<std::string> exc_text;   // its trace, once a formatter made it

  // A record made now in this process and thread.
  static Record make(std::string name, LogLevel level, std::string msg,
                     std::vector<LogArg> args = {}, std::exception_ptr exc = nullptr);

  std::string levelname() const { return level_name(levelno); }
  // The template with its arguments; throws FormatError when they do not fit.
  std::string get_message() const;
  // The printed form of the fields, for the "Bad message" line.
  std::string repr() const;
};

}  // namespace quaywire
