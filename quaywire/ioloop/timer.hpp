// The library's clock.
#pragma once

namespace quaywire {

// Monotonic seconds with fractions. Deadlines and transfer durations use it. Any thread.
double timer() noexcept;

}  // namespace quaywire
