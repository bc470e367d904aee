// FTPHandler: session log lines (prefix, command and transfer outcomes) and the description.
#include <charconv>
#include <cstdint>
#include <string>

#include "quaywire/channels/errors.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/log/logger.hpp"
#include "quaywire/text/encoding.hpp"

namespace quaywire {
namespace {

// Shortest decimal form with at least one digit after the point: 0.253, 12.0.
std::string float_text(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // A point, an exponent or a letter of inf or nan means the text is not a bare integer, so 12.0
  // prints as "12.0" rather than "12", while 0.253 and 1e+20 stay as they are.
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const std::size_t b = s.find_first_not_of(ws);
  // Empty or all-blank input has no non-blank character and yields the empty string.
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The class name without its namespaces: "FTPHandler", "TLS_FTPHandler".
std::string short_class_name(const std::string& qualified) {
  const std::size_t angle = qualified.find('<');
  // Searching back from the first '<' skips namespaces inside template arguments; with no '<' the
  // whole name is searched, so "quaywire::FTPHandler" gives "FTPHandler".
  const std::size_t colons = qualified.rfind("::", angle);
  return colons == std::string::npos ? qualified : qualified.substr(colons + 2);
}

}  // namespace

std::string FTPHandler::log_prefix_text() const {
  std::string out;
  const std::string& tmpl = log_prefix;
  // Scans the template once: "%%" becomes '%', the four known "%(name)s" fields are replaced, and
  // every other character is copied; with username "anonymous", "[%(username)s] 50%%" gives
  // "[anonymous] 50%".
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 2, "%%") == 0) {
      out += '%';
      i += 2;
      continue;
    }
    if (tmpl.compare(i, 2, "%(") == 0) {
      const std::size_t close = tmpl.find(")s", i + 2);
      if (close != std::string::npos) {
        const std::string name = tmpl.substr(i + 2, close - i - 2);
        bool known = true;
        if (name == "remote_ip")
          out += remote_ip;
        else if (name == "remote_port")
          out += std::to_string(remote_port);
        else if (name == "username")
          out += username;
        else if (name == "started")
          out += float_text(started);
        else
          known = false;
        // An unknown field name, or a "%(" with no later ")s", falls through and is copied
        // literally from its '%'.
        if (known) {
          i = close + 2;
          continue;
        }
      }
    }
    out += tmpl[i++];
  }
  return out;
}

void FTPHandler::log(std::string_view message, LogLevel logfun) {
  Logger& lg = logger();
  // The prefix is built only when the level is enabled.
  if (!lg.is_enabled_for(logfun)) return;
  lg.log(logfun, log_prefix_text() + " " + std::string(message));
}

void FTPHandler::logline(std::string_view message, LogLevel logfun) {
  if (_log_debug) log(message, logfun);
}

void FTPHandler::logerror(std::string_view message) { log(message, LogLevel::ERROR); }

void FTPHandler::log_exception(const dispatcher& instance) {
  logger().log_error(LogLevel::ERROR, "unhandled exception in instance " + instance.repr(),
                     std::current_exception());
}

void FTPHandler::log_cmd(const std::string& cmd, const std::string& arg, int respcode,
                         const std::string& respstr) {
  // With _log_debug set nothing is logged here; otherwise only commands listed in log_cmds_list
  // are logged.
  if (_log_debug) return;
  bool listed = false;
  for (const std::string& c : log_cmds_list) listed = listed || c == cmd;
  if (!listed) return;
  const std::string code = std::to_string(respcode);
  std::string line = trim(cmd + " " + arg) + " " + code;
  // Only 4xx and 5xx replies carry their text, as "DELE a.txt 550" plus the quoted reply, while a
  // success is just "CWD /pub 250".
  if (code[0] == '4' || code[0] == '5') line += " " + quoted(respstr);
  log(line);
}

void FTPHandler::log_transfer(const std::string& cmd, const std::string& filename, bool receive,
                              bool completed, double elapsed, std::int64_t bytes) {
  (void)receive;
  // Gives lines such as "RETR /a.txt completed=1 bytes=1024 seconds=0.5".
  log(cmd + " " + filename + " completed=" + (completed ? "1" : "0") +
      " bytes=" + std::to_string(bytes) + " seconds=" + float_text(elapsed));
}

ReprInfo FTPHandler::get_repr_info(const ReprInfo& extra_info) const {
  ReprInfo info;
  info.emplace_back("id", static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(this)));
  info.emplace_back("addr", remote_ip + ":" + std::to_string(remote_port));
  if (secured()) info.emplace_back("ssl", true);
  if (!username.empty()) info.emplace_back("user", username);
  if (data_channel) data_channel->add_repr_info(info);
  // An extra key already present has its value replaced where it stands; a new key is appended at
  // the end.
  for (const auto& [key, value] : extra_info) {
    bool replaced = false;
    for (auto& pair : info) {
      if (pair.first == key) {
        pair.second = value;
        replaced = true;
      }
    }
    if (!replaced) info.emplace_back(key, value);
  }
  return info;
}

std::string FTPHandler::get_repr_info_str(const ReprInfo& extra_info) const {
  std::string out;
  for (const auto& [key, value] : get_repr_info(extra_info)) {
    if (!out.empty()) out += ", ";
    out += key + "=";
    if (const auto* s = std::get_if<std::string>(&value))
      out += quoted(*s);
    else if (const auto* b = std::get_if<bool>(&value))
      out += *b ? "True" : "False";
    else
      out += std::to_string(std::get<std::int64_t>(value));
  }
  return out;
}

std::string FTPHandler::repr() const {
  // Reads as "<FTPHandler(id=..., addr=...)>" with the dynamic type's short name, so a subclass
  // shows its own name.
  return "<" + short_class_name(detail::demangle(typeid(*this).name())) + "(" +
         get_repr_info_str() + ")>";
}

}  // namespace quaywire
