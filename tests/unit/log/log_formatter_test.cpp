// The one-line record format: prefix, local time, continuation indent, traces, bad messages.
#include <stdexcept>
#include <system_error>

#include "quaywire/log/log.hpp"
#include "tests/unit/log/log_test_support.hpp"

namespace quaywire {
namespace {

using testing::LoggerStateTest;

// The fixture fixes the time zone, so record() times print as 07:08:09 local.
class LogFormatterTest : public LoggerStateTest {};

// PREFIX gives "[L date time]", and PREFIX_MPROC adds the process id, which record() sets to 4242.
// Lines after the first are indented by four spaces. The last case shows name, levelno (20 for
// INFO) and levelname.
TEST_F(LogFormatterTest, FormatsPrefixTimeAndIndent) {
  struct Case {
    const char* prefix;
    LogLevel level;
    std::string msg;
    std::vector<LogArg> args;
    std::string want;
  };
  const Case kCases[] = {
      {PREFIX, LogLevel::INFO, "FTP session opened (connect)", {},
       "[I 2024-05-06 07:08:09] FTP session opened (connect)"},
      {PREFIX_MPROC, LogLevel::WARNING, "stuck", {}, "[W 2024-05-06 07:08:09 4242] stuck"},
      {PREFIX, LogLevel::DEBUG, "first\nsecond", {}, "[D 2024-05-06 07:08:09] first\n    second"},
      {PREFIX, LogLevel::CRITICAL, "%s logged in, %d files", {"bob", 3},
       "[C 2024-05-06 07:08:09] bob logged in, 3 files"},
      // Without arguments the text is taken as it is, percent signs included.
      {PREFIX, LogLevel::ERROR, "100% done %s", {}, "[E 2024-05-06 07:08:09] 100% done %s"},
      {"%(name)s:%(levelno)d:%(levelname)s", LogLevel::INFO, "x", {}, "quaywire:20:INFO x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.msg);
    Record r = record(c.level, c.msg, c.args);
    EXPECT_EQ(LogFormatter(c.prefix, false).format(r), c.want);
  }
}

// With TZ at UTC the same instant prints as 05:08:09, so the formatter uses local time. tzset()
// makes the change take effect, and the fixture restores TZ afterwards.
TEST_F(LogFormatterTest, TimestampIsLocalTime) {
  Record r = record(LogLevel::INFO, "x");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(LogFormatter(PREFIX, false).format(r), "[I 2024-05-06 05:08:09] x");
}

// Trailing spaces and the newline are stripped from the text. The exception follows on an indented
// line as "type: what()".
TEST_F(LogFormatterTest, ErrorTraceFollowsIndented) {
  Record r = record(LogLevel::ERROR, "unexpected error  \n",  {},
                    std::make_exception_ptr(std::system_error(
                        std::make_error_code(std::errc::no_such_file_or_directory), "open")));
  const std::string got = LogFormatter(PREFIX, false).format(r);
  // Trailing white space of the text goes; the trace is the type and the message.
  EXPECT_EQ(got, "[E 2024-05-06 07:08:09] unexpected error\n    std::system_error: open: " +
                     std::make_error_code(std::errc::no_such_file_or_directory).message());
  // Formatting also stores the trace text in the record.
  ASSERT_TRUE(r.exc_text.has_value());
  EXPECT_EQ(r.exc_text->find("std::system_error"), 0u);
}

// A null pointer gives "". A thrown non-class value gives just its type name, and so does an empty
// what(). Nested exceptions print the innermost cause first, then a separator paragraph, then the
// outer exception.
TEST(FormatException, TypesMessagesAndCauses) {
  EXPECT_EQ(format_exception(nullptr), "");
  EXPECT_EQ(format_exception(std::make_exception_ptr(42)), "int");
  EXPECT_EQ(format_exception(std::make_exception_ptr(std::logic_error(""))), "std::logic_error");
  std::exception_ptr nested;
  try {
    try {
      throw std::invalid_argument("bad port");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("cannot listen"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  EXPECT_EQ(format_exception(nested),
            "std::invalid_argument: bad port\n\n"
            "The above exception was the direct cause of the following exception:\n\n"
            "std::runtime_error: cannot listen");
}

// Too few arguments do not throw. The line becomes "Bad message (", followed by the reason and the
// message and arguments, shown as a mapping.
TEST_F(LogFormatterTest, ArgumentsNotFittingGiveBadMessageLine) {
  Record r = record(LogLevel::WARNING, "%s and %s", {"one"});
  const std::string got = LogFormatter(PREFIX, false).format(r);
  EXPECT_EQ(got.rfind("[W 2024-05-06 07:08:09] Bad message (", 0), 0u) << got;
  EXPECT_NE(got.find("not enough arguments"), std::string::npos) << got;
  EXPECT_NE(got.find("'msg': '%s and %s', 'args': ('one',)"), std::string::npos) << got;
}

// The plain Formatter has no prefix and no indent: the message, a newline, then the trace.
TEST_F(LogFormatterTest, PlainFormatterIsMessageAndTrace) {
  Record r = record(LogLevel::ERROR, "failed", {},
                    std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(Formatter().format(r), "failed\nstd::runtime_error: boom");
}

// "%%" escapes the next "(", so "(process)s" is plain text. A name needs a conversion letter and
// must not be empty. Spaces, flags, width, precision and an "l" length are all allowed.
TEST(PlaceholderNames, FollowsThePrefixPattern) {
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {PREFIX, {"levelname", "asctime"}},
      {PREFIX_MPROC, {"levelname", "asctime", "process"}},
      {"%%(process)s %(thread)-8d", {"thread"}},
      {"%(process) %(name)", {}},          // no conversion letter
      {"%()s %(a b)5.3s", {"a b"}},        // an empty name is no name
      {"%(threadName)ls", {"threadName"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(detail::placeholder_names(c.prefix), c.want);
  }
}

// %r quotes strings and doubles their backslashes, but prints numbers and bools as %s does. %d
// truncates 3.9 to 3, and %#o uses a "0o" prefix. %c accepts a code or a one-character string. "*"
// takes the width from the arguments. Widths and precisions count UTF-8 characters, not bytes.
TEST(PercentFormat, Conversions) {
  struct Case {
    const char* tmpl;
    std::vector<LogArg> args;
    std::string want;
  };
  const Case kCases[] = {
      {"%s|%5s|%-5s|%.2s", {"ab", "ab", "ab", "abc"}, "ab|   ab|ab   |ab"},
      {"%r", {"C:\\share\\a b"}, "'C:\\\\share\\\\a b'"},
      {"%r %r %s", {7, 2.5, true}, "7 2.5 true"},
      {"%d %i %u", {3.9, -2, 7u}, "3 -2 7"},
      {"%05d|%+d|% d|%-4d|", {-7, 5, 5, 5}, "-0007|+5| 5|5   |"},
      {"%x %X %#x %o %#o %.3d", {255, 255, 255, 8, 8, 7}, "ff FF 0xff 10 0o10 007"},
      {"%x", {-255}, "-ff"},
      {"%.2f %e %g %5.1f", {3.14159, 1500.0, 0.5, 2}, "3.14 1.500000e+03 0.5   2.0"},
      {"%c%c", {65, "é"}, "Aé"},
      {"%*d|%-*s|", {4, 7, 3, "x"}, "   7|x  |"},
      {"100%% %s", {"sure"}, "100% sure"},
      {"%.1s|%3s", {"éa", "é"}, "é|  é"},  // widths count characters, not bytes
      {"%lu %ld", {1ULL << 63, -1L}, "9223372036854775808 -1"},
      {"%s", {std::string_view("view")}, "view"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(percent_format(c.tmpl, c.args), c.want);
  }
}

// Each case throws: too few or too many arguments, arguments with no conversion, a wrong type, an
// unknown letter, a trailing lone "%", a named field given positional arguments, a multi-character
// or negative %c, and 1e300 for %d.
TEST(PercentFormat, MismatchesThrow) {
  struct Case {
    const char* tmpl;
    std::vector<LogArg> args;
  };
  const Case kCases[] = {
      {"%s %s", {"one"}},   {"%s", {"one", "two"}},  {"none", {1}},   {"%d", {"x"}},
      {"%x", {1.5}},        {"%f", {"x"}},           {"%q", {1}},     {"50%", {1}},
      {"%(name)s", {"x"}},  {"%c", {"ab"}},          {"%c", {-1}},    {"%d", {1e300}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_THROW(percent_format(c.tmpl, c.args), FormatError);
  }
}

// The callback supplies a named field's value, or nullopt when it has none. Here %1.1s cuts
// "WARNING" down to "W".
TEST(PercentFormat, NamedFields) {
  const auto field = [](std::string_view name) -> std::optional<LogArg> {
    if (name == "levelname") return LogArg("WARNING");
    if (name == "process") return LogArg(4242);
    return std::nullopt;
  };
  EXPECT_EQ(percent_format("[%(levelname)1.1s %(process)s]", field), "[W 4242]");
  EXPECT_EQ(percent_format("%(process)06d", field), "004242");
  // An unknown name throws. So does a positional conversion when values come only from the
  // callback.
  EXPECT_THROW(percent_format("%(missing)s", field), FormatError);
  EXPECT_THROW(percent_format("%s", field), FormatError);
}

}  // namespace
}  // namespace quaywire
