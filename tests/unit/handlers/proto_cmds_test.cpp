// The command table: its rows, the HELP key lists, the platform rule and derived copies.
#include "quaywire/handlers/proto_cmds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaywire {
namespace {

// The table holds 47 rows. Every help text starts with "Syntax: ", its own key and a blank, and
// ends with ").". A perm, when set, is one of the letters in "elradfmwMT".
TEST(ProtoCmds, PlainTableHas47RowsWithWellFormedFields) {
  const CommandTable& t = proto_cmds();
  ASSERT_EQ(t.size(), 47u);
  for (const auto& [key, row] : t) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(row.help.starts_with("Syntax: " + key + " ")) << row.help;
    EXPECT_TRUE(row.help.ends_with(").")) << row.help;
    // Rows with no perm skip the letter check.
    if (row.perm) {
      EXPECT_NE(std::string_view("elradfmwMT").find(*row.perm), std::string_view::npos);
    }
  }
}

TEST(ProtoCmds, SelectedRowsExact) {
  struct Case {
    const char* key;
    std::optional<char> perm;
    bool auth;
    Arg arg;
    const char* help;
  };
  // The chosen rows cover each Arg value, rows with and without auth and perm, and the two-word
  // SITE keys.
  const Case kCases[] = {
      {"PORT", {}, true, Arg::required,
       "Syntax: PORT <sp> h,h,h,h,p,p (open active data connection)."},
      {"EPSV", {}, true, Arg::optional, "Syntax: EPSV [<SP> proto/\"ALL\"] (extended passive mode)."},
      {"EPRT", {}, true, Arg::required, "Syntax: EPRT <SP> |proto|ip|port| (extended active mode)."},
      {"MDTM", 'l', true, Arg::required, "Syntax: MDTM [<SP> path] (file last modification time)."},
      {"STAT", 'l', false, Arg::optional, "Syntax: STAT [<SP> path name] (server stats [list files])."},
      {"PASS", {}, false, Arg::optional, "Syntax: PASS [<SP> password] (set user password)."},
      {"NOOP", {}, false, Arg::forbidden, "Syntax: NOOP (just do nothing)."},
      {"SITE", {}, false, Arg::required, "Syntax: SITE <SP> site-command (execute SITE command)."},
      {"SITE HELP", {}, false, Arg::optional, "Syntax: SITE HELP [<SP> cmd] (show SITE command help)."},
      {"SITE CHMOD", 'M', true, Arg::required, "Syntax: SITE CHMOD <SP> mode path (change file mode)."},
      {"MFMT", 'T', true, Arg::required,
       "Syntax: MFMT <SP> timeval <SP> path (file update last modification time)."},
      {"STOU", 'w', true, Arg::optional, "Syntax: STOU [<SP> name] (store a file with a unique name)."},
      {"TYPE", {}, true, Arg::required, "Syntax: TYPE <SP> [A | I] (set transfer type)."},
      {"RNFR", 'f', true, Arg::required, "Syntax: RNFR <SP> file-name (rename (source name))."},
      {"XPWD", {}, true, Arg::forbidden, "Syntax: XPWD (obsolete; get current dir)."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const CommandRow* row = proto_cmds().find(c.key);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->perm, c.perm);
    EXPECT_EQ(row->auth, c.auth);
    EXPECT_EQ(row->arg, c.arg);
    EXPECT_EQ(row->help, c.help);
  }
  // Lookup is exact, so lower case or a doubled blank misses. find returns nullptr, while at
  // throws std::out_of_range.
  EXPECT_EQ(proto_cmds().find("retr"), nullptr);  // keys are upper case; lookup is exact
  EXPECT_EQ(proto_cmds().find("SITE  HELP"), nullptr);
  EXPECT_THROW(proto_cmds().at("XYZ"), std::out_of_range);
}

TEST(ProtoCmds, HelpKeyLists) {
  // 45 keys: the 47 rows less the two "SITE ..." subcommands, sorted. SITE itself stays.
  const std::vector<std::string> help = {
      "ABOR", "ALLO", "APPE", "CDUP", "CWD",  "DELE", "EPRT", "EPSV", "FEAT", "HELP", "LIST", "MDTM",
      "MFMT", "MKD",  "MLSD", "MLST", "MODE", "NLST", "NOOP", "OPTS", "PASS", "PASV", "PORT", "PWD",
      "QUIT", "REIN", "REST", "RETR", "RMD",  "RNFR", "RNTO", "SITE", "SIZE", "STAT", "STOR", "STOU",
      "STRU", "SYST", "TYPE", "USER", "XCUP", "XCWD", "XMKD", "XPWD", "XRMD"};
  EXPECT_EQ(proto_cmds().help_keys(), help);
  // site_help_keys holds the second word of each "SITE ..." key, sorted.
  EXPECT_EQ(proto_cmds().site_help_keys(), (std::vector<std::string>{"CHMOD", "HELP"}));

  // Without mode changes SITE CHMOD goes; HELP is unchanged, SITE HELP loses CHMOD.
  CommandTable no_chmod = base_proto_cmds();
  // Passing false drops only SITE CHMOD, so 47 becomes 46. The plain HELP list is unchanged, since
  // it never held subcommands.
  apply_platform_rules(no_chmod, false);
  EXPECT_EQ(no_chmod.size(), 46u);
  EXPECT_FALSE(no_chmod.contains("SITE CHMOD"));
  EXPECT_EQ(no_chmod.help_keys(), help);
  EXPECT_EQ(no_chmod.site_help_keys(), std::vector<std::string>{"HELP"});
  CommandTable with_chmod = base_proto_cmds();
  apply_platform_rules(with_chmod, true);
  EXPECT_TRUE(with_chmod.contains("SITE CHMOD"));
}

TEST(ProtoCmds, DerivedCopyLeavesBaseAlone) {
  // with_tls_cmds works on a copy. The copy gains AUTH, PBSZ and PROT (47 + 3 = 50), while the
  // shared table keeps 47.
  const CommandTable tls = with_tls_cmds(proto_cmds());
  EXPECT_EQ(tls.size(), 50u);
  EXPECT_EQ(proto_cmds().size(), 47u);
  EXPECT_FALSE(proto_cmds().contains("AUTH"));
  struct Case {
    const char* key;
    const char* help;
  };
  constexpr Case kCases[] = {
      {"AUTH", "Syntax: AUTH <SP> TLS|SSL (set up secure control channel)."},
      {"PBSZ", "Syntax: PBSZ <SP> 0 (negotiate TLS buffer)."},
      {"PROT", "Syntax: PROT <SP> [C|P] (set up un/secure data channel)."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const CommandRow& row = tls.at(c.key);
    EXPECT_EQ(row.help, c.help);
    // All three added rows work before login, need an argument and carry no perm.
    EXPECT_FALSE(row.auth);
    EXPECT_EQ(row.arg, Arg::required);
    EXPECT_FALSE(row.perm);
  }
}

TEST(CommandTable, SetReplacesInPlaceAndEraseReindexes) {
  CommandTable t = {{"A", {{}, true, Arg::optional, "a"}}, {"B", {{}, true, Arg::optional, "b"}},
                    {"C", {{}, true, Arg::optional, "c"}}};
  // Replacing an existing key keeps its place, so "A" is still first.
  t.set("A", {'r', false, Arg::required, "a2"});
  EXPECT_EQ(t.begin()->first, "A");
  EXPECT_EQ(t.at("A").help, "a2");
  // erase reports whether the key was present, so a second erase of "A" returns false.
  EXPECT_TRUE(t.erase("A"));
  EXPECT_FALSE(t.erase("A"));
  // Lookups of later keys still work after an erase shifts the rows.
  EXPECT_EQ(t.at("C").help, "c");
  EXPECT_EQ(t.size(), 2u);
  // A key set again after erasing goes to the end, giving B, C, A.
  t.set("A", {{}, true, Arg::optional, "again"});
  std::vector<std::string> order;
  for (const auto& [key, row] : t) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A"}));
}

TEST(HandlerName, BlankBecomesUnderscore) {
  // handler_name prefixes "ftp_" and turns the blank in a two-word key into '_'.
  EXPECT_EQ(handler_name("RETR"), "ftp_RETR");
  EXPECT_EQ(handler_name("SITE CHMOD"), "ftp_SITE_CHMOD");
  EXPECT_EQ(handler_name("SITE HELP"), "ftp_SITE_HELP");
}

}  // namespace
}  // namespace quaywire
