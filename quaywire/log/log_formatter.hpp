// Formatters: the framework's plain one and the library's one-line LogFormatter.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quaywire/log/log_defs.hpp"
#include "quaywire/log/log_record.hpp"

namespace quaywire {

// Whether the standard-error stream supported colours when the library was loaded.
extern const bool COLOURED;

// The trace of an error: its demangled type and message ("std::runtime_error: boom"), causes of
// nested errors first.
std::string format_exception(const std::exception_ptr& error);

// The message, then the trace of the record's error on the next line. Immutable once attached.
class Formatter {
 public:
  virtual ~Formatter() = default;
  // Keeps the trace text on the record, so later handlers reuse it.
  virtual std::string format(Record& record) const;
};

// "<prefix> <message>" with continuation lines indented by four blanks; the prefix is coloured by
// level when the standard-error stream is a colour terminal.
class LogFormatter : public Formatter {
 public:
  explicit LogFormatter(std::string prefix = quaywire::PREFIX, bool allow_colours = true);

  std::string format(Record& record) const override;
  bool coloured() const { return _coloured; }

  // The prefix template; set before the formatter is attached to a handler.
  std::string PREFIX;

 private:
  bool _coloured = false;
  std::map<LogLevel, std::string> _colors;
  std::string _normal;
};

namespace detail {

// The names of the "%(name)..." placeholders of a prefix template, in order of appearance.
std::vector<std::string> placeholder_names(std::string_view prefix);

// Terminal colour sequences of standard error, looked up once per process.
struct TerminalColours {
  bool supported = false;
  std::map<LogLevel, std::string> colors;
  std::string normal;
};
const TerminalColours& terminal_colours();
bool stderr_supports_colour();

}  // namespace detail

}  // namespace quaywire
