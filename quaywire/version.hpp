// The library's version, as the greeting and `--version` print it.
#pragma once

namespace quaywire {

inline constexpr const char* kVersion = "1.5.9";

const char* version();

}  // namespace quaywire
