// Partial-terminator detection for the chat channel's framing.
#include "quaywire/channels/find_prefix_at_end.hpp"

namespace quaywire {

std::size_t find_prefix_at_end(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.empty()) return 0;
  for (std::size_t l = needle.size() - 1; l > 0; --l) {
    if (haystack.ends_with(needle.substr(0, l))) return l;
  }
  return 0;
}

}  // namespace quaywire
