// DummyAuthorizer: the user table, the letter scan and the per-directory permission walk.
#include "quaywire/authorizers/dummy_authorizer.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "quaywire/text/encoding.hpp"

namespace quaywire {
namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

constexpr std::string_view kAnonymousWarning =
    "\n警告：当前允许【匿名用户】登录，且拥有【写入、修改】文件权限，请谨慎对待。"
    "\n建议给匿名方式选择【只读】权限。\n\n";

// Follows symbolic links, so a link to a directory counts as one.
bool is_dir(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path with every symbolic link resolved; `path` is an existing directory.
std::string real_path(std::string_view path) {
  // realpath allocates its result, which the unique_ptr releases; when realpath fails, the path is
  // returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(std::string(path).c_str(), nullptr),
                                                  &std::free);
  return out ? std::string(out.get()) : std::string(path);
}

// On Windows, lower-cases the path and turns '/' into '\\' so that paths compare regardless of
// case and slash kind; elsewhere the path is returned as is.
std::string normcase(std::string_view path) {
#ifdef _WIN32
  std::string out(path);
  for (char& c : out) {
    c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
#else
  return std::string(path);
#endif
}

std::string_view rstrip_sep(std::string_view p) {
  while (!p.empty() && p.back() == kSep) p.remove_suffix(1);
  return p;
}

// Splits on kSep and keeps empty parts: "/srv/d" gives "", "srv", "d", so an absolute path starts
// with an empty component.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t next = p.find(kSep, start);
    out.push_back(p.substr(start, next == std::string_view::npos ? p.npos : next - start));
    if (next == std::string_view::npos) return out;
    start = next + 1;
  }
}

// The path without its last component, as the host's path rules give it.
std::string_view dirname(std::string_view p) {
  // The part before the last separator, with trailing separators dropped unless that leaves
  // nothing: "/srv/d/f" gives "/srv/d", "/f" gives "/", and a bare name gives "".
  const std::size_t cut = p.rfind(kSep);
  if (cut == std::string_view::npos) return {};
  std::string_view head = p.substr(0, cut + 1);
  const std::string_view stripped = rstrip_sep(head);
  return stripped.empty() ? head : stripped;
}

[[noreturn]] void no_such_user(std::string_view username) {
  throw std::out_of_range(quoted(username));
}

}  // namespace

// One random 16-byte salt per authorizer, shared by all its users, so digests from another
// instance are not comparable.
DummyAuthorizer::DummyAuthorizer() {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random source for the salt");
  salt_.assign(reinterpret_cast<const char*>(salt), sizeof salt);
}

DummyAuthorizer::~DummyAuthorizer() = default;

// SHA-256 over the salt followed by the password, kept as the raw digest bytes.
std::string DummyAuthorizer::digest(std::string_view password) const {
  const std::string input = salt_ + std::string(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("password digest failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

void DummyAuthorizer::add_user(std::string_view username, std::string_view password,
                               std::string_view homedir, std::string_view perm,
                               std::string_view msg_login, std::string_view msg_quit) {
  {
    // The duplicate check comes first, under a shared lock, so its error wins over a bad directory
    // or letter; the filesystem calls that follow run with no lock held.
    std::shared_lock lock(mutex_);
    if (user_table.contains(username)) {
      throw std::invalid_argument("user " + quoted(username) + " already exists");
    }
  }
  if (!is_dir(homedir)) throw std::invalid_argument("no such directory: " + quoted(homedir));
  std::string home = real_path(homedir);
  _check_permissions(username, perm);

  User user;
  user.pwd_digest = digest(password);
  // The digest is stored even for an empty password; has_pwd records whether the password was
  // empty.
  user.has_pwd = !password.empty();
  user.home = std::move(home);
  user.perm = perm;
  user.msg_login = msg_login;
  user.msg_quit = msg_quit;
  std::unique_lock lock(mutex_);
  // A concurrent add of the same name may have won since the first check.
  if (!user_table.emplace(std::string(username), std::move(user)).second) {
    throw std::invalid_argument("user " + quoted(username) + " already exists");
  }
}

void DummyAuthorizer::add_anonymous(std::string_view homedir, std::string_view perm,
                                    std::string_view msg_login, std::string_view msg_quit) {
  // The qualified call binds statically, so an add_user overridden in a subclass is not used here.
  DummyAuthorizer::add_user("anonymous", "", homedir, perm, msg_login, msg_quit);
}

void DummyAuthorizer::remove_user(std::string_view username) {
  std::unique_lock lock(mutex_);
  const auto it = user_table.find(username);
  if (it == user_table.end()) no_such_user(username);
  user_table.erase(it);
}

void DummyAuthorizer::override_perm(std::string_view username, std::string_view directory,
                                    std::string_view perm, bool recursive) {
  // get_home_dir takes and releases its own shared lock, which must happen before the exclusive
  // lock below because the mutex is not recursive; it also throws std::out_of_range for an unknown
  // user.
  _check_permissions(username, perm);
  if (!is_dir(directory)) throw std::invalid_argument("no such directory: " + quoted(directory));
  // Both sides are real, case-normal paths, so the comparisons below and in has_perm's walk see
  // one form.
  const std::string dir = normcase(real_path(directory));
  const std::string home = normcase(get_home_dir(username));
  if (dir == home) throw std::invalid_argument("can't override home directory permissions");
  if (!_issubpath(dir, home)) throw std::invalid_argument("path escapes user home directory");

  std::unique_lock lock(mutex_);
  const auto it = user_table.find(username);
  if (it == user_table.end()) no_such_user(username);
  auto& operms = it->second.operms;
  const auto same = std::find_if(operms.begin(), operms.end(),
                                 [&](const auto& entry) { return entry.first == dir; });
  PermOverride value{std::string(perm), recursive};
  if (same != operms.end()) {
    // has_perm stops at the first matching entry in this order, so an earlier recursive override
    // on a parent hides one added later for a child.
    same->second = std::move(value);  // keeps its place in the walk
  } else {
    operms.emplace_back(dir, std::move(value));
  }
}

void DummyAuthorizer::validate_authentication(std::string_view username, std::string_view password,
                                              FTPHandler* /*handler*/) const {
  std::shared_lock lock(mutex_);
  const auto it = user_table.find(username);
  if (it == user_table.end()) {
    throw AuthenticationFailed(username == "anonymous" ? "Anonymous access not allowed."
                                                       : "Authentication failed.");
  }
  // The stored digest is not consulted for anonymous.
  if (username == "anonymous") return;  // any password
  const std::string given = digest(password);
  const std::string& stored = it->second.pwd_digest;
  // The length test comes first because CRYPTO_memcmp reads given.size() bytes of both strings.
  if (given.size() != stored.size() || CRYPTO_memcmp(given.data(), stored.data(), given.size()) != 0) {
    throw AuthenticationFailed("Authentication failed.");
  }
}

// Returns a reference into user_table that is valid only while the caller's lock is held.
const User& DummyAuthorizer::find_locked(std::string_view username) const {
  const auto it = user_table.find(username);
  if (it == user_table.end()) no_such_user(username);
  return it->second;
}

std::string DummyAuthorizer::get_home_dir(std::string_view username) const {
  std::shared_lock lock(mutex_);
  return find_locked(username).home;
}

std::string DummyAuthorizer::get_perms(std::string_view username) const {
  std::shared_lock lock(mutex_);
  return find_locked(username).perm;
}

std::string DummyAuthorizer::get_msg_login(std::string_view username) const {
  std::shared_lock lock(mutex_);
  return find_locked(username).msg_login;
}

std::string DummyAuthorizer::get_msg_quit(std::string_view username) const {
  std::shared_lock lock(mutex_);
  const auto it = user_table.find(username);
  // Unlike the other getters, never throws: an unknown name gets the default quit message.
  return it == user_table.end() ? std::string("Goodbye.") : it->second.msg_quit;
}

bool DummyAuthorizer::has_user(std::string_view username) const {
  std::shared_lock lock(mutex_);
  return user_table.contains(username);
}

bool DummyAuthorizer::has_perm(std::string_view username, char perm,
                               std::optional<std::string_view> path) const {
  std::shared_lock lock(mutex_);
  const User& user = find_locked(username);
  const auto holds = [perm](const std::string& letters) {
    return letters.find(perm) != std::string::npos;
  };
  // Without a path, only the user's general letters count.
  if (!path) return holds(user.perm);
  // A trailing separator names the same entry: "/srv/d/" is "/srv/d".
  std::string p = normcase(*path);
  const std::string_view trimmed = rstrip_sep(p);
  // Only a path made wholly of separators keeps one: "/" stays "/", "//" becomes "/", "" stays "".
  p.resize(trimmed.empty() ? std::min<std::size_t>(p.size(), 1) : trimmed.size());
  for (const auto& [dir, over] : user.operms) {
    // Overrides that are not at or above the path are skipped; the first matching one decides.
    if (!_issubpath(p, dir)) continue;
    if (over.recursive) return holds(over.perm);
    // Non-recursive: the directory itself and the non-directories directly in it.
    if (p == dir || (dirname(p) == dir && !is_dir(p))) return holds(over.perm);
  }
  return holds(user.perm);
}

// Does nothing, so filesystem access runs as the server process's own user.
void DummyAuthorizer::impersonate_user(std::string_view, std::string_view) const {}

void DummyAuthorizer::terminate_impersonation(std::string_view) const {}

bool DummyAuthorizer::has_password(std::string_view username) const {
  std::shared_lock lock(mutex_);
  const auto it = user_table.find(username);
  return it != user_table.end() && it->second.has_pwd;
}

bool DummyAuthorizer::check_password(std::string_view username, std::string_view password) const {
  std::shared_lock lock(mutex_);
  const auto it = user_table.find(username);
  // An unknown user gets false rather than an exception.
  if (it == user_table.end()) return false;
  const std::string given = digest(password);
  const std::string& stored = it->second.pwd_digest;
  return given.size() == stored.size() &&
         CRYPTO_memcmp(given.data(), stored.data(), given.size()) == 0;
}

std::optional<User> DummyAuthorizer::user(std::string_view username) const {
  std::shared_lock lock(mutex_);
  const auto it = user_table.find(username);
  if (it == user_table.end()) return std::nullopt;
  // Returns a copy, so later changes to the table do not reach the caller.
  return it->second;
}

void DummyAuthorizer::update_user(std::string_view username,
                                  const std::function<void(User&)>& change) {
  std::unique_lock lock(mutex_);
  const auto it = user_table.find(username);
  if (it == user_table.end()) no_such_user(username);
  // `change` runs with the exclusive lock held, so it must not call this authorizer's locking
  // methods; nothing it writes is checked, such as a home that is not a real path.
  change(it->second);
}

void DummyAuthorizer::_check_permissions(std::string_view username, std::string_view perm) const {
  // `warned` limits the anonymous warning to once per call: for "ewz" it is printed at 'w' before
  // 'z' throws.
  bool warned = false;
  for (const char letter : perm) {
    if (read_perms.find(letter) == std::string_view::npos &&
        write_perms.find(letter) == std::string_view::npos) {
      throw std::invalid_argument("no such permission " + quoted(std::string_view(&letter, 1)));
    }
    if (username == "anonymous" && !warned &&
        write_perms.find(letter) != std::string_view::npos) {
      // Written straight to C stdout and flushed, so it appears before any error that follows.
      std::fwrite(kAnonymousWarning.data(), 1, kAnonymousWarning.size(), stdout);
      std::fflush(stdout);
      warned = true;
    }
  }
}

bool DummyAuthorizer::_issubpath(std::string_view a, std::string_view b) {
  const auto pa = components(rstrip_sep(a));
  const auto pb = components(rstrip_sep(b));
  // The size test keeps std::equal within pa. Whole components are compared: "/srv/dx" is not
  // below "/srv/d", while "/" (stripped to "") is above every absolute path.
  return pa.size() >= pb.size() && std::equal(pb.begin(), pb.end(), pa.begin());
}

}  // namespace quaywire
