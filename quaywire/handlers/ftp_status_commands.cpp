// FTPHandler: STAT, FEAT, OPTS, HELP, SITE HELP, ALLO, STRU and MODE.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quaywire/handlers/dtp_handler.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/handlers/list_lines.hpp"
#include "quaywire/handlers/producers.hpp"
#include "quaywire/handlers/view_failure.hpp"
#include "quaywire/text/ascii_case.hpp"

namespace quaywire {
namespace {

// The shortest text that reads back as `v`, always with a point or an exponent: 0.25, 3.0,
// 1e-05, 1.5e+16.
std::string shortest_decimal(double v) {
  char digits[64];
  // Scientific form gives the fewest digits that read back as v, for example 0.25 as "2.5e-01";
  // the digits and exponent are then laid out again below.
  const auto r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::scientific);
  std::string sci(digits, r.ptr);
  const std::size_t e = sci.find('e');
  // inf and nan have no exponent and are returned unchanged.
  if (e == std::string::npos) return sci;  // inf, nan
  const int exp = std::atoi(sci.c_str() + e + 1);
  std::string mantissa = sci.substr(0, e);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string ds;  // the significant digits without the point
  for (char c : mantissa)
    if (c != '.') ds += c;
  std::string out;
  // Exponents below -4 or from 16 up keep the exponent form, with at least two exponent digits, so
  // 1e-05 stays "1e-05".
  if (exp < -4 || exp >= 16) {
    out = ds.substr(0, 1);
    if (ds.size() > 1) out += "." + ds.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += ebuf;
  } else if (exp < 0) {
    // Leading zeros come first: 0.0012 is digits "12" with exponent -3, so two zeros go after "0."
    // giving "0.0012".
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + ds;
  } else {
    // The point goes after exp+1 digits: 123.45 is "12345" with exponent 2, giving "123.45"; 3.0
    // is "3" with exponent 0, padded to "3.0".
    const auto point = static_cast<std::size_t>(exp) + 1;
    if (ds.size() <= point)
      out = ds + std::string(point - ds.size(), '0') + ".0";
    else
      out = ds.substr(0, point) + "." + ds.substr(point);
  }
  return negative ? "-" + out : out;
}

}  // namespace

void FTPHandler::ftp_STAT(const std::string& path) {
  // With no argument the reply summarizes the session; with a path it lists that path on the
  // control connection as LIST would.
  if (path.empty()) {
    std::vector<std::string> s;
    const Address& local = local_address();
    s.push_back("Connected to: " + local.host + ":" + std::to_string(local.port));
    if (authenticated)
      s.push_back("Logged in as: " + username);
    else if (username.empty())
      s.push_back("Waiting for username.");
    else
      s.push_back("Waiting for password.");
    s.push_back(std::string("TYPE: ") + (_current_type == "a" ? "ASCII" : "Binary") +
                "; STRUcture: File; MODE: Stream");
    // A waiting passive acceptor is reported before any data channel; a channel that is not a
    // DTPHandler is reported as closed.
    if (_dtp_acceptor) {
      s.push_back("Passive data channel waiting for connection.");
    } else if (const auto dc = std::dynamic_pointer_cast<DTPHandler>(data_channel)) {
      s.push_back("Data connection open:");
      s.push_back("Total bytes sent: " + std::to_string(dc->tot_bytes_sent));
      s.push_back("Total bytes received: " + std::to_string(dc->tot_bytes_received));
      s.push_back("Transfer elapsed time: " + shortest_decimal(dc->get_elapsed_time()) + " secs");
    } else {
      s.push_back("Data connection closed.");
    }
    std::string lines;
    for (const std::string& item : s) lines += " " + item + "\r\n";
    push("211-FTP server status:\r\n");
    push(lines);
    respond("211 End of status.");
    return;
  }

  const std::string line = fs->fs2ftp(path);
  std::unique_ptr<LineIterator> lines;
  // If the listing cannot be built the command ends here, before any 213 line is pushed.
  if (!detail::answer_view_failure(*this, [&] { lines = detail::list_lines(*this, path); })) return;
  push("213-Status of \"" + line + "\":\r\n");
  // Already encoded by the formatter: queued as bytes, behind the first line and before the last.
  push_with_producer(std::make_shared<BufferedIteratorProducer>(std::move(lines)));
  respond("213 End of status.");
}

void FTPHandler::ftp_FEAT(const std::string&) {
  const CommandTable& cmds = get_proto_cmds();
  // The set sorts and drops duplicates; UTF8 and TVFS are always offered, the others only when the
  // command table has them.
  std::set<std::string> features{"UTF8", "TVFS"};
  for (const char* key : {"EPRT", "EPSV", "MDTM", "MFMT", "SIZE"})
    if (cmds.contains(key)) features.insert(key);
  features.insert(_extra_feats.begin(), _extra_feats.end());
  if (cmds.contains("MLST") || cmds.contains("MLSD")) {
    std::string facts;
    for (const std::string& fact : _available_facts) {
      const bool current =
          std::find(_current_facts.begin(), _current_facts.end(), fact) != _current_facts.end();
      // Enabled facts are starred: with type, size and modify available and type, size current,
      // the feature reads "MLST type*;size*;modify;".
      facts += fact + (current ? "*;" : ";");
    }
    features.insert("MLST " + facts);
  }
  if (cmds.contains("REST")) features.insert("REST STREAM");
  std::string lines;
  for (const std::string& f : features) lines += " " + f + "\r\n";
  push("211-Features supported:\r\n");
  push(lines);
  respond("211 End FEAT.");
}

void FTPHandler::ftp_OPTS(const std::string& line) {
  // At most one blank is allowed, separating the command name from its value.
  const auto blanks = std::count(line.begin(), line.end(), ' ');
  if (blanks > 1) {
    respond("501 Invalid number of arguments.");
    return;
  }
  std::string cmd = line;
  std::string value;
  if (blanks == 1) {
    const std::size_t at = line.find(' ');
    cmd = line.substr(0, at);
    value = line.substr(at + 1);
    if (value.find(';') == std::string::npos) {
      respond("501 Invalid argument.");
      return;
    }
  }
  // Only MLST is accepted, in any letter case, and only when the command table offers it.
  if (ascii_upper(cmd) != "MLST" || !get_proto_cmds().contains("MLST")) {
    respond("501 Unsupported command \"" + cmd + "\".");
    return;
  }
  std::vector<std::string> selected;
  std::size_t start = 0;
  // Facts are split on ';', lower-cased and kept only if available, in the order given; "MLST
  // Type;SIZE;bogus;" selects type and size and replaces the earlier selection.
  for (;;) {
    const std::size_t end = value.find(';', start);
    std::string fact = ascii_lower(value.substr(start, end - start));
    if (std::find(_available_facts.begin(), _available_facts.end(), fact) != _available_facts.end())
      selected.push_back(std::move(fact));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  _current_facts = std::move(selected);
  std::string reply = "200 MLST OPTS ";
  for (const std::string& fact : _current_facts) reply += fact + ";";
  respond(reply);
}

void FTPHandler::ftp_HELP(const std::string& line) {
  const CommandTable& cmds = get_proto_cmds();
  if (!line.empty()) {
    if (const CommandRow* row = cmds.find(ascii_upper(line)))
      respond("214 " + row->help);
    else
      respond("501 Unrecognized command.");
    return;
  }
  const std::vector<std::string> keys = cmds.help_keys();
  std::string text;
  // Each key follows one space and is padded to six columns, eight per row; the row break also
  // closes the last row, so ten keys make rows of eight and two.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    text += ' ';
    text += keys[i];
    if (keys[i].size() < 6) text.append(6 - keys[i].size(), ' ');
    if (i % 8 == 7 || i + 1 == keys.size()) text += "\r\n";
  }
  push("214-The following commands are recognized:\r\n");
  push(text);
  respond("214 Help command successful.");
}

void FTPHandler::ftp_SITE_HELP(const std::string& line) {
  const CommandTable& cmds = get_proto_cmds();
  if (!line.empty()) {
    if (const CommandRow* row = cmds.find(ascii_upper(line)))
      respond("214 " + row->help);
    else
      respond("501 Unrecognized SITE command.");
    return;
  }
  std::string text;
  // One SITE command per line, each indented by a space.
  for (const std::string& key : cmds.site_help_keys()) text += " " + key + "\r\n";
  push("214-The following SITE commands are recognized:\r\n");
  push(text);
  respond("214 Help SITE command successful.");
}

void FTPHandler::ftp_ALLO(const std::string&) { respond("202 No storage allocation necessary."); }

void FTPHandler::ftp_STRU(const std::string& line) {
  const std::string stru = ascii_upper(line);
  // Only file structure is supported; P and R are known but answered 504, anything else 501.
  if (stru == "F")
    respond("200 File transfer structure set to: F.");
  else if (stru == "P" || stru == "R")
    respond("504 Unimplemented STRU type.");
  else
    respond("501 Unrecognized STRU type.");
}

void FTPHandler::ftp_MODE(const std::string& line) {
  const std::string mode = ascii_upper(line);
  // Only stream mode is supported; B and C are known but answered 504, anything else 501.
  if (mode == "S")
    respond("200 Transfer mode set to: S");
  else if (mode == "B" || mode == "C")
    respond("504 Unimplemented MODE type.");
  else
    respond("501 Unrecognized MODE type.");
}

}  // namespace quaywire
