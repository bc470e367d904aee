// Random numbers that differ between the processes of a process-per-session server: an engine
// seeded in the parent would hand every forked child the same sequence.
#pragma once

#include <random>

namespace quaywire {

// This thread's engine, seeded from std::random_device on first use in each process.
std::mt19937_64& fork_safe_random_engine();

}  // namespace quaywire
