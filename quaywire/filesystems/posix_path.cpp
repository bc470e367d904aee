// Path helpers of the filesystem view; realpath walks the components itself because realpath(3)
// refuses paths whose tail does not exist yet (the target of STOR or MKD).
#include "quaywire/filesystems/posix_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "quaywire/text/encoding.hpp"

namespace quaywire::detail {

bool isabs(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  // Counts the leading slashes. One slash, or three or more, become a single "/". Exactly two are
  // kept, so "///a" gives "/a" and "//a" stays "//a".
  std::size_t initial = 0;
  while (initial < path.size() && path[initial] == '/') ++initial;
  if (initial > 2) initial = 1;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view comp = path.substr(i, end - i);
    i = end + 1;
    if (comp.empty() || comp == ".") continue;
    // ".." is kept when a relative path has nothing left to remove, or when it follows another
    // "..". At the root it is dropped. So "a/../../b" gives "../b", and "/../b" gives "/b".
    if (comp != ".." || (initial == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(comp);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(initial, '/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A path that cancels out entirely, such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  // An absolute `b` discards `a`. An empty `a` yields `b` unchanged.
  if (isabs(b)) return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

// Example: "/a/b/c" gives {"/a/b", "c"}. "/a/b/" gives {"/a/b", ""}. "//x" gives {"//", "x"},
// because a head made only of slashes keeps them.
std::pair<std::string, std::string> split(std::string_view path) {
  std::size_t cut = path.rfind('/');
  cut = cut == std::string_view::npos ? 0 : cut + 1;
  std::string head(path.substr(0, cut));
  if (head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, std::string(path.substr(cut))};
}

namespace {

std::string current_directory() {
  std::string buf(256, '\0');
  // Doubles the buffer while getcwd reports ERANGE. c_str() cuts the result at the terminating
  // NUL.
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.c_str();
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  // readlink neither terminates nor reports truncation. A count equal to the buffer size may
  // therefore be truncated, so the buffer is doubled and the call retried.
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) return buf.substr(0, static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// `seen` maps a link already met to its resolution, or to nullopt while it is being resolved
// (meeting it again then means a loop). Returns false when a loop stopped the walk.
bool join_realpath(std::string& path, std::string_view rest,
                   std::map<std::string, std::optional<std::string>>& seen) {
  // An absolute component string, such as an absolute link target, restarts the walk at "/".
  if (isabs(rest)) {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else {
        auto [head, tail] = split(path);
        path = tail == ".." ? join(join(head, ".."), "..") : head;
      }
      continue;
    }
    std::string newpath = join(path, name);
    struct ::stat st;
    // A component that does not exist, or is not a link, is appended as written, so a
    // not-yet-created tail survives.
    if (::lstat(newpath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = std::move(newpath);
      continue;
    }
    // A link already resolved reuses its recorded resolution. A link still marked nullopt is in
    // progress, which means a loop: the remaining components are appended unresolved, and false
    // unwinds every level.
    if (auto it = seen.find(newpath); it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      path = join(newpath, rest);
      return false;
    }
    std::optional<std::string> target = read_link(newpath);
    if (!target) {
      path = std::move(newpath);
      continue;
    }
    // The link is marked in progress before recursing, so meeting it again inside its own target
    // is detected.
    seen[newpath] = std::nullopt;
    if (!join_realpath(path, *target, seen)) {
      path = join(path, rest);
      return false;
    }
    seen[newpath] = path;
  }
  return true;
}

}  // namespace

std::string abspath(std::string_view path) {
  if (isabs(path)) return normpath(path);
  return normpath(join(current_directory(), path));
}

void check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    throw std::system_error(EINVAL, std::generic_category(), "embedded null byte in path");
}

void throw_os_error(int err, std::string_view op, std::string_view path) {
  throw std::system_error(err, std::generic_category(), std::string(op) + " " + quoted(path));
}

std::string realpath(std::string_view path) {
  check_path(path);
  std::string start = isabs(path) ? std::string(path) : join(current_directory(), path);
  std::map<std::string, std::optional<std::string>> seen;
  std::string resolved;
  // The loop flag is not needed here: whether or not a loop stopped the walk, `resolved` holds a
  // usable path, which abspath then normalises.
  join_realpath(resolved, start, seen);
  return abspath(resolved);
}

}  // namespace quaywire::detail
