// Record formatting: messages, prefixes, traces and the four-blank continuation indent.
#include "quaywire/log/log_formatter.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

#include "quaywire/text/encoding.hpp"

namespace quaywire {
namespace {

// Falls back to the mangled name when demangling fails; the buffer __cxa_demangle allocates is
// released with free through the unique_ptr.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// std::throw_with_nested wraps the thrown type; show the type the program threw.
std::string unwrap_nested(std::string type) {
  // E.g. "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error"; a name that
  // starts with the wrapper but does not end in '>' is kept whole.
  constexpr std::string_view kWrapper = "std::_Nested_exception<";
  if (type.starts_with(kWrapper) && type.ends_with('>')) {
    return type.substr(kWrapper.size(), type.size() - kWrapper.size() - 1);
  }
  return type;
}

// Rethrowing makes the exception active, so its type can be read even when it is not derived from
// std::exception; only std::exception adds a message and nested causes.
std::string describe(const std::exception_ptr& error, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string line = type ? unwrap_nested(demangle(type->name())) : "unknown error";
    std::string cause;
    try {
      // Rethrowing once more lets the value be caught as std::exception by reference, while the
      // type line already covers any thrown value.
      throw;
    } catch (const std::exception& e) {
      if (const char* what = e.what(); what && *what) line += std::string(": ") + what;
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      // Recursion stops at depth 16, so even a very long chain of nested causes yields at most 17
      // entries.
      if (nested && nested->nested_ptr() && depth < 16) {
        cause = describe(nested->nested_ptr(), depth + 1) +
                "\n\nThe above exception was the direct cause of the following exception:\n\n";
      }
    } catch (...) {
    }
    // Causes come first and the outermost error last, e.g. "std::runtime_error: inner", the
    // separator, then "std::logic_error: outer".
    return cause + line;
  }
}

// localtime_r fills a local tm, so threads formatting at the same time do not share the static
// buffer that localtime uses.
std::string local_time(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit in 64 bytes, which gives an empty time string.
  const std::size_t n = std::strftime(buf, sizeof buf, TIME_FORMAT, &tm);
  return std::string(buf, n);
}

// A blank-indent follows every newline, so "a\nb" becomes "a\n    b"; a trailing newline gets the
// indent too.
std::string indent_continuations(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string format_exception(const std::exception_ptr& error) {
  // A null pointer yields an empty string, which both formatters treat as no trace.
  return error ? describe(error, 0) : std::string();
}

std::string Formatter::format(Record& record) const {
  std::string s = record.get_message();
  // An empty cached trace counts as no trace but stays cached, so it is not rebuilt by later
  // handlers.
  if (record.exc_info && !record.exc_text) record.exc_text = format_exception(record.exc_info);
  if (record.exc_text && !record.exc_text->empty()) {
    // The trace starts on its own line without doubling a newline the message already ends with.
    if (!s.ends_with('\n')) s += '\n';
    s += *record.exc_text;
  }
  return s;
}

LogFormatter::LogFormatter(std::string prefix, bool allow_colours) : PREFIX(std::move(prefix)) {
  // Colours need the load-time flag, the caller's consent and a colour terminal now, so a sink
  // installed after loading still turns them off.
  _coloured = allow_colours && COLOURED && detail::stderr_supports_colour();
  if (_coloured) {
    const auto& t = detail::terminal_colours();
    _colors = t.colors;
    _normal = t.normal;
  }
}

std::string LogFormatter::format(Record& record) const {
  std::string message;
  try {
    // A template that fails to format becomes a diagnostic line instead of losing the record; the
    // record's repr shows the raw template and arguments.
    message = record.get_message();
  } catch (const std::exception& e) {
    message = "Bad message (FormatError(" + quoted(e.what()) + ")): " + record.repr();
  }
  // Computed once before the lambda, so the asctime field can refer to it.
  const std::string asctime = local_time(record.created);
  // Returns nothing for an unknown name, which percent_format reports by throwing FormatError out
  // of this method.
  const auto field = [&](std::string_view name) {
    // Built in place: moving a LogArg into the optional upsets g++ 12's uninitialised-use check.
    std::optional<LogArg> out;
    if (name == "levelname") {
      out.emplace(record.levelname());
    } else if (name == "asctime") {
      out.emplace(asctime);
    } else if (name == "process") {
      // process and thread are filled only when config_logging's switches were on when the record
      // was made; otherwise "None" is printed.
      if (record.process) {
        out.emplace(*record.process);
      } else {
        out.emplace("None");
      }
    } else if (name == "name") {
      out.emplace(record.name);
    } else if (name == "levelno") {
      out.emplace(static_cast<int>(record.levelno));
    } else if (name == "message") {
      out.emplace(message);
    } else if (name == "thread") {
      if (record.thread) {
        out.emplace(*record.thread);
      } else {
        out.emplace("None");
      }
    } else if (name == "created") {
      out.emplace(std::chrono::duration<double>(record.created.time_since_epoch()).count());
    }
    return out;
  };
  // With the default PREFIX, %(levelname)1.1s cuts the level name to one code point, so an INFO
  // record starts with "[I " followed by the time.
  std::string prefix = percent_format(PREFIX, field);
  if (_coloured) {
    const auto it = _colors.find(record.levelno);
    // Levels without a colour entry, such as CRITICAL, start with the reset sequence; the reset
    // after the prefix keeps the message itself uncoloured.
    prefix = (it != _colors.end() ? it->second : _normal) + prefix + _normal;
  }
  std::string formatted = prefix + " " + message;
  if (record.exc_info && !record.exc_text) record.exc_text = format_exception(record.exc_info);
  if (record.exc_text && !record.exc_text->empty()) {
    // Trailing whitespace is stripped so the trace follows the message after exactly one newline,
    // e.g. "msg\n" plus a trace gives no blank line between them.
    const auto end = formatted.find_last_not_of(" \t\n\r\f\v");
    formatted.erase(end == std::string::npos ? 0 : end + 1);
    formatted += '\n' + *record.exc_text;
  }
  // The indent covers line breaks inside the message as well as every trace line.
  return indent_continuations(formatted);
}

namespace detail {

std::vector<std::string> placeholder_names(std::string_view prefix) {
  // Same as the pattern (?<!%)%\(([^)]+)\)[-# +0-9.hlL]*[diouxXeEfFgGcrs], matches not overlapping.
  static constexpr std::string_view kFlags = "-# +0123456789.hlL";
  static constexpr std::string_view kConversions = "diouxXeEfFgGcrs";
  std::vector<std::string> names;
  std::size_t i = 0;
  while ((i = prefix.find("%(", i)) != std::string_view::npos) {
    // A '%' just before "%(" means an escaped "%%(" and is skipped, matching the pattern's
    // lookbehind; "%%%(x)s" is skipped by both as well.
    if (i > 0 && prefix[i - 1] == '%') {
      ++i;
      continue;
    }
    const std::size_t close = prefix.find(')', i + 2);
    // No ')' anywhere after this point, so no later placeholder can close either and the scan
    // ends.
    if (close == std::string_view::npos) break;
    std::size_t j = close + 1;
    while (j < prefix.size() && kFlags.find(prefix[j]) != std::string_view::npos) ++j;
    // Empty names and placeholders without a conversion letter do not match; the scan resumes one
    // character later, so "%(x)q" yields nothing.
    if (close > i + 2 && j < prefix.size() && kConversions.find(prefix[j]) != std::string_view::npos) {
      names.emplace_back(prefix.substr(i + 2, close - i - 2));
      // Resumes after the conversion letter, so matches never overlap.
      i = j + 1;
    } else {
      ++i;
    }
  }
  return names;
}

}  // namespace detail

}  // namespace quaywire
