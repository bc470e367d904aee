// The rows of the command table and its small ordered-map container.
#include "quaywire/handlers/proto_cmds.hpp"

#include <algorithm>
#include <stdexcept>

namespace quaywire {

// Keys are added in list order through set(), so a key listed twice keeps the position of its
// first row and the contents of its last.
CommandTable::CommandTable(std::initializer_list<Entry> rows) {
  for (const auto& [key, row] : rows) set(key, row);
}

// The transparent comparator std::less<> lets a string_view look up the map without building a
// std::string. The pointer aims into rows_, so a later set() that appends, or any erase(), can
// leave it dangling.
const CommandRow* CommandTable::find(std::string_view key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &rows_[it->second].second;
}

const CommandRow& CommandTable::at(std::string_view key) const {
  if (const CommandRow* row = find(key)) return *row;
  throw std::out_of_range("no command " + std::string(key));
}

// A key already present is replaced in place. This keeps the iteration order from begin() and
// end() unchanged.
void CommandTable::set(std::string key, CommandRow row) {
  if (const auto it = index_.find(key); it != index_.end()) {
    rows_[it->second].second = std::move(row);
    return;
  }
  // The index entry copies `key` before the next line moves it into rows_. If the two lines were
  // swapped, the map would be keyed by a moved-from string.
  index_.emplace(key, rows_.size());
  rows_.emplace_back(std::move(key), std::move(row));
}

// Removing a row shifts every later row down by one, so the whole index is rebuilt. For example,
// with rows A, B, C, erasing B moves C's position from 2 to 1.
bool CommandTable::erase(std::string_view key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return false;
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(it->second));
  index_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].first, i);
  return true;
}

// The prefix includes the blank, so the bare "SITE" key is listed here. The sort is by byte order,
// so "CDUP" comes before "CWD".
std::vector<std::string> CommandTable::help_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, row] : rows_) {
    if (!key.starts_with("SITE ")) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// substr(5) drops the five bytes of "SITE ". For example, "SITE HELP" and "SITE CHMOD" are listed
// as CHMOD, HELP.
std::vector<std::string> CommandTable::site_help_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, row] : rows_) {
    if (key.starts_with("SITE ")) keys.push_back(key.substr(5));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Each row gives the permission letter (none when the command needs no permission), whether a
// login is needed, the argument rule and the help line. STAT, for example, has 'l' but needs no
// login.
CommandTable base_proto_cmds() {
  constexpr auto R = Arg::required;
  constexpr auto F = Arg::forbidden;
  constexpr auto O = Arg::optional;
  constexpr std::optional<char> none;
  return {
      {"ABOR", {none, true, F, "Syntax: ABOR (abort transfer)."}},
      {"ALLO", {none, true, R, "Syntax: ALLO <SP> bytes (noop; allocate storage)."}},
      {"APPE", {'a', true, R, "Syntax: APPE <SP> file-name (append data to file)."}},
      {"CDUP", {'e', true, F, "Syntax: CDUP (go to parent directory)."}},
      {"CWD", {'e', true, O, "Syntax: CWD [<SP> dir-name] (change working directory)."}},
      {"DELE", {'d', true, R, "Syntax: DELE <SP> file-name (delete file)."}},
      {"EPRT", {none, true, R, "Syntax: EPRT <SP> |proto|ip|port| (extended active mode)."}},
      {"EPSV", {none, true, O, "Syntax: EPSV [<SP> proto/\"ALL\"] (extended passive mode)."}},
      {"FEAT", {none, false, F, "Syntax: FEAT (list all new features supported)."}},
      {"HELP", {none, false, O, "Syntax: HELP [<SP> cmd] (show help)."}},
      {"LIST", {'l', true, O, "Syntax: LIST [<SP> path] (list files)."}},
      {"MDTM", {'l', true, R, "Syntax: MDTM [<SP> path] (file last modification time)."}},
      {"MFMT", {'T', true, R,
                "Syntax: MFMT <SP> timeval <SP> path (file update last modification time)."}},
      {"MLSD", {'l', true, O, "Syntax: MLSD [<SP> path] (list directory)."}},
      {"MLST", {'l', true, O, "Syntax: MLST [<SP> path] (show information about path)."}},
      {"MODE", {none, true, R, "Syntax: MODE <SP> mode (noop; set data transfer mode)."}},
      {"MKD", {'m', true, R, "Syntax: MKD <SP> path (create directory)."}},
      {"NLST", {'l', true, O, "Syntax: NLST [<SP> path] (list path in a compact form)."}},
      {"NOOP", {none, false, F, "Syntax: NOOP (just do nothing)."}},
      {"OPTS", {none, true, R, "Syntax: OPTS <SP> cmd [<SP> option] (set option for command)."}},
      {"PASS", {none, false, O, "Syntax: PASS [<SP> password] (set user password)."}},
      {"PASV", {none, true, F, "Syntax: PASV (open passive data connection)."}},
      {"PORT", {none, true, R, "Syntax: PORT <sp> h,h,h,h,p,p (open active data connection)."}},
      {"PWD", {none, true, F, "Syntax: PWD (get current working directory)."}},
      {"QUIT", {none, false, F, "Syntax: QUIT (quit current session)."}},
      {"REIN", {none, true, F, "Syntax: REIN (flush account)."}},
      {"REST", {none, true, R, "Syntax: REST <SP> offset (set file offset)."}},
      {"RETR", {'r', true, R, "Syntax: RETR <SP> file-name (retrieve a file)."}},
      {"RMD", {'d', true, R, "Syntax: RMD <SP> dir-name (remove directory)."}},
      {"RNFR", {'f', true, R, "Syntax: RNFR <SP> file-name (rename (source name))."}},
      {"RNTO", {'f', true, R, "Syntax: RNTO <SP> file-name (rename (destination name))."}},
      {"SITE", {none, false, R, "Syntax: SITE <SP> site-command (execute SITE command)."}},
      {"SITE HELP", {none, false, O, "Syntax: SITE HELP [<SP> cmd] (show SITE command help)."}},
      {"SITE CHMOD", {'M', true, R, "Syntax: SITE CHMOD <SP> mode path (change file mode)."}},
      {"SIZE", {'l', true, R, "Syntax: SIZE <SP> file-name (get file size)."}},
      {"STAT", {'l', false, O, "Syntax: STAT [<SP> path name] (server stats [list files])."}},
      {"STOR", {'w', true, R, "Syntax: STOR <SP> file-name (store a file)."}},
      {"STOU", {'w', true, O, "Syntax: STOU [<SP> name] (store a file with a unique name)."}},
      {"STRU", {none, true, R, "Syntax: STRU <SP> type (noop; set file structure)."}},
      {"SYST", {none, false, F, "Syntax: SYST (get operating system type)."}},
      {"TYPE", {none, true, R, "Syntax: TYPE <SP> [A | I] (set transfer type)."}},
      {"USER", {none, false, R, "Syntax: USER <SP> user-name (set username)."}},
      {"XCUP", {'e', true, F, "Syntax: XCUP (obsolete; go to parent directory)."}},
      {"XCWD", {'e', true, O, "Syntax: XCWD [<SP> dir-name] (obsolete; change directory)."}},
      {"XMKD", {'m', true, R, "Syntax: XMKD <SP> dir-name (obsolete; create directory)."}},
      {"XPWD", {none, true, F, "Syntax: XPWD (obsolete; get current dir)."}},
      {"XRMD", {'d', true, R, "Syntax: XRMD <SP> dir-name (obsolete; remove directory)."}},
  };
}

// erase() simply returns false when the row is already gone, so applying the rule twice does no
// harm.
void apply_platform_rules(CommandTable& table, bool has_chmod) {
  if (!has_chmod) table.erase("SITE CHMOD");
}

// The static local is built once, on first call, and C++ makes that first-call initialization
// thread-safe. The returned reference stays valid for the rest of the program.
const CommandTable& proto_cmds() {
  static const CommandTable table = [] {
    CommandTable t = base_proto_cmds();
    apply_platform_rules(t);
    return t;
  }();
  return table;
}

// `base` is taken by value, so the caller's table is left as it was. These three rows need no
// login, so they can be used before USER and PASS.
CommandTable with_tls_cmds(CommandTable base) {
  constexpr std::optional<char> none;
  base.set("AUTH", {none, false, Arg::required,
                    "Syntax: AUTH <SP> TLS|SSL (set up secure control channel)."});
  base.set("PBSZ", {none, false, Arg::required, "Syntax: PBSZ <SP> 0 (negotiate TLS buffer)."});
  base.set("PROT", {none, false, Arg::required,
                    "Syntax: PROT <SP> [C|P] (set up un/secure data channel)."});
  return base;
}

// Replacement starts after the four bytes of "ftp_", so only the key's blanks become underscores.
// For example, "SITE CHMOD" becomes "ftp_SITE_CHMOD", and "NOOP" becomes "ftp_NOOP".
std::string handler_name(std::string_view key) {
  std::string name = "ftp_";
  name += key;
  std::replace(name.begin() + 4, name.end(), ' ', '_');
  return name;
}

}  // namespace quaywire
