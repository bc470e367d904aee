// The library's logger "quaywire": named loggers passing records to the root logger, stream
// handlers, the one-line record format, and the configuration the servers install on first use.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quaywire {

enum class LogLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

inline constexpr LogLevel LEVEL = LogLevel::INFO;
inline constexpr const char* PREFIX = "[%(levelname)1.1s %(asctime)s]";
inline constexpr const char* PREFIX_MPROC = "[%(levelname)1.1s %(asctime)s %(process)s]";
inline constexpr const char* TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

class Logger;

// The library's logger, named "quaywire". Any thread.
Logger& logger();

// Writes "[debug] <s>" and, when `inst` is given, " (<inst>)" (the printed form of an object).
void debug(std::string_view s);
void debug(std::string_view s, std::string_view inst);

// True when the "quaywire" logger or the root logger has a handler of its own.
bool is_logging_configured();

// Installs one stream handler on the standard-error stream current now, with a LogFormatter using
// `prefix`, on the "quaywire" logger and on each of `other_loggers`, all set to `level`.
void config_logging(LogLevel level = LEVEL, std::string prefix = PREFIX,
                    const std::vector<std::string>& other_loggers = {});

}  // namespace quaywire

#include "quaywire/log/logger.hpp"
