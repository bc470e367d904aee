// Shared by the test programs that check that nothing is left open behind a session.
#pragma once

#include <dirent.h>

namespace quaywire::test {

// The number of open descriptors of this process.
inline int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace quaywire::test
