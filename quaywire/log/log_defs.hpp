// Log levels, their names and the default line format.
#pragma once

#include <string>

namespace quaywire {

// NOTSET on a logger means "ask the parent"; on a handler it lets every record through.
enum class LogLevel : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", ... or "Level <n>" for a level without a name.
std::string level_name(LogLevel level);

inline constexpr LogLevel LEVEL = LogLevel::INFO;
inline constexpr const char* PREFIX = "[%(levelname)1.1s %(asctime)s]";
inline constexpr const char* PREFIX_MPROC = "[%(levelname)1.1s %(asctime)s %(process)s]";
inline constexpr const char* TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

}  // namespace quaywire
