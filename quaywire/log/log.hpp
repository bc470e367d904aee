// The library's logger "quaywire": named loggers passing records to the root logger, stream
// handlers, the one-line record format, and the configuration the servers install on first use.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quaywire/log/log_defs.hpp"

namespace quaywire {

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

// What "the standard-error stream" means for handlers made from now on: a callable that receives
// each record whole with its line end (called from any thread, one record at a time per handler),
// or an empty function for the C stream stderr. A program that redirects its standard error into
// a window installs one before the servers start.
void set_stderr_sink(std::function<void(std::string_view)> sink);

}  // namespace quaywire

#include "quaywire/log/logger.hpp"
