// Case changes of the ASCII letters only: command names and MLST facts are ASCII, and a
// locale-aware change could alter other bytes of a line that is not decoded yet.
#pragma once

#include <string>

namespace quaywire {

inline std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

inline std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace quaywire
