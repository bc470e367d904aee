// STAT, FEAT, OPTS, HELP, SITE HELP, NOOP, SYST, ALLO, STRU and MODE through a real server and
// a raw client.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/unit/handlers/command_client.hpp"

namespace quaywire::test {
namespace {

namespace fs = std::filesystem;

using StatusCommands = CommandTest;

// The number after `prefix` in the line of `lines` that starts with it, or -1.
double item_value(const std::vector<std::string>& lines, const std::string& prefix) {
  // Each line is tested for the prefix with rfind at position 0, and strtod reads the number after
  // it. So " Total bytes sent: 1234" gives 1234. The -1 for a missing line tells it apart from a
  // zero count.
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return std::strtod(l.c_str() + prefix.size(), nullptr);
  return -1;
}

TEST_F(StatusCommands, HelpListsEveryKeyEightToALine) {
  start();
  auto c = client();  // before login
  // HELP works before login. One blank leads each line, and each key is padded to six columns plus
  // one blank, so "ABOR" becomes "ABOR   ". The 45 keys give five full lines of eight and one of
  // five.
  EXPECT_EQ(c->ask_all("HELP"), (std::vector<std::string>{
                                    "214-The following commands are recognized:",
                                    " ABOR   ALLO   APPE   CDUP   CWD    DELE   EPRT   EPSV  ",
                                    " FEAT   HELP   LIST   MDTM   MFMT   MKD    MLSD   MLST  ",
                                    " MODE   NLST   NOOP   OPTS   PASS   PASV   PORT   PWD   ",
                                    " QUIT   REIN   REST   RETR   RMD    RNFR   RNTO   SITE  ",
                                    " SIZE   STAT   STOR   STOU   STRU   SYST   TYPE   USER  ",
                                    " XCUP   XCWD   XMKD   XPWD   XRMD  ",
                                    "214 Help command successful.",
                                }));
  struct Case {
    const char* line;
    const char* reply;
  };
  for (const Case& k : {
           // HELP ignores case and joins two words into a key like "SITE CHMOD", but a bare
           // subcommand such as "chmod" is unknown. SITE HELP looks up full keys, even plain ones
           // like RETR, and rejects a bare CHMOD with its own message.
           Case{"HELP noop", "214 Syntax: NOOP (just do nothing)."},
           Case{"HELP site chmod", "214 Syntax: SITE CHMOD <SP> mode path (change file mode)."},
           Case{"HELP SITE", "214 Syntax: SITE <SP> site-command (execute SITE command)."},
           Case{"HELP FOO", "501 Unrecognized command."},
           Case{"HELP chmod", "501 Unrecognized command."},
           Case{"SITE HELP SITE CHMOD",
                "214 Syntax: SITE CHMOD <SP> mode path (change file mode)."},
           Case{"site help retr", "214 Syntax: RETR <SP> file-name (retrieve a file)."},
           Case{"SITE HELP CHMOD", "501 Unrecognized SITE command."},
       }) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c->ask(k.line), k.reply);
  }
  // With no argument, SITE HELP lists the subcommand words one per line.
  EXPECT_EQ(c->ask_all("SITE HELP"),
            (std::vector<std::string>{"214-The following SITE commands are recognized:", " CHMOD",
                                      " HELP", "214 Help SITE command successful."}));
}

TEST_F(StatusCommands, FeatListsFeaturesSortedWithTheCurrentFactsStarred) {
  start();
  auto c = client();
  // Features are sorted. The MLST line names every known fact, with '*' on those now selected.
  // FEAT takes no argument.
  EXPECT_EQ(c->ask_all("FEAT"),
            (std::vector<std::string>{
                "211-Features supported:", " EPRT", " EPSV", " MDTM", " MFMT",
                " MLST type*;perm*;size*;modify*;unique*;unix.mode;unix.uid;unix.gid;",
                " REST STREAM", " SIZE", " TVFS", " UTF8", "211 End FEAT."}));
  EXPECT_EQ(c->ask("FEAT x"), "501 Syntax error: command does not accept arguments.");

  c->login();
  // After selecting type and size, only those two keep their stars. Index 5 is the MLST line: it
  // follows the header and four features.
  EXPECT_EQ(c->ask("OPTS MLST type;size;"), "200 MLST OPTS type;size;");
  EXPECT_EQ(c->ask_all("FEAT")[5],
            " MLST type*;perm;size*;modify;unique;unix.mode;unix.uid;unix.gid;");
}

TEST_F(StatusCommands, OptsSelectsKnownFactsInTheClientsOrder) {
  start();
  auto c = client();
  EXPECT_EQ(c->ask("OPTS MLST type;"), "530 Log in with USER and PASS first.");
  c->login();
  struct Case {
    const char* line;
    const char* reply;
  };
  // The last accepted command here is the bare "OPTS MLST", which selects nothing. That is why the
  // FEAT line below has no star at all.
  for (const Case& k : {
           // Fact names match without case and are echoed in lower case. Unknown names and empty
           // items drop out, and repeats stay. A blank inside the list, or a lone trailing blank,
           // is refused.
           Case{"OPTS mlst TYPE;Size;bogus;", "200 MLST OPTS type;size;"},
           Case{"OPTS MLST unix.uid;type;type;;", "200 MLST OPTS unix.uid;type;type;"},
           Case{"OPTS MLST", "200 MLST OPTS "},
           Case{"OPTS MLST ", "501 Invalid argument."},
           Case{"OPTS UTF8 ON", "501 Invalid argument."},
           Case{"OPTS UTF8", "501 Unsupported command \"UTF8\"."},
           Case{"OPTS Foo type;", "501 Unsupported command \"Foo\"."},
           Case{"OPTS MLST type; size;", "501 Invalid number of arguments."},
       }) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c->ask(k.line), k.reply);
  }
  // Refusals left the last selection in force.
  EXPECT_EQ(c->ask_all("FEAT")[5],
            " MLST type;perm;size;modify;unique;unix.mode;unix.uid;unix.gid;");
}

TEST_F(StatusCommands, CommandsHonouredWithoutDoingAnything) {
  start();
  auto c = client();
  EXPECT_EQ(c->ask("NOOP"), "200 I successfully did nothing'.");
  EXPECT_EQ(c->ask("SYST"), "215 UNIX Type: L8");
  // ALLO needs a login, though NOOP and SYST do not.
  EXPECT_EQ(c->ask("ALLO 10"), "530 Log in with USER and PASS first.");
  c->login();
  struct Case {
    const char* line;
    const char* reply;
  };
  for (const Case& k : {
           // Arguments match without case. STRU accepts only F and MODE only S. P, R, B and C are
           // known but answer 504; anything else answers 501.
           Case{"ALLO 1000", "202 No storage allocation necessary."},
           Case{"ALLO", "501 Syntax error: command needs an argument."},
           Case{"STRU f", "200 File transfer structure set to: F."},
           Case{"STRU P", "504 Unimplemented STRU type."},
           Case{"STRU r", "504 Unimplemented STRU type."},
           Case{"STRU X", "501 Unrecognized STRU type."},
           Case{"MODE s", "200 Transfer mode set to: S"},
           Case{"MODE B", "504 Unimplemented MODE type."},
           Case{"MODE c", "504 Unimplemented MODE type."},
           Case{"MODE SS", "501 Unrecognized MODE type."},
       }) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(c->ask(k.line), k.reply);
  }
}

TEST_F(StatusCommands, StatShowsLoginTypeAndDataChannelState) {
  start();
  auto c = client();
  const std::string connected = " Connected to: 127.0.0.1:" + std::to_string(port_);
  // Before USER, STAT lists the header, the connection line, the login state, the transfer
  // settings, the data-channel state and the end line.
  EXPECT_EQ(c->ask_all("STAT"),
            (std::vector<std::string>{"211-FTP server status:", connected, " Waiting for username.",
                                      " TYPE: ASCII; STRUcture: File; MODE: Stream",
                                      " Data connection closed.", "211 End of status."}));
  // With a path argument, STAT needs a login.
  EXPECT_EQ(c->ask("STAT /"), "530 Log in with USER and PASS first.");
  ASSERT_EQ(c->ask("USER bob"), "331 Username ok, send password.");
  // Index 2 is the login state: it moves from waiting for a username, to waiting for a password,
  // to the user's name.
  EXPECT_EQ(c->ask_all("STAT")[2], " Waiting for password.");
  ASSERT_EQ(c->ask("PASS secret"), "230 Login successful.");
  ASSERT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  const auto after_login = c->ask_all("STAT");
  EXPECT_EQ(after_login[2], " Logged in as: bob");
  EXPECT_EQ(after_login[3], " TYPE: Binary; STRUcture: File; MODE: Stream");
  EXPECT_EQ(after_login[4], " Data connection closed.");

  // A listener waiting for the client.
  ASSERT_EQ(c->ask("PASV").substr(0, 4), "227 ");
  // PASV alone opens a listener, which is reported as waiting until the client connects.
  EXPECT_EQ(c->ask_all("STAT")[4], " Passive data channel waiting for connection.");
}

TEST_F(StatusCommands, StatDuringADownloadShowsTheGrowingCounts) {
  // Far more than the loopback buffers hold, so the transfer waits for the client. Sparse: quick
  // to make.
  const std::size_t kSize = 32u << 20;
  write_file(at("big.bin"));
  fs::resize_file(at("big.bin"), kSize);
  start();
  auto c = logged_in();
  ASSERT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  Fd data = c->pasv();
  ASSERT_EQ(c->ask("RETR big.bin").substr(0, 1), "1");

  std::vector<std::string> first;
  double sent = 0;
  // Bounded wait for the first bytes to leave.
  for (int i = 0; i < 200 && sent <= 0; ++i) {
    first = c->ask_all("STAT");
    sent = item_value(first, " Total bytes sent: ");
  }
  // During a transfer STAT gives nine lines: header, connection, user, type, "open", sent,
  // received, elapsed time and end.
  ASSERT_EQ(first.size(), 9u) << first[4];
  EXPECT_EQ(first[4], " Data connection open:");
  EXPECT_GT(sent, 0);
  // The count stays below the full size because the client has not read yet, which holds the
  // server back.
  EXPECT_LT(sent, static_cast<double>(kSize));
  EXPECT_EQ(first[6], " Total bytes received: 0");
  EXPECT_GE(item_value(first, " Transfer elapsed time: "), 0);
  EXPECT_EQ(first[7].substr(first[7].size() - 5), " secs");

  // Read a part; the count moves on.
  std::size_t got = 0;
  char buf[65536];
  double later = sent;
  // Each round reads at most 16 buffers, 1 MiB in all, then asks STAT again. This repeats up to
  // 400 times until the sent count rises.
  for (int i = 0; i < 400 && later <= sent; ++i) {
    for (int k = 0; k < 16; ++k) {
      const ssize_t n = ::recv(data.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    later = item_value(c->ask_all("STAT"), " Total bytes sent: ");
  }
  EXPECT_GT(later, sent);

  got += read_to_eof(data).size();
  // The bytes read in rounds plus the rest up to end of file must add up to the whole file.
  EXPECT_EQ(got, kSize);
  EXPECT_EQ(c->read_line(), "226 Transfer complete.");
  // After 226 the channel is reported closed again.
  EXPECT_EQ(c->ask_all("STAT")[4], " Data connection closed.");
}

TEST_F(StatusCommands, StatWithAPathListsOnTheControlConnection) {
  write_file(at("a"), "1");
  write_file(at("B"), "22");
  fs::create_directory(at("sub"));
  start();
  auto c = logged_in();
  // The header and end lines use 213 and quote the virtual path. The three entries sit between
  // them.
  const auto root = c->ask_all("STAT /");
  ASSERT_EQ(root.size(), 5u);
  EXPECT_EQ(root[0], "213-Status of \"/\":");
  // The listing lines as LIST makes them: no leading blank, names by code point.
  EXPECT_EQ(root[1].substr(0, 10), "-rw-r--r--");
  EXPECT_EQ(root[1].substr(root[1].size() - 2), " B");
  EXPECT_EQ(root[2].substr(root[2].size() - 2), " a");
  EXPECT_EQ(root[3].substr(0, 1), "d");
  EXPECT_EQ(root[3].substr(root[3].size() - 4), " sub");
  EXPECT_EQ(root[4], "213 End of status.");

  // A file path lists just that file, while an empty directory gives only the two framing lines.
  const auto file = c->ask_all("STAT B");
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[0], "213-Status of \"/B\":");
  EXPECT_EQ(file[1].substr(file[1].size() - 2), " B");

  EXPECT_EQ(c->ask_all("STAT sub"),
            (std::vector<std::string>{"213-Status of \"/sub\":", "213 End of status."}));
  // Each of the glob characters *, ? and [ is refused with 550 rather than expanded.
  for (const char* glob : {"STAT *", "STAT a?", "STAT [ab]"}) {
    SCOPED_TRACE(glob);
    EXPECT_EQ(c->ask(glob), "550 Globbing not supported.");
  }
  EXPECT_EQ(c->ask("STAT missing"), "550 No such file or directory.");
}

}  // namespace
}  // namespace quaywire::test
