// The library's clock.
#include "quaywire/ioloop/timer.hpp"

#include <time.h>

namespace quaywire {

double timer() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds plus nanoseconds scaled to a fraction, e.g. 5 s and 250000000 ns give 5.25.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace quaywire
