// Path mapping and host operations of a session's view. Paths are passed to the host unchanged
// except that a NUL never reaches it.
#include "quaywire/filesystems/abstracted_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

#include "quaywire/filesystems/posix_path.hpp"
#include "quaywire/prefork/fork_safe_random.hpp"

namespace quaywire {

namespace {

using detail::check_path;
using detail::throw_os_error;

// The 37 characters a temporary name is drawn from; each of the 8 positions picks one
// independently, and mkstemp's O_EXCL retry handles any collision.
constexpr std::string_view kTempChars = "abcdefghijklmnopqrstuvwxyz0123456789_";

// Default tempname source: the distribution covers indexes 0 through 36, so every character of
// kTempChars can appear in any position.
std::string random_tempname() {
  std::mt19937_64& engine = fork_safe_random_engine();
  std::uniform_int_distribution<std::size_t> pick(0, kTempChars.size() - 1);
  std::string name(8, ' ');
  for (char& c : name) c = kTempChars[pick(engine)];
  return name;
}

// Default wall clock: seconds since the system clock's epoch as a double, keeping the sub-second
// part.
double system_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Calls getpwuid_r / getgrgid_r with a buffer that grows on ERANGE.
template <class Entry, class Lookup>
std::optional<std::string> lookup_name(Lookup lookup, char* Entry::*field) {
  // Starts at 1024 bytes and grows fourfold on each ERANGE: 1024, 4096, 16384, 65536, 262144, then
  // 1048576. Growth stops there, and a further ERANGE falls through as a failure.
  std::vector<char> buf(1024);
  for (;;) {
    Entry entry;
    Entry* found = nullptr;
    int err = lookup(&entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    // Any other error, or a successful lookup with no entry, yields nullopt so callers fall back
    // to printing the number.
    if (err != 0 || found == nullptr) return std::nullopt;
    // The name is copied out because it points into buf, which is freed when this call returns.
    return std::string(entry.*field);
  }
}

}  // namespace

// Both injection points start at their defaults; set_tempname_source and set_wall_clock can
// replace them later.
AbstractedFS::AbstractedFS(std::string root, ViewOwner* cmd_channel, std::string encoding)
    : root(std::move(root)),
      cmd_channel(cmd_channel),
      encoding(std::move(encoding)),
      tempname_source_(random_tempname),
      wall_clock_(system_clock_seconds) {}

// --- Path mapping

std::string AbstractedFS::ftpnorm(std::string_view ftppath) const {
  // Relative paths are joined to the virtual cwd before normalising, so the result is anchored at
  // the virtual root.
  std::string p = detail::isabs(ftppath) ? detail::normpath(ftppath)
                                         : detail::normpath(detail::join(cwd, ftppath));
  // Counts leading slash pairs and erases that many characters, leaving exactly one leading slash.
  // For example, "//a" gives slashes 1 and becomes "/a", and "///a" gives 2 and also becomes "/a".
  std::size_t slashes = 0;
  while (slashes + 1 < p.size() && p[slashes] == '/' && p[slashes + 1] == '/') ++slashes;
  p.erase(0, slashes);
  // Anything that is not absolute at this point falls back to the virtual root.
  if (!detail::isabs(p)) return "/";
  return p;
}

std::string AbstractedFS::ftp2fs(std::string_view ftppath) const {
  // When the home is the host root, the normalised virtual path already is the real path.
  if (detail::normpath(root) == "/") return detail::normpath(ftpnorm(ftppath));
  // ftpnorm's result starts with "/"; dropping it lets the virtual path be joined beneath root.
  // For example, root "/home/u" and "/pub/a" give "/home/u/pub/a".
  std::string p = ftpnorm(ftppath).substr(1);
  return detail::normpath(detail::join(root, p));
}

std::string AbstractedFS::fs2ftp(std::string_view fspath) const {
  std::string p = detail::isabs(fspath) ? detail::normpath(fspath)
                                        : detail::normpath(detail::join(root, fspath));
  // A path holding a NUL, or one whose resolved form leaves the home, maps to the virtual root
  // instead of throwing.
  if (p.find('\0') != std::string::npos || !validpath(p)) return "/";
  // Only a path lexically under the home has a virtual form; a link elsewhere that resolves
  // inside would otherwise be cut at a meaningless place.
  std::string home = detail::normpath(root);
  if (p == home) return "/";
  if (home == "/") return p;
  // A '/' must follow the home prefix: with home "/home/u", "/home/ux" maps to "/" while
  // "/home/u/x" maps to "/x". For a shorter path the prefix compare fails first, so the index is
  // never read past the end.
  if (p.compare(0, home.size(), home) != 0 || p[home.size()] != '/') return "/";
  return p.substr(home.size());
}

bool AbstractedFS::validpath(std::string_view path) const {
  // Both sides are resolved, so links are followed before the containment test.
  std::string home = realpath(root);
  std::string resolved = realpath(path);
  // A trailing slash on both sides makes the prefix test match whole components: "/home/ux/" does
  // not start with "/home/u/", while "/home/u/" itself does.
  if (home.back() != '/') home += '/';
  if (resolved.back() != '/') resolved += '/';
  return resolved.compare(0, home.size(), home) == 0;
}

std::string AbstractedFS::realpath(std::string_view path) const { return detail::realpath(path); }

// --- Operations

std::unique_ptr<File> AbstractedFS::open(const std::string& filename, std::string_view mode) {
  // The mode is parsed first, so an invalid mode throws std::invalid_argument before the path is
  // checked or anything is opened.
  int flags = open_flags_for_mode(mode);
  check_path(filename);
  int fd = ::open(filename.c_str(), flags, 0666);
  if (fd < 0) throw_os_error(errno, "open", filename);
  // A directory opens for reading on POSIX, but no file can be read from it.
  struct ::stat st;
  // The descriptor is closed before throwing, so a rejected directory does not leak it. If fstat
  // itself fails, the file is returned as opened.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw_os_error(EISDIR, "open", filename);
  }
  return std::make_unique<FdFile>(fd, filename, std::string(mode));
}

std::unique_ptr<FileWrapper> AbstractedFS::mkstemp(std::string_view suffix, std::string_view prefix,
                                                   std::optional<std::string> dir,
                                                   std::string_view mode) {
  int flags = open_flags_for_mode(mode) & O_APPEND;  // the rest is fixed: a new file, read-write
  if (!dir) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset TMPDIR and an empty one both select /tmp.
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  check_path(*dir);
  check_path(prefix);
  check_path(suffix);
  for (int attempt = 0; attempt < kMkstempAttempts; ++attempt) {
    // Each attempt asks the tempname source for a fresh candidate. An injected source that returns
    // a constant name therefore collides on every attempt and ends in the EEXIST error below.
    std::string file =
        detail::join(*dir, std::string(prefix) + tempname_source_() + std::string(suffix));
    // The joined name is checked as well, since an injected tempname source may return a NUL.
    check_path(file);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
    if (fd < 0) {
      // Only a name collision is retried; any other refusal, such as EACCES, ends the search at
      // once.
      if (errno == EEXIST) continue;
      throw_os_error(errno, "mkstemp", file);
    }
    // name() carries the absolute form even when dir is relative.
    std::string name = detail::abspath(file);
    return std::make_unique<FileWrapper>(std::make_unique<FdFile>(fd, name, std::string(mode)),
                                         name);
  }
  throw std::system_error(EEXIST, std::generic_category(), "No usable temporary file name found");
}

void AbstractedFS::chdir(const std::string& path) {
  check_path(path);
  // O_PATH checks existence and type; search permission on the directory itself is what chdir
  // needs beyond that, asked for the effective user as chdir would.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, "chdir", path);
  ::close(fd);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) throw_os_error(errno, "chdir", path);
  // cwd changes only after both checks pass; a path outside the home becomes "/" through fs2ftp.
  cwd = fs2ftp(path);
}

void AbstractedFS::mkdir(const std::string& path) {
  check_path(path);
  if (::mkdir(path.c_str(), 0777) != 0) throw_os_error(errno, "mkdir", path);
}

std::vector<std::string> AbstractedFS::listdir(const std::string& path) {
  check_path(path);
  // O_DIRECTORY makes a non-directory fail here with ENOTDIR.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, "listdir", path);
  DIR* dir = ::fdopendir(fd);
  // On failure fdopendir leaves the descriptor with the caller, so it is closed here. On success
  // the DIR owns it, and closedir releases it.
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    throw_os_error(err, "listdir", path);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which could overwrite errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) throw_os_error(err, "listdir", path);
  return names;
}

void AbstractedFS::rmdir(const std::string& path) {
  check_path(path);
  if (::rmdir(path.c_str()) != 0) throw_os_error(errno, "rmdir", path);
}

void AbstractedFS::remove(const std::string& path) {
  check_path(path);
  if (::unlink(path.c_str()) != 0) throw_os_error(errno, "remove", path);
}

void AbstractedFS::rename(const std::string& src, const std::string& dst) {
  check_path(src);
  check_path(dst);
  if (::rename(src.c_str(), dst.c_str()) != 0) throw_os_error(errno, "rename", src);
}

void AbstractedFS::chmod(const std::string& path, mode_t mode) {
  check_path(path);
  if (::chmod(path.c_str(), mode) != 0) throw_os_error(errno, "chmod", path);
}

StatResult AbstractedFS::stat(const std::string& path) {
  check_path(path);
  StatResult st;
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, "stat", path);
  return st;
}

StatResult AbstractedFS::lstat(const std::string& path) {
  check_path(path);
  StatResult st;
  if (::lstat(path.c_str(), &st) != 0) throw_os_error(errno, "lstat", path);
  return st;
}

std::string AbstractedFS::readlink(const std::string& path) {
  check_path(path);
  // readlink neither terminates the result nor reports truncation, so a result that fills the
  // buffer may be cut. A 256-byte target returns n = 256; the buffer grows to 512, and the next
  // call returns 256 < 512.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw_os_error(errno, "readlink", path);
    if (static_cast<std::size_t>(n) < buf.size()) return buf.substr(0, static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

void AbstractedFS::utime(const std::string& path, double timeval) {
  check_path(path);
  // floor keeps the nanoseconds non-negative for times before the epoch: -1.5 gives tv_sec -2 and
  // tv_nsec 500000000.
  double whole = std::floor(timeval);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(whole);
  // The clamp keeps the product for a fraction just under one from reaching 1000000000, which
  // utimensat rejects.
  ts.tv_nsec = std::min(static_cast<long>((timeval - whole) * 1e9), 999999999L);
  const struct timespec times[2] = {ts, ts};
  // Flags 0 follows a final symlink, so the target's times are set.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_os_error(errno, "utime", path);
}

bool AbstractedFS::isfile(const std::string& path) {
  StatResult st;
  // The NUL test comes first, so c_str() never hands the host a shortened path. Any stat failure
  // simply reads as false.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

bool AbstractedFS::isdir(const std::string& path) {
  StatResult st;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool AbstractedFS::islink(const std::string& path) {
  StatResult st;
  // lstat examines the link itself, so a dangling link still counts as a link.
  return path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0 &&
         S_ISLNK(st.st_mode);
}

bool AbstractedFS::lexists(const std::string& path) {
  StatResult st;
  // lstat is used here as well, so a dangling link still counts as existing.
  return path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0;
}

// Unlike the is* checks, this goes through stat and so throws for a missing path or a NUL.
std::int64_t AbstractedFS::getsize(const std::string& path) { return stat(path).st_size; }

double AbstractedFS::getmtime(const std::string& path) {
  StatResult st = stat(path);
  // The nanoseconds become the fractional part of the seconds.
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

std::string AbstractedFS::get_user_by_uid(uid_t uid) {
  auto name = lookup_name<struct passwd>(
      [uid](struct passwd* e, char* b, std::size_t n, struct passwd** r) {
        return ::getpwuid_r(uid, e, b, n, r);
      },
      &passwd::pw_name);
  // A uid with no entry, or a lookup that fails, is printed as its number, for example "1001".
  return name ? *name : std::to_string(uid);
}

std::string AbstractedFS::get_group_by_gid(gid_t gid) {
  auto name = lookup_name<struct group>(
      [gid](struct group* e, char* b, std::size_t n, struct group** r) {
        return ::getgrgid_r(gid, e, b, n, r);
      },
      &group::gr_name);
  return name ? *name : std::to_string(gid);
}

// --- Listings

std::unique_ptr<LineIterator> AbstractedFS::format_list(std::string basedir,
                                                        std::vector<std::string> listing,
                                                        bool ignore_err) {
  // shared_from_this throws std::bad_weak_ptr when the view is not owned by a std::shared_ptr. The
  // formatter holds the returned pointer, so the view stays alive while lines are pending.
  return std::make_unique<ListFormatter>(shared_from_this(), std::move(basedir),
                                         std::move(listing), ignore_err);
}

std::unique_ptr<LineIterator> AbstractedFS::format_mlsx(std::string basedir,
                                                        std::vector<std::string> listing,
                                                        std::string perms,
                                                        std::vector<std::string> facts,
                                                        bool ignore_err) {
  return std::make_unique<MlsxFormatter>(shared_from_this(), std::move(basedir),
                                         std::move(listing), std::move(perms), std::move(facts),
                                         ignore_err);
}

// --- Injection points

void AbstractedFS::set_tempname_source(std::function<std::string()> source) {
  // An empty function restores the default, so mkstemp never calls an empty std::function.
  tempname_source_ = source ? std::move(source) : random_tempname;
}

void AbstractedFS::set_wall_clock(std::function<double()> clock) {
  // An empty function likewise restores system_clock_seconds.
  wall_clock_ = clock ? std::move(clock) : system_clock_seconds;
}

// Goes through the injected clock, so tests see the same "now" that listings use.
double AbstractedFS::wall_clock() const { return wall_clock_(); }

}  // namespace quaywire
