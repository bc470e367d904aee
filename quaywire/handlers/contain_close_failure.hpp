// The close that ends an error handler must not throw into the loop's guard again: an exit
// request still goes on (the loop has to end), anything else is written to the log at critical
// level, since there is nobody left to hand it to.
#pragma once

#include <exception>

#include "quaywire/ioloop/errors.hpp"
#include "quaywire/log/logger.hpp"

namespace quaywire::detail {

template <class Step>
void contain_close_failure(const char* what, Step&& step) {
  try {
    step();
  } catch (const ExitRequest&) {
    throw;
  } catch (...) {
    logger().log_error(LogLevel::CRITICAL, what, std::current_exception());
  }
}

}  // namespace quaywire::detail
