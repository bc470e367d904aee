// Where the desktop program keeps its per-user files, and the path conversions it needs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brimlet {

// Text inside the program is UTF-8; these keep it so on every platform.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& path);

// $XDG_CONFIG_HOME/brimlet (absolute values only), else ~/.config/brimlet; %APPDATA%\brimlet on
// Windows. Not created here.
std::filesystem::path userConfigDirectory();

// True when the current user may create files in `directory` ("" is the current directory).
bool isWritableDirectory(const std::filesystem::path& directory);

// Creates `directory` (and its parents) and leaves it readable by its owner only.
// Throws std::system_error.
void ensurePrivateDirectory(const std::filesystem::path& directory);

}  // namespace brimlet
