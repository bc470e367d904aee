// Per-user locations of the desktop program.
#include "desktop/user_paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brimlet {

// Builds from a u8string so the bytes are taken as UTF-8 whatever the narrow encoding is; a plain
// std::string would be read in the active code page on Windows.
std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string pathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path userConfigDirectory() {
#ifdef _WIN32
  const char* appData = std::getenv("APPDATA");
  // With APPDATA unset this is the relative path "./brimlet".
  return std::filesystem::path(appData ? appData : ".") / "brimlet";
#else
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "brimlet";
  }
  std::filesystem::path home;
  // An empty HOME counts as unset, and the password database entry of the effective user is tried
  // next; with neither, the result is the relative ".config/brimlet".
  if (const char* env = std::getenv("HOME"); env && env[0] != '\0') {
    home = env;
  } else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home / ".config" / "brimlet";
#endif
}

bool isWritableDirectory(const std::filesystem::path& directory) {
  const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return false;
  }
#ifdef _WIN32
  return _waccess(dir.c_str(), 2) == 0;
#else
  // Creating an entry needs both write and search permission on the directory.
  return access(dir.c_str(), W_OK | X_OK) == 0;
#endif
}

void ensurePrivateDirectory(const std::filesystem::path& directory) {
  // Parents get the default mode; only `directory` itself is made private.
  if (directory.has_parent_path()) {
    std::filesystem::create_directories(directory.parent_path());
  }
#ifdef _WIN32
  std::filesystem::create_directory(directory);
#else
  // Mode 0700 at creation, narrowed further by the umask; an existing entry is accepted here and
  // checked below.
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + directory.string());
  }
  struct stat st {};
  // lstat, so a symbolic link at this name is not followed and fails the directory test.
  if (lstat(directory.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat " + directory.string());
  }
  if (!S_ISDIR(st.st_mode)) {
    throw std::system_error(ENOTDIR, std::generic_category(), directory.string());
  }
  // An existing directory of ours may have been made with the umask's looser mode.
  if (st.st_uid == geteuid() && (st.st_mode & 077) != 0 && chmod(directory.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + directory.string());
  }
#endif
}

}  // namespace brimlet
