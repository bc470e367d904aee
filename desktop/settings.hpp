// Everything the desktop program remembers between runs, and its JSON file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::posix;
#endif

// The directory part of the path the program was started by ("" for a bare file name). In the
// Windows style both slash kinds separate, backslashes become slashes and a drive letter is
// upper-cased: "c:\tools\app.exe" gives "C:/tools".
std::string programDirectory(std::string_view programPath, PathStyle style = kNativePathStyle);

// `appDirectory` joined with "Brimlet.json" by the platform's separator, unless it already ends
// with one: "C:/tools" gives "C:/tools\Brimlet.json", "" gives "Brimlet.json".
std::string settingsFileBeside(std::string_view appDirectory, PathStyle style = kNativePathStyle);

class Settings {
 public:
  static constexpr std::string_view kFileName = "Brimlet.json";
  static constexpr std::string_view kReadFailureMessage = "!!! 设置文件读取异常 !!!";
  static constexpr std::string_view kPasswordUnreadableMessage =
      "!!! 设置文件中的密码无法解密(可能来自其他用户或其他电脑，或已被改动)，"
      "密码已置空，请重新设置 !!!";

  // `programPath` is the program's first command-line argument. The file lives beside the
  // program; when that directory is not writable (an installed program) it lives in
  // `configDirectory`, which also holds the password key. Reads nothing.
  explicit Settings(std::string_view programPath = {});
  Settings(std::string_view programPath, std::filesystem::path configDirectory);

  // Reads the file into the fields; never throws. Returns the messages for the log pane, each to
  // be written followed by a line break. A read failure keeps the fields read before the failing
  // member; a password that cannot be decrypted becomes empty.
  std::vector<std::string> load();

  // Writes every field, the password protected. Throws when the file cannot be written or the
  // password key cannot be made.
  void save() const;

  const std::filesystem::path& configDirectory() const { return configDirectory_; }

  std::string appDirectory;
  std::string savePath;
  std::vector<std::string> directoryList;
  std::string userName = "TAVIK77";
  std::string userPassword;
  int IPv4Port = 21;
  int IPv6Port = 21;
  bool isGBK = true;
  bool isReadOnly = true;
  bool isAutoStartServer = false;

 private:
  std::filesystem::path configDirectory_;
};

}  // namespace brimlet
