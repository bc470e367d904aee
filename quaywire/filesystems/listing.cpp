// LIST and MLSx lines, produced one entry at a time so that a directory of any size is listed
// with one status call per line taken and no line kept after it is handed out.
#include "quaywire/filesystems/listing.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include "quaywire/filesystems/abstracted_fs.hpp"
#include "quaywire/filesystems/posix_path.hpp"

namespace quaywire {

namespace {

// Abbreviated month names indexed by tm_mon (0 to 11), written the same whatever the host's
// locale.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// 180 days in seconds (15,552,000). An entry whose modification time is older than now by more
// than this shows its year in place of the time of day. A future time gives a negative difference,
// so it keeps the time form.
constexpr double kSixMonths = 180.0 * 24 * 60 * 60;

// A view with no cmd_channel gets the default settings: GMT times and replacement of characters
// the encoding cannot represent.
ListingSettings settings_of(const AbstractedFS& fs) {
  return fs.cmd_channel != nullptr ? fs.cmd_channel->listing_settings() : ListingSettings{};
}

// Broken-down time, or nullopt when the host cannot convert it or its year has not four digits
// (the date forms promise four). Both kinds take the same fallbacks.
std::optional<std::tm> broken_down(std::time_t t, bool gmt) {
  std::tm tm{};
  if ((gmt ? ::gmtime_r(&t, &tm) : ::localtime_r(&t, &tm)) == nullptr) return std::nullopt;
  // tm_year counts from 1900, so these bounds accept the years 1 to 9999 only. A timestamp in the
  // year 10000 gives nullopt.
  if (tm.tm_year < 1 - 1900 || tm.tm_year > 9999 - 1900) return std::nullopt;
  return tm;
}

// Right-aligns `value` in `width` columns. A longer value is never cut, so it widens the line
// instead.
void pad_left(std::string& out, std::string_view value, std::size_t width) {
  if (value.size() < width) out.append(width - value.size(), ' ');
  out += value;
}

// Left-aligns `value` in `width` columns. A longer value is never cut.
void pad_right(std::string& out, std::string_view value, std::size_t width) {
  out += value;
  if (value.size() < width) out.append(width - value.size(), ' ');
}

template <class Int>
std::string to_base(Int value, int base) {
  // 32 characters hold any 64-bit value in base 8 (at most 22 digits) or base 16.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, base);
  return std::string(buf, end);
}

// Rethrows the captured exception only to test its type. Anything other than std::system_error or
// FilesystemError is not an examine failure, so it propagates even under ignore_err.
bool is_examine_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error&) {
    return true;
  } catch (const FilesystemError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Example: a directory with mode 02755 gives "drwxr-sr-x". The setgid bit together with group
// execute puts 's' in the group's execute column.
std::string filemode(mode_t mode) {
  std::string s(10, '-');
  switch (mode & S_IFMT) {
    case S_IFREG: s[0] = '-'; break;
    case S_IFDIR: s[0] = 'd'; break;
    case S_IFLNK: s[0] = 'l'; break;
    case S_IFBLK: s[0] = 'b'; break;
    case S_IFCHR: s[0] = 'c'; break;
    case S_IFIFO: s[0] = 'p'; break;
    case S_IFSOCK: s[0] = 's'; break;
    default: s[0] = '?';
  }
  const mode_t read_bits[3] = {S_IRUSR, S_IRGRP, S_IROTH};
  const mode_t write_bits[3] = {S_IWUSR, S_IWGRP, S_IWOTH};
  const mode_t exec_bits[3] = {S_IXUSR, S_IXGRP, S_IXOTH};
  const mode_t special[3] = {S_ISUID, S_ISGID, S_ISVTX};
  const char special_letter[3] = {'s', 's', 't'};
  for (int k = 0; k < 3; ++k) {
    if (mode & read_bits[k]) s[1 + 3 * k] = 'r';
    if (mode & write_bits[k]) s[2 + 3 * k] = 'w';
    bool x = mode & exec_bits[k];
    // A special bit without the matching execute bit shows the letter in upper case, as 'S' or 'T'
    // ('s' - 'a' + 'A').
    if (mode & special[k])
      s[3 + 3 * k] = x ? special_letter[k] : static_cast<char>(special_letter[k] - 'a' + 'A');
    else if (x)
      s[3 + 3 * k] = 'x';
  }
  return s;
}

// --- LIST

ListFormatter::ListFormatter(std::shared_ptr<AbstractedFS> fs, std::string basedir,
                             std::vector<std::string> listing, bool ignore_err)
    : fs_(std::move(fs)),
      basedir_(std::move(basedir)),
      listing_(std::move(listing)),
      ignore_err_(ignore_err) {}

// Runs at the first next(), so all lines of one listing share one snapshot of settings and
// encoding. They also share one `now_`, so the six-month test uses the same reference time for
// every entry.
void ListFormatter::start() {
  started_ = true;
  settings_ = settings_of(*fs_);
  encoding_ = fs_->encoding;
  now_ = fs_->wall_clock();
}

// Caches whatever get_user_by_uid returns for the id. The returned reference stays valid after
// later inserts because unordered_map does not move its elements on rehash.
const std::string& ListFormatter::user_name(uid_t uid) {
  auto it = users_.find(uid);
  if (it == users_.end()) it = users_.emplace(uid, fs_->get_user_by_uid(uid)).first;
  return it->second;
}

const std::string& ListFormatter::group_name(gid_t gid) {
  auto it = groups_.find(gid);
  if (it == groups_.end()) it = groups_.emplace(gid, fs_->get_group_by_gid(gid)).first;
  return it->second;
}

// Each call returns at most one line. The loop only continues past entries skipped under
// ignore_err.
std::optional<std::string> ListFormatter::next() {
  if (!started_) start();
  while (index_ < listing_.size()) {
    // The name is moved out of `listing_`, so the vector keeps no copy once the entry is handed
    // out. The index advances before lstat, so an entry that throws is not tried again by the next
    // call.
    std::string name = std::move(listing_[index_++]);
    std::string file = detail::join(basedir_, name);
    StatResult st;
    try {
      // lstat rather than stat: a symbolic link is listed as itself, with type 'l' and its own
      // size, and its target is appended below.
      st = fs_->lstat(file);
    } catch (...) {
      if (ignore_err_ && is_examine_failure(std::current_exception())) continue;
      throw;
    }

    const bool gmt = settings_.use_gmt_times;
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // Example: an mtime 200 days before now_ gives 17,280,000 > 15,552,000, so the year form is
    // used.
    bool year_form = now_ - mtime > kSixMonths;
    std::optional<std::tm> tm = broken_down(st.st_mtim.tv_sec, gmt);
    // An unconvertible mtime falls back to the current time in the time form. If that also fails,
    // an all-zero tm with day 1 is used and prints as "Jan 01 00:00".
    if (!tm) {
      year_form = false;
      tm = broken_down(static_cast<std::time_t>(now_), gmt);
      if (!tm) {
        tm.emplace();
        tm->tm_mday = 1;
      }
    }
    char date[32];
    // The two spaces before the year make the four-digit year as wide as the five-character HH:MM
    // of the other form.
    if (year_form)
      std::snprintf(date, sizeof date, "%s %02d  %04d", kMonths[tm->tm_mon], tm->tm_mday,
                    tm->tm_year + 1900);
    else
      std::snprintf(date, sizeof date, "%s %02d %02d:%02d", kMonths[tm->tm_mon], tm->tm_mday,
                    tm->tm_hour, tm->tm_min);

    std::string shown = name;
    if (S_ISLNK(st.st_mode)) {
      try {
        shown += " -> " + fs_->readlink(file);
      } catch (...) {
        // An unreadable link target keeps the entry under ignore_err but drops the " -> target"
        // part. A failed lstat, by contrast, drops the whole entry.
        if (!(ignore_err_ && is_examine_failure(std::current_exception()))) throw;
      }
    }

    std::string line = filemode(st.st_mode);
    line += ' ';
    // A link count of 0 is shown as 1.
    pad_left(line, std::to_string(st.st_nlink == 0 ? 1 : st.st_nlink), 3);
    line += ' ';
    pad_right(line, user_name(st.st_uid), 8);
    line += ' ';
    pad_right(line, group_name(st.st_gid), 8);
    line += ' ';
    pad_left(line, std::to_string(st.st_size), 8);
    line += ' ';
    line += date;
    line += ' ';
    line += shown;
    line += "\r\n";
    // Under Errors::strict a name the encoding cannot represent throws here, and the entry's line
    // is lost.
    return encode(line, encoding_, settings_.unicode_errors);
  }
  return std::nullopt;
}

// --- MLSx

namespace {

// In the order the facts are written (sorted by name).
enum Fact : unsigned {
  // The bits follow the alphabetical order of the fact names. next() tests them in this order, so
  // the facts always come out sorted, whatever order the client asked for.
  kCreate = 1u << 0,
  kModify = 1u << 1,
  kPerm = 1u << 2,
  kSize = 1u << 3,
  kType = 1u << 4,
  kUnique = 1u << 5,
  kUnixGid = 1u << 6,
  kUnixMode = 1u << 7,
  kUnixUid = 1u << 8,
};

// Exact, case-sensitive match. An unknown name gives 0 and is ignored. A name asked for twice sets
// the same bit, so its fact is written once.
unsigned fact_bit(std::string_view name) {
  constexpr std::pair<std::string_view, Fact> kFacts[] = {
      {"create", kCreate}, {"modify", kModify},    {"perm", kPerm},
      {"size", kSize},     {"type", kType},        {"unique", kUnique},
      {"unix.gid", kUnixGid}, {"unix.mode", kUnixMode}, {"unix.uid", kUnixUid}};
  for (const auto& [n, bit] : kFacts)
    if (n == name) return bit;
  return 0;
}

// Writes fact=YYYYMMDDHHMMSS; (14 digits). When the time cannot be broken down, the fact is left
// out of the line entirely rather than filled with a fallback.
void append_timeval(std::string& out, const char* fact, std::time_t t, bool gmt) {
  std::optional<std::tm> tm = broken_down(t, gmt);
  if (!tm) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s=%04d%02d%02d%02d%02d%02d;", fact, tm->tm_year + 1900,
                tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
  out += buf;
}

}  // namespace

MlsxFormatter::MlsxFormatter(std::shared_ptr<AbstractedFS> fs, std::string basedir,
                             std::vector<std::string> listing, std::string perms,
                             std::vector<std::string> facts, bool ignore_err)
    : fs_(std::move(fs)),
      basedir_(std::move(basedir)),
      listing_(std::move(listing)),
      perms_(std::move(perms)),
      facts_(std::move(facts)),
      ignore_err_(ignore_err) {}

// Example: perms "elradfmwMT" gives permfile_ "radfwMT" (c, e, l, m and p removed). permdir_
// becomes "eldfmMT" (a, r and w removed), then "eldfmMTc" because w, a or f is present, then
// "eldfmMTcp" because d is present.
void MlsxFormatter::start() {
  started_ = true;
  settings_ = settings_of(*fs_);
  encoding_ = fs_->encoding;
  for (char c : perms_) {
    if (c != 'a' && c != 'r' && c != 'w') permdir_ += c;
    if (c != 'c' && c != 'e' && c != 'l' && c != 'm' && c != 'p') permfile_ += c;
  }
  if (perms_.find_first_of("waf") != std::string::npos) permdir_ += 'c';
  if (perms_.find('d') != std::string::npos) permdir_ += 'p';
  for (const auto& f : facts_) wanted_ |= fact_bit(f);
}

std::optional<std::string> MlsxFormatter::next() {
  if (!started_) start();
  while (index_ < listing_.size()) {
    std::string name = std::move(listing_[index_++]);
    StatResult st;
    try {
      // stat follows links, unlike LIST, so a link to a directory is described as its target. A
      // dangling link fails here and is skipped or propagated by ignore_err.
      st = fs_->stat(detail::join(basedir_, name));
    } catch (...) {
      if (ignore_err_ && is_examine_failure(std::current_exception())) continue;
      throw;
    }
    const bool gmt = settings_.use_gmt_times;
    const bool dir = S_ISDIR(st.st_mode);
    std::string line;
    // The "create" fact is filled from st_ctim, the inode's status-change time.
    if (wanted_ & kCreate) append_timeval(line, "create", st.st_ctim.tv_sec, gmt);
    if (wanted_ & kModify) append_timeval(line, "modify", st.st_mtim.tv_sec, gmt);
    if (wanted_ & kPerm) line += "perm=" + (dir ? permdir_ : permfile_) + ';';
    if (wanted_ & kSize) line += "size=" + std::to_string(st.st_size) + ';';
    if (wanted_ & kType) {
      // "cdir" and "pdir" are used only when "." or ".." is a directory; any non-directory is
      // "file".
      const char* type = !dir ? "file" : name == "." ? "cdir" : name == ".." ? "pdir" : "dir";
      line += std::string("type=") + type + ';';
    }
    // Device and inode in hexadecimal, joined by 'g'. Example: device 0x803 and inode 0x1a2b give
    // "unique=803g1a2b;".
    if (wanted_ & kUnique) line += "unique=" + to_base(st.st_dev, 16) + 'g' + to_base(st.st_ino, 16) + ';';
    if (wanted_ & kUnixGid) line += "unix.gid=" + std::to_string(st.st_gid) + ';';
    // Only the 0777 permission bits are written, so setuid, setgid and sticky never appear.
    // Example: 0755 gives "unix.mode=0o755;".
    if (wanted_ & kUnixMode) line += "unix.mode=0o" + to_base(st.st_mode & 0777, 8) + ';';
    if (wanted_ & kUnixUid) line += "unix.uid=" + std::to_string(st.st_uid) + ';';
    // Every fact ends in ';'. One space then separates the facts from the name, even when no facts
    // are wanted.
    line += ' ';
    line += name;
    line += "\r\n";
    return encode(line, encoding_, settings_.unicode_errors);
  }
  return std::nullopt;
}

}  // namespace quaywire
