// The rules by which the window's values become settings: the port check and the order of the
// shared-directory list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

inline constexpr int kDefaultPort = 21;
inline constexpr std::size_t kMaxDirectories = 20;

// A decimal integer with optional sign and ASCII blanks around it; nullopt otherwise (including
// values beyond 64 bits).
std::optional<long long> parseDecimalInteger(std::string_view text);

struct PortCheck {
  int port = kDefaultPort;
  // Set when the text was refused and the port reset to 21; written followed by a line break
  // like every message, and the entry's text becomes "21".
  std::optional<std::string> message;
};

// `family` is "IPv4" or "IPv6"; `text` is the entry's text, shown unchanged in the message.
PortCheck checkPort(std::string_view family, std::string_view text);

// The shown entry moves to the front of the list; an empty list becomes `appDirectory` alone.
void orderDirectoryList(std::vector<std::string>& list, std::string_view shown,
                        std::string_view appDirectory);

// A newly chosen directory: moved to the front when listed, else put first and the list cut
// to kMaxDirectories entries.
void pushRecentDirectory(std::vector<std::string>& list, std::string_view path);

}  // namespace brimlet
