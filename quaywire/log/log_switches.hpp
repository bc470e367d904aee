// What records gather; config_logging turns off what its prefix does not print.
#pragma once

#include <atomic>

namespace quaywire::detail {

inline std::atomic<bool> log_processes{true};
inline std::atomic<bool> log_threads{true};

}  // namespace quaywire::detail
