// printf-style templates over LogArg values, and records.
#include "quaywire/log/log_record.hpp"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "quaywire/log/log_switches.hpp"
#include "quaywire/text/encoding.hpp"

namespace quaywire {
namespace {

// One parsed conversion specification; -1 for width or precision means it was not given.
struct Spec {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = -1;
  int precision = -1;
  char conv = 0;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// 1.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `n` code points of `s`.
std::string_view cut(std::string_view s, std::size_t n) {
  // Stops at the lead byte of code point n+1; with n = 1 and "ab", index 1 is that byte, giving
  // "a". Text with at most n code points is returned whole.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) return s.substr(0, i);
  }
  return s;
}

// Pads with blanks up to width code points, e.g. width 5 on "ab" gives "   ab", or "ab   " with
// the '-' flag; zero padding is done earlier by format_integer.
std::string pad(std::string body, const Spec& spec) {
  if (spec.width < 0) return body;
  const std::size_t have = code_points(body);
  const auto want = static_cast<std::size_t>(spec.width);
  if (have >= want) return body;
  return spec.left ? body + std::string(want - have, ' ') : std::string(want - have, ' ') + body;
}

// Maps the variant index to the type name used in error messages; any index past 3 reports as str.
const char* type_name(const LogArg::Value& v) {
  switch (v.index()) {
    case 0: return "bool";
    case 1: case 2: return "int";
    case 3: return "float";
    default: return "str";
  }
}

// Sign and magnitude of an integer argument; floats are truncated unless `exact`.
struct Integer {
  bool negative = false;
  unsigned long long magnitude = 0;
};

// With exact set, doubles are rejected; otherwise 3.9 gives 3 and -3.9 gives a negative sign with
// magnitude 3. Negating through 0ULL minus the cast keeps the most negative long long
// representable as 2^63.
Integer to_integer(const LogArg::Value& v, char conv, bool exact) {
  if (const auto* b = std::get_if<bool>(&v)) return {false, *b ? 1ULL : 0ULL};
  if (const auto* i = std::get_if<long long>(&v)) {
    return {*i < 0, *i < 0 ? 0ULL - static_cast<unsigned long long>(*i)
                           : static_cast<unsigned long long>(*i)};
  }
  if (const auto* u = std::get_if<unsigned long long>(&v)) return {false, *u};
  if (const auto* d = std::get_if<double>(&v); d && !exact) {
    // Non-finite values and those at or beyond 2^64 cannot fit the unsigned magnitude, so they
    // throw instead of overflowing the cast.
    if (!std::isfinite(*d) || std::fabs(*d) >= 18446744073709551616.0) {
      throw FormatError("cannot convert float " + LogArg(*d).str() + " to integer");
    }
    const double t = std::trunc(*d);
    return {t < 0, static_cast<unsigned long long>(std::fabs(t))};
  }
  throw FormatError(std::string("%") + conv + " format: " +
                    (exact ? "an integer" : "a real number") + " is required, not " +
                    type_name(v));
}

std::string format_integer(const LogArg& arg, const Spec& spec) {
  // Only d, i and u accept floats, truncated toward zero; o, x and X require an integer or a bool.
  const bool decimal = spec.conv == 'd' || spec.conv == 'i' || spec.conv == 'u';
  const Integer n = to_integer(arg.value(), spec.conv, !decimal);
  const int base = decimal ? 10 : spec.conv == 'o' ? 8 : 16;
  char buf[72];
  // 72 bytes exceed the 22 octal digits of the largest 64-bit magnitude.
  auto end = std::to_chars(buf, buf + sizeof buf, n.magnitude, base).ptr;
  std::string digits(buf, end);
  if (spec.conv == 'X') {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum digit count: %.3d of 7 gives "007".
  if (spec.precision > static_cast<int>(digits.size())) {
    digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
  }
  std::string head = n.negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // Octal's alternate form is "0o", not C's single leading zero.
  if (spec.alt && !decimal) head += spec.conv == 'o' ? "0o" : spec.conv == 'x' ? "0x" : "0X";
  // Zero padding goes between the sign or prefix and the digits: %05d of -42 gives "-0042".
  if (spec.zero && !spec.left && spec.width > static_cast<int>(head.size() + digits.size())) {
    digits.insert(0, static_cast<std::size_t>(spec.width) - head.size() - digits.size(), '0');
  }
  return pad(head + digits, spec);
}

std::string format_float(const LogArg& arg, const Spec& spec) {
  double value = 0;
  // Bools and integers are widened to double; strings are rejected.
  if (const auto* d = std::get_if<double>(&arg.value())) {
    value = *d;
  } else if (std::holds_alternative<std::string>(arg.value())) {
    throw FormatError(std::string("%") + spec.conv + " format: a real number is required, not str");
  } else {
    const Integer n = to_integer(arg.value(), spec.conv, true);
    // Integer magnitudes beyond 2^53 lose precision in the double.
    value = n.negative ? -static_cast<double>(n.magnitude) : static_cast<double>(n.magnitude);
  }
  std::string fmt = "%";
  if (spec.left) fmt += '-';
  if (spec.zero) fmt += '0';
  if (spec.plus) fmt += '+';
  if (spec.space) fmt += ' ';
  if (spec.alt) fmt += '#';
  if (spec.width >= 0) fmt += std::to_string(spec.width);
  // The spec is rebuilt as a C format with the precision made explicit, defaulting to 6, e.g. %.2f
  // of 2.5 becomes "%.2f" and prints "2.50".
  fmt += '.' + std::to_string(spec.precision >= 0 ? spec.precision : 6);
  fmt += spec.conv;
  // The first call only measures; the second writes into a buffer one byte longer, the terminator
  // landing in the slot std::string keeps after its last character.
  const int n = std::snprintf(nullptr, 0, fmt.c_str(), value);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt.c_str(), value);
  return out;
}

std::string encode_utf8(unsigned long long cp) {
  // Chooses 1 to 4 bytes by range, e.g. 0xE9 (below 0x800) becomes 0xC3 0xA9.
  if (cp > 0x10FFFF) throw FormatError("%c arg not in range(0x110000)");
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string convert(const LogArg& arg, const Spec& spec) {
  switch (spec.conv) {
    // 'a' is handled like 'r' because the text is already UTF-8; precision cuts code points before
    // padding, so %.2s of "hello" gives "he".
    case 's': case 'r': case 'a': {
      const std::string text = spec.conv == 's' ? arg.str() : arg.repr();
      std::string_view shown = text;
      if (spec.precision >= 0) shown = cut(shown, static_cast<std::size_t>(spec.precision));
      return pad(std::string(shown), spec);
    }
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      return format_integer(arg, spec);
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      return format_float(arg, spec);
    case 'c': {
      if (const auto* s = std::get_if<std::string>(&arg.value())) {
        // Exactly one code point passes through; an empty or longer string throws.
        if (code_points(*s) != 1) throw FormatError("%c requires an int or a unicode character");
        return pad(*s, spec);
      }
      // Bools and integers are taken as code points; floats and negative values are rejected.
      const Integer n = to_integer(arg.value(), 'c', true);
      if (n.negative) throw FormatError("%c arg not in range(0x110000)");
      return pad(encode_utf8(n.magnitude), spec);
    }
    default:
      break;
  }
  return {};
}

// Both forms: `positional` hands out the next argument, `named` looks a name up; one is null.
std::string format_core(std::string_view tmpl, const std::function<const LogArg*()>* positional,
                        const std::function<std::optional<LogArg>(std::string_view)>* named) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t pct = tmpl.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, pct - i));
    i = pct + 1;
    // A lone '%' at the end of the template is an error, not literal text.
    if (i >= tmpl.size()) throw FormatError("incomplete format");
    std::optional<LogArg> by_name;
    if (tmpl[i] == '(') {
      // A key needs the named form; the positional percent_format reports it as needing a mapping.
      if (!named) throw FormatError("format requires a mapping");
      const std::size_t close = tmpl.find(')', i + 1);
      if (close == std::string_view::npos) throw FormatError("incomplete format key");
      const std::string_view key = tmpl.substr(i + 1, close - i - 1);
      by_name = (*named)(key);
      // The key runs to the first ')', so a key cannot contain ')'; an unknown key throws.
      if (!by_name) throw FormatError("unknown field " + quoted(key));
      i = close + 1;
    }
    Spec spec;
    // Flags may repeat and come in any order, e.g. "%-05d" sets both left and zero, and left then
    // turns zero padding off in format_integer.
    for (; i < tmpl.size(); ++i) {
      const char c = tmpl[i];
      if (c == '-') spec.left = true;
      else if (c == '0') spec.zero = true;
      else if (c == '+') spec.plus = true;
      else if (c == ' ') spec.space = true;
      else if (c == '#') spec.alt = true;
      else break;
    }
    // '*' takes the value from the next positional argument, capped at 100000; a negative one also
    // left-justifies, so %*d with -5 and 42 gives "42   ".
    auto number = [&](int& into) {
      if (i < tmpl.size() && tmpl[i] == '*') {
        // '*' is refused in named templates and after a key, because it consumes a positional
        // argument.
        if (!positional || by_name) throw FormatError("* wants int");
        const LogArg* a = (*positional)();
        if (!a) throw FormatError("not enough arguments for format string");
        const Integer n = to_integer(a->value(), '*', true);
        into = static_cast<int>(std::min<unsigned long long>(n.magnitude, 100000));
        if (n.negative) spec.left = true;
        ++i;
        return;
      }
      if (i >= tmpl.size() || tmpl[i] < '0' || tmpl[i] > '9') return;
      long long v = 0;
      for (; i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9'; ++i) {
        v = v * 10 + (tmpl[i] - '0');
        // The cap is checked as digits are read, so the int conversion cannot overflow.
        if (v > 100000) throw FormatError("width or precision too big");
      }
      into = static_cast<int>(v);
    };
    number(spec.width);
    if (i < tmpl.size() && tmpl[i] == '.') {
      ++i;
      // A bare '.' means precision 0, so %.f of 2.7 prints "3".
      spec.precision = 0;
      number(spec.precision);
    }
    while (i < tmpl.size() && (tmpl[i] == 'h' || tmpl[i] == 'l' || tmpl[i] == 'L')) ++i;
    // Length modifiers h, l and L are skipped above; text ending before the conversion letter is
    // an error.
    if (i >= tmpl.size()) throw FormatError("incomplete format");
    spec.conv = tmpl[i++];
    // "%%" emits one '%' and consumes no argument; any flags or width between the two are parsed
    // and dropped.
    if (spec.conv == '%') {
      out += '%';
      continue;
    }
    static constexpr std::string_view kConversions = "sradiuoxXeEfFgGc";
    if (kConversions.find(spec.conv) == std::string_view::npos) {
      char msg[96];
      // The index reported is that of the offending character in the template.
      std::snprintf(msg, sizeof msg, "unsupported format character '%c' (0x%x) at index %zu",
                    spec.conv, static_cast<unsigned char>(spec.conv), i - 1);
      throw FormatError(msg);
    }
    // A keyed conversion uses the looked-up value; an unkeyed one pulls the next positional
    // argument and throws when none are left.
    if (by_name) {
      out += convert(*by_name, spec);
    } else {
      if (!positional) throw FormatError("format requires a mapping");
      const LogArg* a = (*positional)();
      if (!a) throw FormatError("not enough arguments for format string");
      out += convert(*a, spec);
    }
  }
  return out;
}

}  // namespace

std::string LogArg::str() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          // Booleans print as lowercase true and false.
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) return "nan";
          if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
          char buf[64];
          // to_chars without a format gives the shortest text that reads back exactly; ".0" marks
          // integral values, so 3 gives "3.0" while 1e+20 stays as it is.
          std::string s(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
          if (s.find_first_of(".e") == std::string::npos) s += ".0";
          return s;
        } else {
          return std::to_string(v);
        }
      },
      value_);
}

std::string LogArg::repr() const {
  // Only strings differ from str: they come out quoted.
  if (const auto* s = std::get_if<std::string>(&value_)) return quoted(*s);
  return str();
}

std::string percent_format(std::string_view tmpl, std::span<const LogArg> args) {
  std::size_t next = 0;
  // Hands out the arguments in order and returns null once they run out, which format_core reports
  // as too few.
  const std::function<const LogArg*()> take = [&]() -> const LogArg* {
    return next < args.size() ? &args[next++] : nullptr;
  };
  std::string out = format_core(tmpl, &take, nullptr);
  // Leftover arguments are an error, e.g. "%s" with two arguments throws after formatting.
  if (next < args.size()) throw FormatError("not all arguments converted during string formatting");
  return out;
}

std::string percent_format(std::string_view tmpl,
                           const std::function<std::optional<LogArg>(std::string_view)>& field) {
  // With positional null, any '*' or unkeyed conversion in the template throws.
  return format_core(tmpl, nullptr, &field);
}

Record Record::make(std::string name, LogLevel level, std::string msg, std::vector<LogArg> args,
                    std::exception_ptr exc) {
  Record r;
  r.name = std::move(name);
  r.levelno = level;
  r.msg = std::move(msg);
  r.args = std::move(args);
  // Wall-clock time, because it is printed as a local date; process and thread ids are captured
  // only when config_logging's switches ask for them.
  r.created = std::chrono::system_clock::now();
  if (detail::log_processes.load(std::memory_order_relaxed)) r.process = static_cast<long>(::getpid());
  if (detail::log_threads.load(std::memory_order_relaxed)) {
    r.thread = static_cast<unsigned long>(::pthread_self());
  }
  r.exc_info = std::move(exc);
  return r;
}

std::string Record::get_message() const {
  // A record without arguments carries a ready-made text, percent signs and all.
  if (args.empty()) return msg;
  // With arguments, msg is a template, so a literal percent sign must be written "%%".
  return percent_format(msg, args);
}

std::string Record::repr() const {
  std::string out = "{'name': " + quoted(name) +
                    ", 'levelname': " + quoted(levelname()) +
                    ", 'levelno': " + std::to_string(static_cast<int>(levelno)) +
                    ", 'msg': " + quoted(msg) + ", 'args': (";
  for (std::size_t i = 0; i < args.size(); ++i) {
    out += (i ? ", " : "") + args[i].repr();
  }
  // A single argument gets a trailing comma, giving "('x',)" in tuple style.
  if (args.size() == 1) out += ',';
  const double secs = std::chrono::duration<double>(created.time_since_epoch()).count();
  out += "), 'created': " + LogArg(secs).str();
  // The thread id is not part of this text.
  out += ", 'process': " + (process ? std::to_string(*process) : std::string("None")) + '}';
  return out;
}

}  // namespace quaywire
