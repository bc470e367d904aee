// Loading and saving Brimlet.json, in the current layout and the older all-text one.
#include "desktop/settings.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "desktop/secret_store.hpp"
#include "desktop/setting_vars.hpp"
#include "desktop/settings_json.hpp"
#include "desktop/user_paths.hpp"

namespace brimlet {
namespace {

using nlohmann::json;

// Any failure, including this one, is caught as std::exception in load and becomes the single
// read-failure message.
struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const std::string& textMember(const json& data, const char* name) {
  // at() throws for a missing member, which load also reports as a read failure.
  const json& value = data.at(name);
  if (!value.is_string()) throw ReadFailure(name);
  return value.get_ref<const std::string&>();
}

int toInt(long long value, const char* name) {
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    throw ReadFailure(name);
  }
  return static_cast<int>(value);
}

int intMember(const json& data, const char* name) {
  const json& value = data.at(name);
  // Non-negative integers are parsed as unsigned, so they are range-checked here; a fractional
  // number such as 21.5 fails the integer test below.
  if (value.is_number_unsigned()) {
    const auto v = value.get<unsigned long long>();
    if (v > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
      throw ReadFailure(name);
    }
    return static_cast<int>(v);
  }
  if (!value.is_number_integer()) throw ReadFailure(name);
  return toInt(value.get<long long>(), name);
}

bool boolMember(const json& data, const char* name) {
  const json& value = data.at(name);
  if (!value.is_boolean()) throw ReadFailure(name);
  return value.get<bool>();
}

// Older files kept every value as text.
int olderPort(const json& data, const char* name) {
  const json& value = data.at(name);
  // Text such as " 2121 " is accepted with blanks around it; no port range is checked here, so "0"
  // loads as 0 and is corrected only at Start.
  if (value.is_number_integer()) return intMember(data, name);
  if (!value.is_string()) throw ReadFailure(name);
  const auto number = parseDecimalInteger(value.get_ref<const std::string&>());
  if (!number) throw ReadFailure(name);
  return toInt(*number, name);
}

bool olderFlag(const json& data, const char* name) {
  const json& value = data.at(name);
  // Only the exact text "1" is true: "true", 1 and true all read as false, while a missing member
  // throws.
  return value.is_string() && value.get_ref<const std::string&>() == "1";
}

// Write to a fresh file and rename it over the old one, so that a full disk or a crash leaves
// the previous settings whole. A symbolic link is written through, not replaced.
void replaceFile(const std::filesystem::path& target, const std::string& content) {
  std::filesystem::path path = target;
  std::error_code ec;
  // The link's target is replaced instead of the link itself; an error from is_symlink is treated
  // as "not a link".
  if (std::filesystem::is_symlink(path, ec)) {
    path = std::filesystem::weakly_canonical(path);
  }
  const std::filesystem::path directory = path.parent_path();
  if (!directory.empty() && !std::filesystem::exists(directory, ec)) {
    ensurePrivateDirectory(directory);
  }
  std::filesystem::path temporary = path;
  // The temporary file lies beside the target, so the rename stays within one directory.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw std::system_error(errno, std::generic_category(), "open " + temporary.string());
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // Checking after close also catches errors from the final flush; errno is saved before remove
    // can change it.
    if (!out) {
      const int error = errno;
      std::filesystem::remove(temporary, ec);
      throw std::system_error(error, std::generic_category(), "write " + temporary.string());
    }
  }
  try {
    std::filesystem::rename(temporary, path);
  } catch (...) {
    // The temporary file is removed and the original exception rethrown, so the old file stays
    // untouched.
    std::filesystem::remove(temporary, ec);
    throw;
  }
}

}  // namespace

// Windows style: "c:\\apps\\brimlet.exe" gives "C:/apps". POSIX style: "/usr/bin/x" gives
// "/usr/bin", "/x" gives "/", and a bare "x" gives "".
std::string programDirectory(std::string_view programPath, PathStyle style) {
  const bool windows = style == PathStyle::windows;
  const std::string_view separators = windows ? "/\\" : "/";
  std::string_view drive;
  std::string_view rest = programPath;
  if (windows && rest.size() >= 2 && rest[1] == ':') {
    drive = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  const std::size_t last = rest.find_last_of(separators);
  std::string_view head =
      last == std::string_view::npos ? std::string_view() : rest.substr(0, last + 1);
  // Trailing separators go, unless the head is nothing but separators (a root).
  if (head.find_first_not_of(separators) != std::string_view::npos) {
    // For "a//b", head is "a//"; the last non-separator is at 0, so 2 characters go, leaving "a".
    head.remove_suffix(head.size() - 1 - head.find_last_not_of(separators));
  }
  std::string directory = std::string(drive) + std::string(head);
  if (windows) {
    for (char& c : directory) {
      if (c == '\\') c = '/';
    }
    // "c:" alone (size 2) is left in lower case.
    if (directory.size() > 2 && directory[0] >= 'a' && directory[0] <= 'z' && directory[1] == ':') {
      directory[0] = static_cast<char>(directory[0] - 'a' + 'A');
    }
  }
  return directory;
}

std::string settingsFileBeside(std::string_view appDirectory, PathStyle style) {
  const bool windows = style == PathStyle::windows;
  std::string path(appDirectory);
  // An empty directory yields the bare file name.
  if (!path.empty() && path.back() != '/' && !(windows && path.back() == '\\')) {
    path += windows ? '\\' : '/';
  }
  path += Settings::kFileName;
  return path;
}

Settings::Settings(std::string_view programPath) : Settings(programPath, userConfigDirectory()) {}

Settings::Settings(std::string_view programPath, std::filesystem::path configDirectory)
    : appDirectory(programDirectory(programPath)),
      savePath(settingsFileBeside(appDirectory)),
      directoryList{appDirectory},
      configDirectory_(std::move(configDirectory)) {
  // When the program's directory is not writable, the settings live in the per-user config
  // directory instead.
  if (!isWritableDirectory(pathFromUtf8(appDirectory))) {
    savePath = pathToUtf8(configDirectory_ / kFileName);
  }
}

std::vector<std::string> Settings::load() {
  std::vector<std::string> messages;
  const std::filesystem::path path = pathFromUtf8(savePath);
  std::error_code ec;
  // A missing file yields no messages and keeps the defaults.
  if (!std::filesystem::exists(path, ec)) {
    return messages;
  }
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ReadFailure("open");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw ReadFailure("read");
    const json data = json::parse(text);
    if (!data.is_object()) throw ReadFailure("not an object");

    // The older layout is recognised by `rootDirectory` and keeps its password as plain text,
    // taken as it stands.
    if (data.contains("rootDirectory")) {
      directoryList = {textMember(data, "rootDirectory")};
      userName = textMember(data, "userName");
      userPassword = textMember(data, "userPassword");
      IPv4Port = olderPort(data, "ipv4Port");
      IPv6Port = olderPort(data, "ipv6Port");
      isGBK = olderFlag(data, "isGBK");
      isReadOnly = olderFlag(data, "isReadOnly");
      isAutoStartServer = olderFlag(data, "isAutoStartServer");
      return messages;
    }

    const json& list = data.at("directoryList");
    if (!list.is_array()) throw ReadFailure("directoryList");
    std::vector<std::string> directories;
    for (const json& entry : list) {
      if (!entry.is_string()) throw ReadFailure("directoryList");
      directories.push_back(entry.get<std::string>());
    }
    // The window needs one directory at least, as when the list is taken from it.
    directoryList =
        directories.empty() ? std::vector<std::string>{appDirectory} : std::move(directories);
    userName = textMember(data, "userName");
    const std::string& stored = textMember(data, "userPassword");
    if (SecretStore::isProtected(stored)) {
      // Only SecretError is handled here: the password is cleared and loading continues, while
      // other exceptions fall to the outer catch.
      try {
        userPassword = SecretStore(configDirectory_).unprotect(stored);
      } catch (const SecretError& e) {
        userPassword.clear();
        messages.push_back(std::string(kPasswordUnreadableMessage) + " (" + e.what() + ")");
      }
    } else {
      userPassword = stored;
    }
    IPv4Port = intMember(data, "IPv4Port");
    IPv6Port = intMember(data, "IPv6Port");
    isGBK = boolMember(data, "isGBK");
    isReadOnly = boolMember(data, "isReadOnly");
    isAutoStartServer = boolMember(data, "isAutoStartServer");
  } catch (const std::exception&) {
    messages.emplace_back(kReadFailureMessage);
  }
  return messages;
}

void Settings::save() const {
  // An empty password is no secret, and anonymous use then needs no key at all.
  const std::string password =
      userPassword.empty() ? std::string() : SecretStore(configDirectory_).protect(userPassword);
  // The file is always written in the current layout, so an older file is converted by its first
  // save.
  std::string out = "{\"directoryList\": [";
  for (std::size_t i = 0; i < directoryList.size(); ++i) {
    if (i > 0) out += ", ";
    appendJsonString(out, directoryList[i]);
  }
  out += "], \"userName\": ";
  appendJsonString(out, userName);
  out += ", \"userPassword\": ";
  appendJsonString(out, password);
  out += ", \"IPv4Port\": " + std::to_string(IPv4Port);
  out += ", \"IPv6Port\": " + std::to_string(IPv6Port);
  out += ", \"isGBK\": ";
  out += isGBK ? "true" : "false";
  out += ", \"isReadOnly\": ";
  out += isReadOnly ? "true" : "false";
  out += ", \"isAutoStartServer\": ";
  out += isAutoStartServer ? "true" : "false";
  out += '}';
  replaceFile(pathFromUtf8(savePath), out);
}

}  // namespace brimlet
