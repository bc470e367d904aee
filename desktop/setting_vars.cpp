// Checks and orderings applied to the window's values before they are saved.
#include "desktop/setting_vars.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace brimlet {
namespace {

// Space and the ASCII codes from tab to carriage return, the same set isspace uses in the C
// locale.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The entry moves first and the earlier ones shift back in order: {a, b, c} with `it` at c becomes
// {c, a, b}.
void moveToFront(std::vector<std::string>& list, std::vector<std::string>::iterator it) {
  std::rotate(list.begin(), it, it + 1);
}

}  // namespace

std::optional<long long> parseDecimalInteger(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign must be followed by a digit, so "+-5", "-" and "" are refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // Overflow, or trailing text as in "21a", is refused; adding `negative` lets 9223372036854775808
  // through only with a minus.
  if (ec != std::errc() || end != text.data() + text.size() || magnitude > kMax + negative) {
    return std::nullopt;
  }
  if (negative) {
    // Negating kMax + 1 as a long long would overflow, so that single case returns the minimum
    // directly.
    return magnitude == kMax + 1 ? std::numeric_limits<long long>::min()
                                 : -static_cast<long long>(magnitude);
  }
  return static_cast<long long>(magnitude);
}

// "0", "", "abc" and "70000" all give port 21 and a message quoting the original text.
PortCheck checkPort(std::string_view family, std::string_view text) {
  const std::optional<long long> number = parseDecimalInteger(text);
  if (number && *number >= 1 && *number <= 65535) {
    return {static_cast<int>(*number), std::nullopt};
  }
  std::string message = "\n\n!!! 当前 ";
  message += family;
  message += " 设置端口：";
  message += text;
  message += " 错误，正常范围: 1 ~ 65535，已重设为: 21\n\n";
  return {kDefaultPort, std::move(message)};
}

void orderDirectoryList(std::vector<std::string>& list, std::string_view shown,
                        std::string_view appDirectory) {
  if (list.empty()) {
    list.emplace_back(appDirectory);
    return;
  }
  // A shown entry that is not in the list leaves the list unchanged.
  if (const auto it = std::find(list.begin(), list.end(), shown); it != list.end()) {
    moveToFront(list, it);
  }
}

void pushRecentDirectory(std::vector<std::string>& list, std::string_view path) {
  if (const auto it = std::find(list.begin(), list.end(), path); it != list.end()) {
    moveToFront(list, it);
    return;
  }
  // Only an insertion can grow the list, so only here is it cut back to kMaxDirectories.
  list.emplace(list.begin(), path);
  if (list.size() > kMaxDirectories) {
    list.resize(kMaxDirectories);
  }
}

}  // namespace brimlet
