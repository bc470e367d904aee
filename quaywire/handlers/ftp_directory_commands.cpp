// FTPHandler: CWD, CDUP, MKD, RMD, DELE, RNFR, RNTO, SIZE, MDTM, MFMT and SITE CHMOD (with the
// X aliases). Path arguments arrive as real paths inside the home, their letter already granted.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/handlers/view_failure.hpp"

namespace quaywire {
namespace {

using detail::answer_view_failure;

// 257 replies quote a path; a double quote inside it is written twice.
std::string double_quotes(const std::string& path) {
  // Copies each character and writes a second quote after every double quote, so `/x"y` becomes
  // `/x""y`; other characters pass unchanged.
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

// Counts characters, not bytes: a byte of the form 10xxxxxx continues the character before it and
// is skipped, so a two-byte character counts once.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// YYYYMMDDHHMMSS of `t` (fraction dropped), or nothing when the host cannot convert it or its
// year does not fit four digits.
std::optional<std::string> time_text(double t, bool gmt) {
  // NaN and infinities are refused before any cast, because converting them to time_t would be
  // undefined.
  if (!std::isfinite(t)) return std::nullopt;
  const double whole = std::floor(t);
  // A value outside time_t's range would also make the cast undefined; the upper bound is
  // exclusive. Example: t = 1.9 floors to 1, which gives 19700101000001 in UTC.
  if (whole < static_cast<double>(std::numeric_limits<std::time_t>::min()) ||
      whole >= static_cast<double>(std::numeric_limits<std::time_t>::max()))
    return std::nullopt;
  const auto secs = static_cast<std::time_t>(whole);
  std::tm tm{};
  if ((gmt ? ::gmtime_r(&secs, &tm) : ::localtime_r(&secs, &tm)) == nullptr) return std::nullopt;
  // tm_year counts from 1900, so these bounds keep the year between 0001 and 9999, and %04d then
  // writes exactly four digits into buf.
  if (tm.tm_year < 1 - 1900 || tm.tm_year > 9999 - 1900) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf);
}

// Seconds since the epoch of a YYYYMMDDHHMMSS text read as UTC, or nothing when it is not a real
// date and time of day between years 0001 and 9999.
std::optional<std::int64_t> parse_time_text(std::string_view text) {
  // The text must be exactly 14 characters, all of them ASCII digits, before any field is read.
  if (text.size() != 14) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Reads `len` digits starting at `at`; every character is already known to be a digit, and no
  // field is longer than four digits, so the value cannot overflow.
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year{num(0, 4)}, month{static_cast<unsigned>(num(4, 2))},
                            day{static_cast<unsigned>(num(6, 2))}};
  const int hh = num(8, 2), mm = num(10, 2), ss = num(12, 2);
  // chrono accepts year 0, so the year is checked separately; date.ok() refuses a month of 13 or
  // day 31 of a 30-day month, and an hour of 24 fails here.
  if (num(0, 4) < 1 || !date.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  // sys_days counts days from 1970-01-01 and is negative before it; for example 19700102000000
  // gives 1 day, so 86400.
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace

void FTPHandler::ftp_CWD(const std::string& path) {
  // chdir runs under the logged-in user; when answer_view_failure returns false, no 250 is sent.
  // The reply shows fs->cwd after the change.
  if (!answer_view_failure(*this, [&] { run_as_current_user([&] { fs->chdir(path); }); })) return;
  // Unlike PWD's 257 reply, this one leaves double quotes as they are.
  respond("250 \"" + fs->cwd + "\" is the current directory.");
}

void FTPHandler::ftp_XCWD(const std::string& path) { ftp_CWD(path); }

// CDUP does no path work of its own: it changes to the path it is given.
void FTPHandler::ftp_CDUP(const std::string& path) { ftp_CWD(path); }

void FTPHandler::ftp_XCUP(const std::string& path) { ftp_CDUP(path); }

void FTPHandler::ftp_MKD(const std::string& path) {
  // The FTP form of the path is taken before mkdir, for the reply.
  const std::string line = fs->fs2ftp(path);
  if (!answer_view_failure(*this, [&] { run_as_current_user([&] { fs->mkdir(path); }); })) return;
  respond("257 \"" + double_quotes(line) + "\" directory created.");
}

void FTPHandler::ftp_XMKD(const std::string& path) { ftp_MKD(path); }

void FTPHandler::ftp_RMD(const std::string& path) {
  // Resolved paths are compared, so another spelling of the home, or a link to it, is also
  // refused. This check runs without impersonation.
  if (fs->realpath(path) == fs->realpath(fs->root)) {
    respond("550 Can't remove root directory.");
    return;
  }
  if (!answer_view_failure(*this, [&] { run_as_current_user([&] { fs->rmdir(path); }); })) return;
  respond("250 Directory removed.");
}

void FTPHandler::ftp_XRMD(const std::string& path) { ftp_RMD(path); }

void FTPHandler::ftp_DELE(const std::string& path) {
  if (!answer_view_failure(*this, [&] { run_as_current_user([&] { fs->remove(path); }); })) return;
  respond("250 File removed.");
}

void FTPHandler::ftp_RNFR(const std::string& path) {
  // Only checks and records the source; nothing is renamed until RNTO.
  if (!fs->lexists(path)) {
    respond("550 No such file or directory.");
  } else if (fs->realpath(path) == fs->realpath(fs->root)) {
    respond("550 Can't rename home directory.");
  } else {
    // A second RNFR replaces the stored source.
    _rnfr = path;
    respond("350 Ready for destination name.");
  }
}

void FTPHandler::ftp_RNTO(const std::string& path) {
  if (!_rnfr) {
    respond("503 Bad sequence of commands: use RNFR first.");
    return;
  }
  // Forgotten before the rename, so that whatever happens a second RNTO needs a new RNFR.
  const std::string src = std::move(*_rnfr);
  _rnfr.reset();
  if (!answer_view_failure(*this, [&] { run_as_current_user([&] { fs->rename(src, path); }); }))
    return;
  respond("250 Renaming ok.");
}

void FTPHandler::ftp_SIZE(const std::string& path) {
  const std::string line = fs->fs2ftp(path);
  // _current_type starts as "a", so a client must send a TYPE that changes it before SIZE works.
  if (_current_type == "a") {
    respond("550 SIZE not allowed in ASCII mode.");
    return;
  }
  // Directories and missing paths get 550 without any impersonated call.
  if (!fs->isfile(fs->realpath(path))) {
    respond("550 " + line + " is not retrievable.");
    return;
  }
  std::int64_t size = 0;
  // size is set only when the call succeeds; on failure the handler returns before replying 213.
  if (!answer_view_failure(*this,
                           [&] { size = run_as_current_user([&] { return fs->getsize(path); }); }))
    return;
  respond("213 " + std::to_string(size));
}

void FTPHandler::ftp_MDTM(const std::string& path) {
  const std::string line = fs->fs2ftp(path);
  if (!fs->isfile(fs->realpath(path))) {
    respond("550 " + line + " is not retrievable");
    return;
  }
  double mtime = 0;
  if (!answer_view_failure(
          *this, [&] { mtime = run_as_current_user([&] { return fs->getmtime(path); }); }))
    return;
  // Fractional seconds are dropped; the time is shown in UTC or local time according to
  // use_gmt_times.
  const std::optional<std::string> text = time_text(mtime, use_gmt_times);
  if (!text) {
    respond("550 Can't determine file's last modification time.");
    return;
  }
  respond("213 " + *text);
}

void FTPHandler::ftp_MFMT(const std::string& path, const std::string& timeval) {
  const std::string line = fs->fs2ftp(path);
  const std::string bad_format = "550 Invalid time format; expected: YYYYMMDDHHMMSS.";
  // The length is counted in characters, so a 14-character value containing non-ASCII passes here
  // but fails parse_time_text's digit check, which gives the same reply.
  if (utf8_length(timeval) != 14) {
    respond(bad_format);
    return;
  }
  // The order matters: a bad length is reported before a bad file, and the file is checked before
  // the digits are parsed.
  if (!fs->isfile(fs->realpath(path))) {
    respond("550 " + line + " is not retrievable");
    return;
  }
  // Always UTC on the way in, whatever use_gmt_times says about the reply.
  const std::optional<std::int64_t> when = parse_time_text(timeval);
  if (!when) {
    respond(bad_format);
    return;
  }
  double mtime = 0;
  // Setting and reading back the time run inside one failure check; the reply shows the time read
  // back, not the parsed value.
  if (!answer_view_failure(*this, [&] {
        run_as_current_user([&] { fs->utime(path, static_cast<double>(*when)); });
        mtime = run_as_current_user([&] { return fs->getmtime(path); });
      }))
    return;
  const std::optional<std::string> text = time_text(mtime, use_gmt_times);
  if (!text) {
    respond("550 Can't determine file's last modification time.");
    return;
  }
  // Example: "213 Modify=19700101000001; /a.txt."
  respond("213 Modify=" + *text + "; " + line + ".");
}

void FTPHandler::ftp_SITE_CHMOD(const std::string& path, const std::string& mode) {
  // The mode must have 3 or 4 octal digits; after a bad character the loop keeps going, but ok
  // stays false. For example "755" gives 7*64+5*8+5 = 493.
  bool ok = mode.size() == 3 || mode.size() == 4;
  mode_t value = 0;
  for (char c : mode) {
    ok = ok && c >= '0' && c <= '7';
    value = value * 8 + static_cast<mode_t>(c - '0');
  }
  if (!ok) {
    respond("501 Invalid SITE CHMOD format.");
    return;
  }
  if (!answer_view_failure(*this, [&] { run_as_current_user([&] { fs->chmod(path, value); }); }))
    return;
  respond("200 SITE CHMOD successful.");
}

}  // namespace quaywire
