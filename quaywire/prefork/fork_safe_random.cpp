/*
 * Reseeds each thread's engine from four std::random_device draws whenever getpid() differs from
 * the pid that last seeded it, as in a forked child.
 */
#include "quaywire/prefork/fork_safe_random.hpp"

#include <unistd.h>

namespace quaywire {

std::mt19937_64& fork_safe_random_engine() {
  thread_local pid_t seeded_in = 0;
  thread_local std::mt19937_64 engine;
  if (seeded_in != ::getpid()) {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    engine.seed(seq);
    seeded_in = ::getpid();
  }
  return engine;
}

}  // namespace quaywire
