// The interpreter's command table: for each command key, the permission letter that guards it,
// whether it needs a login, whether it takes an argument, and its help line.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaywire {

// Whether a command must, must not or may carry an argument.
enum class Arg { required, forbidden, optional };

struct CommandRow {
  std::optional<char> perm;  // a letter of the authorizer, checked against the command's path
  bool auth = true;          // needs a logged-in user
  Arg arg = Arg::optional;
  std::string help;
};

// Rows keyed by the upper-case command word, or "SITE <SUB>" for SITE commands, kept in the order
// they were added. A value: a derived interpreter copies its base's table and adds to the copy.
// Read-only use from many threads is safe.
class CommandTable {
 public:
  using Entry = std::pair<std::string, CommandRow>;

  CommandTable() = default;
  CommandTable(std::initializer_list<Entry> rows);

  // Exact, case-sensitive; nullptr when absent.
  const CommandRow* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const CommandRow& at(std::string_view key) const;  // throws std::out_of_range
  // Adds a row at the end, or replaces the row of that key in its place.
  void set(std::string key, CommandRow row);
  // Returns whether the key was present.
  bool erase(std::string_view key);

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Entry>::const_iterator end() const { return rows_.end(); }

  // What HELP lists: the keys not beginning with "SITE ", sorted.
  std::vector<std::string> help_keys() const;
  // What SITE HELP lists: the keys beginning with "SITE ", without that prefix, sorted.
  std::vector<std::string> site_help_keys() const;

 private:
  std::vector<Entry> rows_;
  std::map<std::string, std::size_t, std::less<>> index_;  // key -> position in rows_
};

// Whether the host can change a file's mode bits (SITE CHMOD).
#if defined(_WIN32) || defined(__unix__) || defined(__APPLE__)
inline constexpr bool kHasChmod = true;
#else
inline constexpr bool kHasChmod = false;
#endif

// The plain interpreter's 47 rows, before any platform rule.
CommandTable base_proto_cmds();
// Removes the rows the platform cannot serve: SITE CHMOD without mode changes.
void apply_platform_rules(CommandTable& table, bool has_chmod = kHasChmod);
// The plain interpreter's table as sessions use it, built once.
const CommandTable& proto_cmds();
// A copy of `base` with the secure interpreter's AUTH, PBSZ and PROT rows added.
CommandTable with_tls_cmds(CommandTable base);

// The handler's name of a key: "ftp_" and the key with its blank as an underscore
// ("ftp_SITE_CHMOD"). The bare SITE row has none.
std::string handler_name(std::string_view key);

}  // namespace quaywire
