// Colour sequences from the terminal's capability database (terminfo).
#include "quaywire/log/log_formatter.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

// <term.h> defines many short macros; keep it in this file alone.
#include <curses.h>
#include <term.h>

namespace quaywire::detail {
namespace {

std::string capability(const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  return s;
}

TerminalColours look_up() {
  TerminalColours t;
  const int fd = ::fileno(stderr);
  if (fd < 0 || !::isatty(fd)) return t;
  int err = 0;
  if (setupterm(nullptr, fd, &err) != OK) return t;
  if (tigetnum("colors") <= 0) return t;
  std::string fg = capability("setaf");
  if (fg.empty()) fg = capability("setf");
  const std::pair<LogLevel, long> kNumbers[] = {
      {LogLevel::DEBUG, 4}, {LogLevel::INFO, 2}, {LogLevel::WARNING, 3}, {LogLevel::ERROR, 1}};
  for (const auto& [level, number] : kNumbers) {
    const char* seq = fg.empty() ? nullptr : tparm(fg.c_str(), number);
    t.colors[level] = seq ? seq : "";
  }
  t.normal = capability("sgr0");
  t.supported = true;
  return t;
}

}  // namespace

// setupterm is not thread-safe and allocates on every call, so the database is read once.
const TerminalColours& terminal_colours() {
  static const TerminalColours colours = look_up();
  return colours;
}

}  // namespace quaywire::detail
