/*
 * Returns the compile-time version string through a plain function.
 */
#include "quaywire/version.hpp"

namespace quaywire {

const char* version() { return kVersion; }

}  // namespace quaywire
