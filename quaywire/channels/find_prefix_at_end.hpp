// Partial-terminator detection for the chat channel's framing.
#pragma once

#include <cstddef>
#include <string_view>

namespace quaywire {

// The length of the longest proper prefix of `needle` with which `haystack` ends; 0 if none.
std::size_t find_prefix_at_end(std::string_view haystack, std::string_view needle) noexcept;

}  // namespace quaywire
