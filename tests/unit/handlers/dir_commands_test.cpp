// CWD, CDUP, PWD, MKD, RMD, DELE, RNFR/RNTO, SIZE, MDTM, MFMT and SITE CHMOD through a real
// server and a raw client.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/handlers/command_client.hpp"

namespace quaywire::test {
namespace {

namespace fs = std::filesystem;

// Returns the modification time in whole seconds, or -1 when stat fails; the MFMT tests compare it
// with epoch seconds such as 1672628645.
std::time_t mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

// Keeps the permission bits plus setuid, setgid and sticky (mask 07777) and drops the file-type
// bits, so a regular file set to 1777 reads back as 01777.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Gives an empty string when getcwd fails, for example on a path longer than the 4096-byte buffer;
// callers only compare two results for equality.
std::string process_cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Sets TZ while alive; the server thread must not run meanwhile.
class ScopedTZ {
 public:
  // had_ is kept apart from old_ because an empty old_ cannot tell an unset TZ from one set to the
  // empty string; tzset makes the C library reread TZ before any local-time conversion.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    had_ = std::getenv("TZ") != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the earlier value, or removes TZ when there was none, and calls tzset again so later
  // conversions in the process stop using the test zone.
  ~ScopedTZ() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // The value of TZ at construction; it is used only when had_ is true.
  std::string old_;
  bool had_ = false;
};

using DirCommands = CommandTest;

// A name with a double quote: PWD and MKD double it, CWD's 250 reply does not.
TEST_F(DirCommands, DoubleQuotesDoubledIn257RepliesOnly) {
  fs::create_directory(at("a\"b"));
  start();
  auto c = logged_in();
  EXPECT_EQ(c->ask("CWD a\"b"), "250 \"/a\"b\" is the current directory.");
  EXPECT_EQ(c->ask("PWD"), "257 \"/a\"\"b\" is the current directory.");
  EXPECT_EQ(c->ask("XPWD"), "257 \"/a\"\"b\" is the current directory.");
  // MKD resolves c"d against the current directory /a"b, and every quote in the full path /a"b/c"d
  // is doubled, which gives two doubled pairs.
  EXPECT_EQ(c->ask("MKD c\"d"), "257 \"/a\"\"b/c\"\"d\" directory created.");
  EXPECT_TRUE(fs::is_directory(at("a\"b/c\"d")));
  // An absolute argument ignores the current directory /a"b, so x is created at the top of the
  // home.
  EXPECT_EQ(c->ask("XMKD /x"), "257 \"/x\" directory created.");
  EXPECT_TRUE(fs::is_directory(at("x")));
}

TEST_F(DirCommands, CwdAndCdup) {
  fs::create_directories(at("sub/deeper"));
  write_file(at("file"));
  start();
  auto c = logged_in();
  EXPECT_EQ(c->ask("CWD sub/deeper"), "250 \"/sub/deeper\" is the current directory.");
  EXPECT_EQ(c->ask("CDUP"), "250 \"/sub\" is the current directory.");
  // XCWD takes a name relative to the current /sub and reaches /sub/deeper again.
  EXPECT_EQ(c->ask("XCWD deeper"), "250 \"/sub/deeper\" is the current directory.");
  // No argument goes home.
  EXPECT_EQ(c->ask("CWD"), "250 \"/\" is the current directory.");
  // The parent of "/" is "/".
  EXPECT_EQ(c->ask("CDUP"), "250 \"/\" is the current directory.");
  EXPECT_EQ(c->ask("XCUP"), "250 \"/\" is the current directory.");
  // Failures keep the current directory.
  EXPECT_EQ(c->ask("CWD sub"), "250 \"/sub\" is the current directory.");
  EXPECT_EQ(c->ask("CWD nowhere"), "550 No such file or directory.");
  // /file exists but is a regular file, so the 550 text differs from the one for a missing path.
  EXPECT_EQ(c->ask("CWD /file"), "550 Not a directory.");
  // PWD still shows /sub after the two failed CWDs.
  EXPECT_EQ(c->ask("PWD"), "257 \"/sub\" is the current directory.");
}

TEST_F(DirCommands, RootAndRemovalRefusals) {
  fs::create_directories(at("full/inner"));
  fs::create_directory(at("empty"));
  write_file(at("f.txt"));
  // The link's target is never created, so the link exists while anything that follows it finds
  // nothing.
  fs::create_symlink(at("missing-target"), at("dangling"));
  start();
  auto c = logged_in();
  EXPECT_EQ(c->ask("RMD /"), "550 Can't remove root directory.");
  // The dot resolves to the current directory, which is the root right after login, so XRMD is
  // refused just like RMD /.
  EXPECT_EQ(c->ask("XRMD ."), "550 Can't remove root directory.");
  EXPECT_EQ(c->ask("RNFR /"), "550 Can't rename home directory.");
  // full still holds inner, so the removal fails instead of deleting recursively.
  EXPECT_EQ(c->ask("RMD full"), "550 Directory not empty.");
  EXPECT_EQ(c->ask("RMD f.txt"), "550 Not a directory.");
  EXPECT_EQ(c->ask("RMD empty"), "250 Directory removed.");
  EXPECT_FALSE(fs::exists(at("empty")));
  EXPECT_EQ(c->ask("DELE f.txt"), "250 File removed.");
  EXPECT_FALSE(fs::exists(at("f.txt")));
  // A second DELE of the same name finds nothing.
  EXPECT_EQ(c->ask("DELE f.txt"), "550 No such file or directory.");
  EXPECT_EQ(c->ask("RNFR nothing"), "550 No such file or directory.");
  // A dangling link exists as far as RNFR is concerned.
  EXPECT_EQ(c->ask("RNFR dangling"), "350 Ready for destination name.");
  EXPECT_EQ(c->ask("RNTO renamed-link"), "250 Renaming ok.");
  EXPECT_TRUE(fs::is_symlink(at("renamed-link")));
  // The home survives the refused RMD and RNFR on the root.
  EXPECT_TRUE(fs::is_directory(home()));
}

TEST_F(DirCommands, RntoNeedsAFreshRnfrWhateverHappened) {
  write_file(at("a"), "A");
  write_file(at("b"), "B");
  start();
  auto c = logged_in();
  // With no RNFR yet, RNTO is a sequence error, not a path error.
  EXPECT_EQ(c->ask("RNTO x"), "503 Bad sequence of commands: use RNFR first.");

  // Other commands between RNFR and RNTO do not forget the source.
  EXPECT_EQ(c->ask("RNFR a"), "350 Ready for destination name.");
  EXPECT_EQ(c->ask("PWD"), "257 \"/\" is the current directory.");
  EXPECT_EQ(c->ask("RNTO c"), "250 Renaming ok.");
  EXPECT_TRUE(fs::exists(at("c")));
  // The successful rename used up the pending source, so a second RNTO is refused.
  EXPECT_EQ(c->ask("RNTO d"), "503 Bad sequence of commands: use RNFR first.");

  // A failed rename forgets the source too.
  EXPECT_EQ(c->ask("RNFR b"), "350 Ready for destination name.");
  // The destination's parent directories do not exist, so the rename fails with 550 and b stays
  // where it was.
  EXPECT_EQ(c->ask("RNTO no/such/dir"), "550 No such file or directory.");
  EXPECT_EQ(c->ask("RNTO e"), "503 Bad sequence of commands: use RNFR first.");
  EXPECT_TRUE(fs::exists(at("b")));

  // A later RNFR replaces an earlier one.
  EXPECT_EQ(c->ask("RNFR b"), "350 Ready for destination name.");
  EXPECT_EQ(c->ask("RNFR c"), "350 Ready for destination name.");
  EXPECT_EQ(c->ask("RNTO f"), "250 Renaming ok.");
  // Only the later source c was renamed, so b is untouched.
  EXPECT_TRUE(fs::exists(at("b")));
  EXPECT_TRUE(fs::exists(at("f")));

  // Without the letter f the destination is refused even with no RNFR before.
  auto r = logged_in("reader", "pw");
  // The reply is 550 and not 503 even though no RNFR was given, so the permission check comes
  // before the pending-source check.
  EXPECT_EQ(r->ask("RNTO z"), "550 Not enough privileges.");
}

TEST_F(DirCommands, SizeOnlyInBinaryTypeAndOnlyForFiles) {
  write_file(at("f.bin"), std::string(1234, 'x'));
  fs::create_directory(at("pub"));
  fs::create_symlink(at("f.bin"), at("link.bin"));
  start();
  auto c = logged_in();
  // SIZE is refused while the session is still in the default ASCII type, even for an existing
  // file.
  EXPECT_EQ(c->ask("SIZE f.bin"), "550 SIZE not allowed in ASCII mode.");
  ASSERT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  EXPECT_EQ(c->ask("SIZE f.bin"), "213 1234");
  // The symbolic link is followed, so its size is that of f.bin, 1234 bytes.
  EXPECT_EQ(c->ask("SIZE link.bin"), "213 1234");
  // A directory and a missing name get the same 550 text, with the path shown as absolute.
  EXPECT_EQ(c->ask("SIZE /pub"), "550 /pub is not retrievable.");
  EXPECT_EQ(c->ask("SIZE missing"), "550 /missing is not retrievable.");
}

TEST_F(DirCommands, MdtmAndMfmtRefuseDirectoriesWithoutFullStop) {
  fs::create_directory(at("pub"));
  start();
  auto c = logged_in();
  EXPECT_EQ(c->ask("MDTM /pub"), "550 /pub is not retrievable");
  // MFMT still refuses a directory as its target when the time itself is valid.
  EXPECT_EQ(c->ask("MFMT 20230102030405 /pub"), "550 /pub is not retrievable");
}

TEST_F(DirCommands, MfmtSetsUtcAndRepliesInUtc) {
  write_file(at("file.txt"));
  start();
  auto c = logged_in();
  // The time is taken as UTC and echoed back unchanged in the 213 reply, together with the
  // absolute path.
  EXPECT_EQ(c->ask("MFMT 20230102030405 file.txt"), "213 Modify=20230102030405; /file.txt.");
  EXPECT_EQ(mtime_of(at("file.txt")), 1672628645);  // 2023-01-02T03:04:05Z
  // MDTM reports the stored time in the same UTC form, so the two commands round-trip.
  EXPECT_EQ(c->ask("MDTM file.txt"), "213 20230102030405");
  // Before the epoch.
  EXPECT_EQ(c->ask("MFMT 19691231235900 file.txt"), "213 Modify=19691231235900; /file.txt.");
  // 19691231235900 is one minute before the epoch, so the stored mtime is -60 seconds.
  EXPECT_EQ(mtime_of(at("file.txt")), -60);
}

TEST_F(DirCommands, MfmtReadsUtcButRepliesInLocalTimeWithoutGmt) {
  write_file(at("file.txt"));
  // Five and a half hours east of UTC, with no tz database needed.
  ScopedTZ tz("QWT-05:30");
  // Replies now use local time: with TZ at QWT-05:30, the stored 03:04:05 UTC is shown as
  // 08:34:05.
  FTPHandler::use_gmt_times = false;
  start();
  auto c = logged_in();
  EXPECT_EQ(c->ask("MFMT 20230102030405 file.txt"), "213 Modify=20230102083405; /file.txt.");
  // The mtime is the same epoch second as in the UTC test; only the rendering in the reply
  // changed.
  EXPECT_EQ(mtime_of(at("file.txt")), 1672628645);
  EXPECT_EQ(c->ask("MDTM file.txt"), "213 20230102083405");
  // The server stops while tz is still alive, so no server thread is running when ScopedTZ
  // restores TZ at scope exit.
  stop();
}

TEST_F(DirCommands, MfmtRefusesWhatIsNotADateAndTime) {
  write_file(at("file.txt"));
  const std::time_t before = mtime_of(at("file.txt"));
  start();
  auto c = logged_in();
  // Each value breaks one rule: month 13, 13 and 15 digits, 30 February, hour 24, minute 60, year
  // zero, a letter, a leading sign, and dashes in place of digits.
  for (const char* timeval :
       {"20231302030405", "2023010203040", "202301020304050", "20230230000000", "20230102240000",
        "20230102036000", "00000102030405", "2023010203040a", "+2023010203040", "2023-1-2030405"}) {
    SCOPED_TRACE(timeval);
    EXPECT_EQ(c->ask(std::string("MFMT ") + timeval + " file.txt"),
              "550 Invalid time format; expected: YYYYMMDDHHMMSS.");
  }
  // None of the refused values changed the file's modification time.
  EXPECT_EQ(mtime_of(at("file.txt")), before);
  // A leap day is a date.
  EXPECT_EQ(c->ask("MFMT 20240229000000 file.txt"), "213 Modify=20240229000000; /file.txt.");
}

TEST_F(DirCommands, MfmtPathIsEverythingAfterTheFirstBlank) {
  write_file(at("a b  c.txt"));
  start();
  auto c = logged_in();
  // Everything after the blank that follows the time is the path, so the runs of single and double
  // spaces stay in the file name.
  EXPECT_EQ(c->ask("MFMT 20230102030405 a b  c.txt"), "213 Modify=20230102030405; /a b  c.txt.");
  EXPECT_EQ(mtime_of(at("a b  c.txt")), 1672628645);
}

TEST_F(DirCommands, SiteChmodTakesThreeOrFourOctalDigits) {
  write_file(at("f"));
  start();
  auto c = logged_in();
  struct Case {
    const char* mode;
    mode_t want;
  };
  // Four digits may carry the sticky bit, as 1777 shows; three digits set only the lower
  // permission bits.
  for (const Case& k : {Case{"0755", 0755}, Case{"640", 0640}, Case{"1777", 01777}}) {
    SCOPED_TRACE(k.mode);
    EXPECT_EQ(c->ask(std::string("SITE CHMOD ") + k.mode + " f"), "200 SITE CHMOD successful.");
    EXPECT_EQ(mode_of(at("f")), k.want);
  }
  // The command and subcommand are also accepted in lowercase.
  EXPECT_EQ(c->ask("site chmod 755 f"), "200 SITE CHMOD successful.");
  EXPECT_EQ(mode_of(at("f")), 0755u);
  // Refused: two digits, a digit 8, a letter, five digits, a sign, and an inner blank; none of
  // them changes the mode, which stays 0755 from the previous case.
  for (const char* mode : {"75", "8755", "79a", "07555", "-755", "7 5"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(c->ask(std::string("SITE CHMOD ") + mode + " f"), "501 Invalid SITE CHMOD format.");
  }
  EXPECT_EQ(mode_of(at("f")), 0755u);
  EXPECT_EQ(c->ask("SITE CHMOD 644 missing"), "550 No such file or directory.");
}

// Sessions in parallel threads change directories; the process's own directory never moves.
TEST_F(DirCommands, ParallelSessionsLeaveTheProcessDirectoryAlone) {
  // Each session gets its own directory d0 to d3 with an in subdirectory, so each thread can check
  // replies for its own paths.
  constexpr int kSessions = 4;
  for (int i = 0; i < kSessions; ++i) fs::create_directories(at("d" + std::to_string(i) + "/in"));
  const std::string cwd_before = process_cwd();
  // With the threaded server the sessions' commands run at the same time, so a session that moved
  // the process's directory would show in another thread's replies or in process_cwd.
  start(/*threaded=*/true);
  std::atomic<int> failures{0};
  std::atomic<bool> moved{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    // i is captured by value so each thread keeps its own index; the counters are atomic because
    // all four threads update them.
    threads.emplace_back([&, i] {
      FtpClient c(port_);
      if (c.ask("USER bob") != "331 Username ok, send password." ||
          c.ask("PASS secret") != "230 Login successful.") {
        ++failures;
        return;
      }
      const std::string dir = "/d" + std::to_string(i);
      // Each of the 25 rounds does CWD into in, CDUP back out and PWD, and compares every reply
      // with the text expected for this thread's directory.
      for (int round = 0; round < 25; ++round) {
        if (c.ask("CWD " + dir + "/in") != "250 \"" + dir + "/in\" is the current directory.")
          ++failures;
        if (c.ask("CDUP") != "250 \"" + dir + "\" is the current directory.") ++failures;
        if (c.ask("PWD") != "257 \"" + dir + "\" is the current directory.") ++failures;
        // This is checked from the client threads while server commands may be in progress, so
        // even a brief change of the process directory is caught.
        if (process_cwd() != cwd_before) moved = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(moved.load());
  EXPECT_EQ(process_cwd(), cwd_before);
}

}  // namespace
}  // namespace quaywire::test
