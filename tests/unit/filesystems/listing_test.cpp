/*
 * Checks how the virtual filesystem renders directory listings, both as long LIST lines and as
 * MLSx fact lines. The first fixture uses FakeFS, whose status records, link targets and owner
 * names come from maps and whose calls are counted. The second uses real files in a temporary
 * directory. Both fix the wall clock so that dates are predictable. format_list() and
 * format_mlsx() return cursors whose next() builds one line per call, and each test drains them
 * and compares the lines with expected text.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "quaywire/filesystems/abstracted_fs.hpp"
#include "tests/unit/filesystems/fs_test_util.hpp"

namespace quaywire {
namespace {

using testing::drain;
using testing::FakeOwner;
using testing::make_dir;
using testing::make_link;
using testing::ScopedTimeZone;
using testing::set_mtime;
using testing::TempDir;
using testing::utc;
using testing::write_file;

using Lines = std::vector<std::string>;

// Unset fields stay zero, and both the modification and change times get mtime, so the "create"
// and "modify" facts agree unless a test overrides st_ctim.
StatResult record(mode_t mode, std::time_t mtime, off_t size = 0, uid_t uid = 0, gid_t gid = 0,
                  nlink_t nlink = 1) {
  StatResult st{};
  st.st_mode = mode;
  st.st_mtim.tv_sec = mtime;
  st.st_ctim.tv_sec = mtime;
  st.st_size = size;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_nlink = nlink;
  return st;
}

// A view whose status records, link targets and names are canned, counting what it is asked.
class FakeFS : public AbstractedFS {
 public:
  // The view is rooted at "/" with no command channel and utf8 names.
  FakeFS() : AbstractedFS("/", nullptr, "utf8") {}

  std::map<std::string, StatResult> records;  // by full path; both stat and lstat
  std::map<std::string, std::string> targets;
  std::map<uid_t, std::string> users;
  std::map<gid_t, std::string> groups;
  int status_calls = 0, user_lookups = 0, group_lookups = 0;

  // Both stat() and lstat() read the same map, so a link record describes the link itself
  // whichever one is asked.
  StatResult lstat(const std::string& path) override { return find(path); }
  StatResult stat(const std::string& path) override { return find(path); }
  // A path with no target entry fails with EACCES, which stands for a link whose target cannot be
  // read.
  std::string readlink(const std::string& path) override {
    auto it = targets.find(path);
    if (it == targets.end()) throw std::system_error(EACCES, std::generic_category(), path);
    return it->second;
  }
  std::string get_user_by_uid(uid_t uid) override {
    ++user_lookups;
    // Uids without a name fall back to their decimal text, which is how 501 appears in the
    // expected lines.
    return users.count(uid) ? users[uid] : std::to_string(uid);
  }
  std::string get_group_by_gid(gid_t gid) override {
    ++group_lookups;
    return groups.count(gid) ? groups[gid] : std::to_string(gid);
  }

 private:
  StatResult find(const std::string& path) {
    ++status_calls;
    // Each call is counted first. "/d/refused" raises FilesystemError, and any other unknown path
    // raises ENOENT.
    if (path == "/d/refused") throw FilesystemError("refused by the view");
    auto it = records.find(path);
    if (it == records.end()) throw std::system_error(ENOENT, std::generic_category(), path);
    return it->second;
  }
};

Lines list(AbstractedFS& fs, const std::string& dir, Lines names, bool ignore_err = true) {
  // ignore_err defaults to true, so entries that fail are skipped rather than thrown.
  return drain(*fs.format_list(dir, std::move(names), ignore_err));
}

Lines mlsx(AbstractedFS& fs, const std::string& dir, Lines names, const std::string& perms,
           Lines facts = {"type", "perm", "size", "modify", "unique"}, bool ignore_err = true) {
  return drain(*fs.format_mlsx(dir, std::move(names), perms, std::move(facts), ignore_err));
}

TEST(Filemode, LettersForTypesPermissionsAndSpecialBits) {
  struct Case {
    mode_t mode;
    std::string_view want;
  };
  // The first letter is the file type, or '?' when no type bits are set. Setuid and setgid show
  // 's' over an execute bit and 'S' without one, and the sticky bit shows 't' or 'T' in the last
  // slot. 07000 alone therefore gives "---S--S--T".
  constexpr Case kCases[] = {
      {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "lrwxrwxrwx"}, {S_IFBLK | 0660, "brw-rw----"},
      {S_IFCHR | 0620, "crw--w----"}, {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "srwxr-xr-x"}, {0644, "?rw-r--r--"},
      {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 04644, "-rwSr--r--"},
      {S_IFREG | 02755, "-rwxr-sr-x"}, {S_IFREG | 02745, "-rwxr-Sr-x"},
      {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFDIR | 01776, "drwxrwxrwT"},
      {S_IFREG | 07000, "---S--S--T"}, {S_IFREG | 0, "----------"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(filemode(c.mode), c.want);
  }
}

class FakeListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock returns the fixture's now, so a test can move time by assigning to now before it
    // lists.
    fs->set_wall_clock([this] { return static_cast<double>(now); });
    fs->users = {{1000, "alice"}, {7, "owner"}, {8, "averylongname"}};
    fs->groups = {{50, "staff"}, {100, "users"}, {7, "group"}};
  }
  std::shared_ptr<FakeFS> fs = std::make_shared<FakeFS>();
  std::time_t now = utc(2024, 1, 10, 0, 0);
};

TEST_F(FakeListing, LongLinesMatchTheReferenceExamples) {
  fs->records["/d/music.mp3"] = record(S_IFREG | 0644, utc(2023, 9, 2, 3, 47), 745, 1000, 50);
  fs->records["/d/cur"] = record(S_IFLNK | 0777, utc(2024, 1, 5, 10, 0), 11, 501, 100);
  fs->targets["/d/cur"] = "/data/cur";
  fs->records["/d/e-books"] = record(S_IFDIR | 0777, utc(2019, 8, 31, 12, 0), 0, 7, 7);
  // Dates within the last six months show "Mon DD HH:MM", while the 2019 date shows its year in
  // place of the time. A link line ends with "-> target".
  EXPECT_EQ(list(*fs, "/d", {"music.mp3", "cur", "e-books"}),
            (Lines{"-rw-r--r--   1 alice    staff         745 Sep 02 03:47 music.mp3\r\n",
                   "lrwxrwxrwx   1 501      users          11 Jan 05 10:00 cur -> /data/cur\r\n",
                   "drwxrwxrwx   1 owner    group           0 Aug 31  2019 e-books\r\n"}));
}

TEST_F(FakeListing, WideValuesPushTheRestRight) {
  fs->records["/d/big"] = record(S_IFREG | 0600, utc(2024, 1, 9, 8, 5), 1234567890, 8, 100, 0);
  fs->records["/d/many"] = record(S_IFDIR | 0700, utc(2024, 1, 9, 8, 5), 4096, 9, 9, 1234);
  // A name longer than its column pushes the rest of the line right instead of being cut. The
  // four-digit link count widens its field the same way, and the "/d/" trailing slash still finds
  // "/d/big".
  EXPECT_EQ(list(*fs, "/d/", {"big", "many"}),
            (Lines{"-rw-------   1 averylongname users    1234567890 Jan 09 08:05 big\r\n",
                   "drwx------ 1234 9        9            4096 Jan 09 08:05 many\r\n"}));
}

TEST_F(FakeListing, DatesThatCannotBeShownTakeTheCurrentTime) {
  // Year 10000 cannot be written with four digits; INT64_MAX does not even convert. Neither
  // ends the listing: LIST shows "now", MLSx leaves the time facts out.
  constexpr std::time_t kYear10000 = 253402300800;
  fs->records["/d/far"] = record(S_IFREG | 0644, kYear10000, 1);
  fs->records["/d/huge"] = record(S_IFREG | 0644, std::numeric_limits<std::time_t>::max(), 2);
  fs->records["/d/future"] = record(S_IFREG | 0644, utc(2025, 3, 4, 5, 6), 3);
  fs->records["/d/after"] = record(S_IFREG | 0644, utc(2024, 1, 2, 3, 4), 4);
  now = utc(2024, 1, 10, 13, 45);
  // The year-10000 and maximum times show "now" (Jan 10 13:45). The 2025 date, though more than
  // six months ahead, keeps the time-of-day form.
  EXPECT_EQ(list(*fs, "/d", {"far", "huge", "future", "after"}),
            (Lines{"-rw-r--r--   1 0        0               1 Jan 10 13:45 far\r\n",
                   "-rw-r--r--   1 0        0               2 Jan 10 13:45 huge\r\n",
                   "-rw-r--r--   1 0        0               3 Mar 04 05:06 future\r\n",
                   "-rw-r--r--   1 0        0               4 Jan 02 03:04 after\r\n"}));
  // The facts come out in name order, not in the requested order. The unshowable times drop both
  // "create" and "modify" and leave only "size".
  EXPECT_EQ(mlsx(*fs, "/d", {"far", "huge", "after"}, "r", {"modify", "create", "size"}),
            (Lines{"size=1; far\r\n", "size=2; huge\r\n",
                   "create=20240102030400;modify=20240102030400;size=4; after\r\n"}));
}

TEST_F(FakeListing, LinesAreMadeOnlyWhenTakenAndNamesLookedUpOncePerListing) {
  for (auto name : {"a", "b", "c"})
    fs->records[std::string("/d/") + name] = record(S_IFREG | 0644, now, 1, 1000, 50);
  // Building the cursor stats nothing. Each next() stats one entry, so the count reaches 3 only
  // after the third line.
  auto lines = fs->format_list("/d", {"a", "b", "c"});
  EXPECT_EQ(fs->status_calls, 0);
  ASSERT_TRUE(lines->next());
  EXPECT_EQ(fs->status_calls, 1);
  drain(*lines);
  EXPECT_EQ(fs->status_calls, 3);
  EXPECT_FALSE(lines->next());
  // Three entries with the same owner cost one user lookup and one group lookup. The second
  // listing looks them up again, so names are cached only per listing.
  EXPECT_EQ(fs->user_lookups, 1);
  EXPECT_EQ(fs->group_lookups, 1);
  list(*fs, "/d", {"a", "b"});  // nothing is kept between listings
  EXPECT_EQ(fs->user_lookups, 2);
  EXPECT_EQ(fs->group_lookups, 2);

  auto facts = fs->format_mlsx("/d", {"a", "b"}, "elr", {"type"});
  // The LIST above added 2 stats, for a total of 5. The MLSx cursor is just as lazy and stats
  // nothing until its first next().
  EXPECT_EQ(fs->status_calls, 5);
  ASSERT_TRUE(facts->next());
  EXPECT_EQ(fs->status_calls, 6);
}

TEST_F(FakeListing, EntriesThatCannotBeExaminedAreSkippedOrPropagate) {
  fs->records["/d/ok"] = record(S_IFREG | 0644, now, 1);
  fs->records["/d/lnk"] = record(S_IFLNK | 0777, now, 3);  // its target cannot be read
  const Lines names = {"gone", "refused", "lnk", "ok"};
  // With ignore_err, "gone" (ENOENT) and "refused" (FilesystemError) are skipped. The link whose
  // target cannot be read is still listed, only without "-> target".
  EXPECT_EQ(list(*fs, "/d", names),
            (Lines{"lrwxrwxrwx   1 0        0               3 Jan 10 00:00 lnk\r\n",
                   "-rw-r--r--   1 0        0               1 Jan 10 00:00 ok\r\n"}));
  EXPECT_EQ(mlsx(*fs, "/d", names, "r", {"size"}), (Lines{"size=3; lnk\r\n", "size=1; ok\r\n"}));

  // Without ignore_err, each of these failures escapes from draining, including the readlink
  // failure on "lnk" in LIST.
  EXPECT_THROW(list(*fs, "/d", {"ok", "gone"}, false), std::system_error);
  EXPECT_THROW(list(*fs, "/d", {"refused"}, false), FilesystemError);
  EXPECT_THROW(list(*fs, "/d", {"lnk"}, false), std::system_error);
  EXPECT_THROW(mlsx(*fs, "/d", {"gone"}, "r", {"size"}, false), std::system_error);
}

TEST_F(FakeListing, FactLinesMatchTheReferenceExamples) {
  StatResult music = record(S_IFREG | 0644, utc(2007, 10, 29, 15, 53, 1), 156);
  music.st_dev = 257;
  music.st_ino = 700;
  StatResult ebooks = record(S_IFDIR | 0755, utc(2007, 11, 27, 23, 2, 6), 512);
  ebooks.st_dev = 257;
  ebooks.st_ino = 1000;
  fs->records["/d/music.mp3"] = music;
  fs->records["/d/ebooks"] = ebooks;
  // The unique fact is st_dev in hex, then 'g', then st_ino in hex: 257 = 0x101 and 700 = 0x2bc
  // give "101g2bc", and 1000 = 0x3e8 gives "101g3e8".
  EXPECT_EQ(mlsx(*fs, "/d", {"music.mp3"}, "elr"),
            Lines{"modify=20071029155301;perm=r;size=156;type=file;unique=101g2bc; music.mp3\r\n"});
  EXPECT_EQ(mlsx(*fs, "/d", {"ebooks"}, "elradfmwMT"),
            Lines{"modify=20071127230206;perm=eldfmMTcp;size=512;type=dir;unique=101g3e8; ebooks\r\n"});
  EXPECT_EQ(mlsx(*fs, "/d", {"music.mp3"}, "elr", {"type", "size"}),
            Lines{"size=156;type=file; music.mp3\r\n"});
  // With no facts requested, the line is still a space, the name and CRLF.
  EXPECT_EQ(mlsx(*fs, "/d", {"music.mp3"}, "elr", {}), Lines{" music.mp3\r\n"});
}

TEST_F(FakeListing, EveryFactInNameOrder) {
  StatResult st = record(S_IFREG | 04751, utc(2020, 2, 29, 1, 2, 3), 9, 1000, 50);
  st.st_ctim.tv_sec = utc(2021, 12, 31, 23, 59, 59);
  st.st_dev = 0xfd01;
  st.st_ino = 0xabcdef;
  fs->records["/d/f"] = st;
  fs->records["/d/none"] = record(S_IFREG, now, 0, 0, 0);
  const Lines all = {"unix.uid", "unix.mode", "unix.gid", "unique", "type",
                     "size", "perm", "modify", "create", "unknown"};
  // The unknown fact is dropped, and the rest appear in name order. unix.mode shows 04751 as
  // "0o751", without the setuid bit. The hex dev and inode print as "fd01gabcdef", while zeros
  // print as "0g0" and "0o0".
  EXPECT_EQ(mlsx(*fs, "/d", {"f", "none"}, "elr", all),
            (Lines{"create=20211231235959;modify=20200229010203;perm=r;size=9;type=file;"
                   "unique=fd01gabcdef;unix.gid=50;unix.mode=0o751;unix.uid=1000; f\r\n",
                   "create=20240110000000;modify=20240110000000;perm=r;size=0;type=file;"
                   "unique=0g0;unix.gid=0;unix.mode=0o0;unix.uid=0; none\r\n"}));
}

TEST_F(FakeListing, PermissionTextsAndDirectoryTypes) {
  fs->records["/d/f"] = record(S_IFREG | 0644, now);
  fs->records["/d/sub"] = record(S_IFDIR | 0755, now);
  fs->records["/d/."] = record(S_IFDIR | 0755, now);
  fs->records["/d/.."] = record(S_IFDIR | 0755, now);
  struct Case {
    std::string perms, dir, file;
  };
  // Each case gives the session permissions, then the expected perm text for a directory, then for
  // a file. For example, "ew" yields "ec" for "sub" and "w" for "f", and an empty set yields empty
  // facts.
  const Case kCases[] = {
      {"elradfmwMT", "eldfmMTcp", "radfwMT"}, {"elr", "el", "r"}, {"", "", ""},
      {"ew", "ec", "w"}, {"ea", "ec", "a"}, {"lf", "lfc", "f"}, {"ed", "edp", "d"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.perms);
    EXPECT_EQ(mlsx(*fs, "/d", {"sub", "f"}, c.perms, {"perm"}),
              (Lines{"perm=" + c.dir + "; sub\r\n", "perm=" + c.file + "; f\r\n"}));
  }
  // "." is typed cdir and ".." pdir, while other directories are dir.
  EXPECT_EQ(mlsx(*fs, "/d", {".", "..", "sub", "f"}, "elr", {"type"}),
            (Lines{"type=cdir; .\r\n", "type=pdir; ..\r\n", "type=dir; sub\r\n",
                   "type=file; f\r\n"}));
}

// Real files with fixed times under a fixed clock.
class DiskListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The owner supplies the listing settings (time zone choice and unicode error mode), and tests
    // change them through owner.settings.
    fs->cmd_channel = &owner;
    fs->set_wall_clock([this] { return static_cast<double>(now); });
  }
  TempDir tmp;
  FakeOwner owner;
  // The factory builds a view rooted at the temporary directory.
  std::shared_ptr<AbstractedFS> fs = make_fs_factory<AbstractedFS>()(tmp.path(), nullptr, "utf8");
  std::time_t now = utc(2024, 1, 10, 0, 0);
};

TEST_F(DiskListing, FileAndLinkLinesByteForByte) {
  write_file(tmp / "music.mp3", std::string(745, 'x'));
  ::chmod((tmp / "music.mp3").c_str(), 0644);
  make_link("/data/cur", tmp / "cur");
  // Expected names depend on the host, so the test skips when uid 501 has a name or when changing
  // owners is not permitted.
  if (::getpwuid(501) != nullptr) GTEST_SKIP() << "uid 501 has a name on this host";
  if (::chown((tmp / "music.mp3").c_str(), 0, 0) != 0 || ::lchown((tmp / "cur").c_str(), 501, 0) != 0)
    GTEST_SKIP() << "changing owners needs root";
  set_mtime(tmp / "music.mp3", utc(2023, 9, 2, 3, 47));
  set_mtime(tmp / "cur", utc(2024, 1, 5, 10, 0));
  // A link's size is the length of its target, which for "/data/cur" is 9.
  EXPECT_EQ(list(*fs, tmp.path(), {"music.mp3", "cur"}),
            (Lines{"-rw-r--r--   1 root     root          745 Sep 02 03:47 music.mp3\r\n",
                   "lrwxrwxrwx   1 501      root            9 Jan 05 10:00 cur -> /data/cur\r\n"}));
}

TEST_F(DiskListing, SixMonthRuleSwitchesToTheYear) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  now = utc(2024, 7, 1, 12, 30);
  // With now at 2024-07-01 12:30, the ages put the files at Jan 2, Jan 3 and Jan 4. The
  // expectations switch to the year between 180 and 181 days of age.
  for (auto [name, age] : {std::pair{"d181", 181 * kDay}, {"d180", 180 * kDay}, {"d179", 179 * kDay}}) {
    write_file(tmp / name);
    set_mtime(tmp / name, now - age);
  }
  Lines lines = list(*fs, tmp.path(), {"d181", "d180", "d179"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" Jan 02  2024 d181\r\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" Jan 03 12:30 d180\r\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" Jan 04 12:30 d179\r\n"), std::string::npos) << lines[2];
}

TEST_F(DiskListing, BrokenLinkInListButNotInMlsdAndLinkedDirectoryIsDir) {
  make_dir(tmp / "realdir");
  make_link("realdir", tmp / "dirlink");
  make_link("nowhere", tmp / "broken");
  write_file(tmp / "f");
  const Lines names = {"broken", "dirlink", "f"};
  // LIST describes the links themselves, so the broken link is listed with its target and
  // "dirlink" starts with 'l'.
  Lines ls = list(*fs, tmp.path(), names);
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[0].substr(0, 10), "lrwxrwxrwx");
  EXPECT_NE(ls[0].find(" broken -> nowhere\r\n"), std::string::npos) << ls[0];
  EXPECT_EQ(ls[1].substr(0, 1), "l");
  EXPECT_NE(ls[1].find(" dirlink -> realdir\r\n"), std::string::npos) << ls[1];
  Lines ml = mlsx(*fs, tmp.path(), names, "elr", {"type"});
  // MLSx follows links, so the broken link is left out and "dirlink" takes its target's type, dir.
  EXPECT_EQ(ml, (Lines{"type=dir; dirlink\r\n", "type=file; f\r\n"}));
}

TEST_F(DiskListing, UnrepresentableNamesBecomeQuestionMarks) {
  const std::string name = "文件😀.txt";
  const std::string bad = std::string("bad\xff") + "é";
  write_file(tmp / name);
  write_file(tmp / bad);
  fs->encoding = "gbk";
  // Under gbk, characters without a gbk form become '?', and so does the byte that is not valid
  // UTF-8.
  Lines ls = list(*fs, tmp.path(), {name, bad});
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_NE(ls[0].find(" \xce\xc4\xbc\xfe?.txt\r\n"), std::string::npos) << quoted(ls[0]);
  EXPECT_NE(ls[1].find(" bad?\xa8\xa6\r\n"), std::string::npos) << quoted(ls[1]);
  EXPECT_EQ(mlsx(*fs, tmp.path(), {name}, "r", {"type"}),
            Lines{"type=file; \xce\xc4\xbc\xfe?.txt\r\n"});
  // Back under utf8, the valid name passes unchanged, but the invalid byte still becomes '?'.
  fs->encoding = "utf8";
  EXPECT_EQ(mlsx(*fs, tmp.path(), {name, bad}, "r", {"type"}),
            (Lines{"type=file; " + name + "\r\n", "type=file; bad?é\r\n"}));

  owner.settings.unicode_errors = Errors::strict;
  fs->encoding = "gbk";
  auto lines = fs->format_list(tmp.path(), {name});
  // With strict errors, building the cursor succeeds, and the failure comes only when next()
  // formats the line.
  EXPECT_THROW(lines->next(), UnicodeError);
}

TEST_F(DiskListing, TimesInUtcOrLocalAsTheSessionSays) {
  ScopedTimeZone tz("CST-8");  // UTC+8 all year
  write_file(tmp / "late");
  set_mtime(tmp / "late", utc(2024, 1, 5, 20, 30));
  owner.settings.use_gmt_times = true;
  // With GMT times, LIST and MLSx both show the UTC time 20:30.
  EXPECT_NE(list(*fs, tmp.path(), {"late"})[0].find(" Jan 05 20:30 late"), std::string::npos);
  EXPECT_EQ(mlsx(*fs, tmp.path(), {"late"}, "r", {"modify"}),
            Lines{"modify=20240105203000; late\r\n"});
  owner.settings.use_gmt_times = false;
  // Local time adds 8 hours to 20:30 on Jan 5, giving 04:30 on Jan 6.
  EXPECT_NE(list(*fs, tmp.path(), {"late"})[0].find(" Jan 06 04:30 late"), std::string::npos);
  EXPECT_EQ(mlsx(*fs, tmp.path(), {"late"}, "r", {"modify"}),
            Lines{"modify=20240106043000; late\r\n"});
  fs->cmd_channel = nullptr;  // a closed session: the defaults (UTC)
  EXPECT_EQ(mlsx(*fs, tmp.path(), {"late"}, "r", {"modify"}),
            Lines{"modify=20240105203000; late\r\n"});
}

TEST_F(DiskListing, EntryRemovedWhileListingIsLeftOut) {
  for (auto name : {"a", "b", "c"}) write_file(tmp / name);
  auto lines = fs->format_list(tmp.path(), {"a", "b", "c"});
  auto first = lines->next();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(" a\r\n"), std::string::npos);
  ::unlink((tmp / "b").c_str());
  Lines rest = drain(*lines);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_NE(rest[0].find(" c\r\n"), std::string::npos);
}

TEST_F(DiskListing, CursorKeepsItsViewAlive) {
  write_file(tmp / "a");
  auto lines = fs->format_mlsx(tmp.path(), {"a"}, "r", {"type"});
  // The cursor holds its own reference to the view, so it still produces lines once this last
  // outside pointer is gone.
  fs.reset();  // the session dropped its view while the transfer still holds the listing
  EXPECT_EQ(drain(*lines), Lines{"type=file; a\r\n"});
}

}  // namespace
}  // namespace quaywire
