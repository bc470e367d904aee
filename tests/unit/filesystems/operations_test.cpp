/*
 * Exercises an AbstractedFS view over a temporary directory: changing directory, creating
 * temporary files, opening and seeking files, making and removing directories and files, and
 * reading times, sizes, links and owner names. Most tests use the fixture's view rooted at that
 * directory and compare its results, or the errno carried by the std::system_error it throws, with
 * the real directory contents afterwards. Several tests also check that the process itself is left
 * as it was: its working directory, umask and effective ids are restored by scoped guards. Paths
 * with an embedded NUL must be refused with EINVAL before anything on the host changes.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quaywire/filesystems/abstracted_fs.hpp"
#include "tests/unit/filesystems/fs_test_util.hpp"

namespace quaywire {
namespace {

using testing::make_dir;
using testing::make_link;
using testing::TempDir;
using testing::write_file;

// Builds a view rooted at `root` through the factory, passing a null second argument and the
// "utf8" encoding.
std::shared_ptr<AbstractedFS> view(const std::string& root) {
  return make_fs_factory<AbstractedFS>()(root, nullptr, "utf8");
}

// Returns the errno value of a std::system_error thrown by `op`, or 0 when `op` returns normally;
// the category check fails the test for a code that is not a generic errno, and any other
// exception type propagates out.
int errno_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), std::generic_category());
    return e.code().value();
  }
  return 0;
}

// Collects bare file names (not full paths) one level deep into a sorted set, so contents before
// and after an operation compare equal regardless of iteration order.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Sets the process umask for one scope; umask returns the previous mask, which the destructor puts
// back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Runs the test body with the effective user "nobody" when the process is root, as the
// interpreter's impersonation would; restores root afterwards.
class ScopedEffectiveUser {
 public:
  ScopedEffectiveUser() {
    if (::geteuid() != 0) return;
    struct passwd* pw = ::getpwnam("nobody");
    // On any failure the object stays unswitched and the test learns it from unprivileged(); the
    // group goes first because once the effective uid is no longer 0 the setegid call would be
    // refused.
    if (pw == nullptr || ::setegid(pw->pw_gid) != 0 || ::seteuid(pw->pw_uid) != 0) return;
    switched_ = true;
  }
  ~ScopedEffectiveUser() {
    if (switched_) {
      // Order reversed on restore: the uid must be 0 again before setegid(0) can succeed.
      [[maybe_unused]] int a = ::seteuid(0);
      [[maybe_unused]] int b = ::setegid(0);
    }
  }
  // Reads the real effective uid, so it is also true for a process that was never root.
  bool unprivileged() const { return ::geteuid() != 0; }

 private:
  bool switched_ = false;
};

// `fs` is declared after `tmp` so it is initialised after it, since view() needs tmp.path().
class Operations : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<AbstractedFS> fs = view(tmp.path());
};

// chdir takes host paths and stores cwd as a virtual path, so the root itself becomes "/".
TEST_F(Operations, ChdirRefusesWhatTheSystemWouldAndKeepsTheProcessDirectory) {
  write_file(tmp / "file");
  make_dir(tmp / "dir");
  const auto process_cwd = std::filesystem::current_path();
  fs->cwd = "/dir";
  EXPECT_EQ(errno_of([&] { fs->chdir(tmp / "file"); }), ENOTDIR);
  EXPECT_EQ(errno_of([&] { fs->chdir(tmp / "missing"); }), ENOENT);
  // Both failed calls left cwd where it was.
  EXPECT_EQ(fs->cwd, "/dir");
  fs->chdir(tmp.path());
  EXPECT_EQ(fs->cwd, "/");
  // The view's cwd is its own; the process's working directory never moved.
  EXPECT_EQ(std::filesystem::current_path(), process_cwd);
}

// Root must be searchable by "nobody" so only the mode of "closed" decides the outcome.
TEST_F(Operations, ChdirWithoutSearchPermissionIsDenied) {
  ::chmod(tmp.path().c_str(), 0755);
  make_dir(tmp / "open", 0755);
  make_dir(tmp / "closed", 0666);  // readable and writable, not searchable
  ScopedEffectiveUser nobody;
  // Root ignores missing execute bits, so the EACCES case cannot be tested without dropping
  // privileges.
  if (!nobody.unprivileged()) GTEST_SKIP() << "root bypasses search permission and cannot drop it";
  fs->chdir(tmp / "open");  // the path itself is reachable
  EXPECT_EQ(fs->cwd, "/open");
  EXPECT_EQ(errno_of([&] { fs->chdir(tmp / "closed"); }), EACCES);
  EXPECT_EQ(fs->cwd, "/open");
}

// All 50 candidate names already exist, so every attempt collides; mkstemp must stop after exactly
// 50 draws, create nothing and throw EEXIST.
TEST_F(Operations, MkstempGivesUpWithEexistAfterFiftyTakenNames) {
  std::vector<std::string> taken;
  for (int i = 0; i < 50; ++i) {
    taken.push_back("name" + std::to_string(1000 + i));
    write_file(tmp / ("ftpd." + taken.back()));
  }
  const auto before = entries(tmp.path());
  int drawn = 0;
  // The modulo keeps a 51st draw in range (index 50 wraps to 0), so drawing past the limit shows
  // up in `drawn` rather than as an out-of-range access.
  fs->set_tempname_source([&] { return taken[static_cast<std::size_t>(drawn++) % taken.size()]; });
  EXPECT_EQ(errno_of([&] { fs->mkstemp("", "ftpd.", tmp.path()); }), EEXIST);
  EXPECT_EQ(drawn, 50);
  EXPECT_EQ(entries(tmp.path()), before);
}

// Names are drawn in order: "taken1" exists as a file, "taken2" as a dangling link, so the third
// draw "freshnm" gives a.freshnm.txt.
TEST_F(Operations, MkstempSkipsTakenNamesAndCreatesOwnerOnlyFile) {
  write_file(tmp / "a.taken1.txt");
  make_link(tmp / "victim", tmp / "a.taken2.txt");  // a dangling link counts as taken
  std::vector<std::string> names = {"taken1", "taken2", "freshnm"};
  std::size_t drawn = 0;
  fs->set_tempname_source([&] { return names.at(drawn++); });
  // With umask 0 nothing is masked off, so a 0600 result comes from mkstemp's own creation mode.
  ScopedUmask permissive(0);
  auto file = fs->mkstemp(".txt", "a.", tmp.path());
  EXPECT_EQ(file->name(), tmp / "a.freshnm.txt");
  // Opening through the dangling link would have created "victim"; its absence shows the link was
  // treated as taken.
  EXPECT_FALSE(std::filesystem::exists(tmp / "victim"));
  struct stat st;
  ASSERT_EQ(::stat(file->name().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  file->write("data");
  file->close();
  EXPECT_TRUE(file->closed());
  // "data" is 4 bytes, and close() has flushed them to the host.
  EXPECT_EQ(fs->getsize(file->name()), 4);
}

// With no source set, each of the two calls draws eight characters from lowercase letters, digits
// and underscore, and the two names differ.
TEST_F(Operations, MkstempDefaultNamesAreRandomAndOfTheRightAlphabet) {
  auto first = fs->mkstemp("", "ftpd.", tmp.path());
  auto second = fs->mkstemp("", "ftpd.", tmp.path());
  EXPECT_NE(first->name(), second->name());
  for (const auto& file : {first->name(), second->name()}) {
    SCOPED_TRACE(file);
    const std::string prefix = tmp / "ftpd.";
    ASSERT_EQ(file.substr(0, prefix.size()), prefix);
    const std::string drawn = file.substr(prefix.size());
    EXPECT_EQ(drawn.size(), 8u);
    EXPECT_EQ(drawn.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos);
  }
}

TEST_F(Operations, MkstempNamesDifferBetweenForkedProcesses) {
  make_dir(tmp / "parent");
  make_dir(tmp / "child");
  fs->mkstemp("", "", tmp / "parent");  // the generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends its drawn name through the pipe and leaves with _exit, skipping the test
  // framework's teardown in the forked copy; its status is 0 only when all 8 bytes were written.
  if (pid == 0) {
    std::string name = std::filesystem::path(fs->mkstemp("", "", tmp / "child")->name()).filename();
    ::_exit(::write(fds[1], name.data(), name.size()) == 8 ? 0 : 1);
  }
  ::close(fds[1]);
  std::string parent_name = std::filesystem::path(fs->mkstemp("", "", tmp / "parent")->name()).filename();
  char buf[16] = {};
  // The parent closed its write end first, so this read returns the child's 8 bytes rather than
  // blocking on an open writer.
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 8);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Equal names would show the child continuing from the parent's generator state.
  EXPECT_NE(std::string(buf, 8), parent_name);
}

TEST_F(Operations, NulInAPathNeverReachesTheHost) {
  write_file(tmp / "a", "abc");
  make_dir(tmp / "d");
  const std::string nul = tmp / std::string("a\0b", 3);      // cut at the NUL it names "a"
  const std::string nul_dir = tmp / std::string("d\0x", 3);  // and here "d"
  // Each operation gets a path with an embedded NUL; if the string reached the host as a C string
  // it would act on the real "a" or "d", so each must throw EINVAL instead.
  const std::vector<std::pair<const char*, std::function<void()>>> kOps = {
      {"open", [&] { fs->open(nul, "rb"); }},
      {"open for writing", [&] { fs->open(nul, "wb"); }},
      {"mkstemp", [&] { fs->mkstemp("", std::string("p\0", 2), tmp.path()); }},
      {"chdir", [&] { fs->chdir(nul_dir); }},
      {"mkdir", [&] { fs->mkdir(nul_dir + "/new"); }},
      {"listdir", [&] { fs->listdir(nul_dir); }},
      {"rmdir", [&] { fs->rmdir(nul_dir); }},
      {"remove", [&] { fs->remove(nul); }},
      {"rename from", [&] { fs->rename(nul, tmp / "z"); }},
      {"rename to", [&] { fs->rename(tmp / "a", nul + "z"); }},
      {"chmod", [&] { fs->chmod(nul, 0); }},
      {"stat", [&] { fs->stat(nul); }},
      {"lstat", [&] { fs->lstat(nul); }},
      {"readlink", [&] { fs->readlink(nul); }},
      {"utime", [&] { fs->utime(nul, 0); }},
      {"getsize", [&] { fs->getsize(nul); }},
      {"getmtime", [&] { fs->getmtime(nul); }},
      {"realpath", [&] { fs->realpath(nul); }},
      {"validpath", [&] { fs->validpath(nul); }},
  };
  for (const auto& [name, op] : kOps) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errno_of(op), EINVAL);
  }
  // Nothing was created, renamed or removed, "d" is still empty, "a" keeps its 3 bytes, and its
  // permissions show chmod(nul, 0) never reached it.
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"a", "d"}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "d"));
  EXPECT_EQ(fs->getsize(tmp / "a"), 3);
  EXPECT_EQ(std::filesystem::status(tmp / "a").permissions(),
            std::filesystem::perms(0644));
  // The predicates answer false rather than throwing for such paths.
  EXPECT_FALSE(fs->isfile(nul));
  EXPECT_FALSE(fs->isdir(nul_dir));
  EXPECT_FALSE(fs->islink(nul));
  EXPECT_FALSE(fs->lexists(nul));
}

TEST_F(Operations, OpenModesReadWriteAppendAndUpdate) {
  const std::string path = tmp / "f";
  {
    auto f = fs->open(path, "wb");
    f->write("hello world");
    // "hello world" is 11 bytes, so the position after writing it is 11.
    EXPECT_EQ(f->tell(), 11);
  }
  {
    auto f = fs->open(path, "ab");
    f->write("!");
  }
  {
    auto f = fs->open(path, "r+b");  // REST then STOR: no truncation
    f->seek(6);
    f->write("WORLD");
  }
  // File now holds "hello WORLD!": 11 bytes plus "!" appended, then "WORLD" written over offset 6.
  auto f = fs->open(path, "rb");
  EXPECT_EQ(f->name(), path);
  EXPECT_GE(f->fileno(), 0);
  EXPECT_EQ(f->read(5), "hello");
  // 12 bytes minus 6 puts the position at offset 6, the start of "WORLD!".
  f->seek(-6, SEEK_END);
  EXPECT_EQ(f->read(100), "WORLD!");
  // At end of file, read returns an empty string rather than throwing.
  EXPECT_EQ(f->read(100), "");
  // A file opened with "rb" refuses writes with EBADF.
  EXPECT_EQ(errno_of([&] { f->write("x"); }), EBADF);
  f->close();
  // A second close is a no-op, after which fileno reports -1.
  f->close();
  EXPECT_TRUE(f->closed());
  EXPECT_EQ(f->fileno(), -1);
  EXPECT_EQ(errno_of([&] { fs->open(tmp / "missing", "rb"); }), ENOENT);
  // Unknown modes are argument errors, not system errors, so they are checked with EXPECT_THROW
  // instead of errno_of.
  EXPECT_THROW(fs->open(path, "rw"), std::invalid_argument);
  EXPECT_THROW(fs->open(path, "q"), std::invalid_argument);
}

TEST_F(Operations, DirectoryAndFileOperations) {
  fs->mkdir(tmp / "d");
  EXPECT_EQ(errno_of([&] { fs->mkdir(tmp / "d"); }), EEXIST);
  write_file(tmp / "d/f1");
  write_file(tmp / "d/f2");
  EXPECT_EQ(errno_of([&] { fs->rmdir(tmp / "d"); }), ENOTEMPTY);
  auto names = fs->listdir(tmp / "d");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"f1", "f2"}));
  fs->rename(tmp / "d/f1", tmp / "d/f2");  // replaces an existing destination
  EXPECT_EQ(fs->listdir(tmp / "d"), std::vector<std::string>{"f2"});
  fs->chmod(tmp / "d/f2", 0640);
  // Masking with 07777 keeps only the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(fs->stat(tmp / "d/f2").st_mode & 07777, 0640u);
  fs->remove(tmp / "d/f2");
  EXPECT_EQ(errno_of([&] { fs->remove(tmp / "d/f2"); }), ENOENT);
  fs->rmdir(tmp / "d");
  EXPECT_EQ(errno_of([&] { fs->listdir(tmp / "d"); }), ENOENT);
}

TEST_F(Operations, TimesSizesAndPredicates) {
  write_file(tmp / "f", "12345");
  make_dir(tmp / "d");
  // Relative targets resolve against the link's own directory: "lf" reaches "f", "broken" reaches
  // nothing.
  make_link("f", tmp / "lf");
  make_link("missing", tmp / "broken");
  // The half second survives the round trip, so sub-second mtime precision is kept.
  fs->utime(tmp / "f", 1234567890.5);
  EXPECT_DOUBLE_EQ(fs->getmtime(tmp / "f"), 1234567890.5);
  EXPECT_DOUBLE_EQ(fs->getmtime(tmp / "lf"), 1234567890.5);  // follows links
  EXPECT_EQ(fs->getsize(tmp / "lf"), 5);
  EXPECT_EQ(fs->readlink(tmp / "broken"), "missing");
  // readlink on something that is not a link gives EINVAL, as readlink(2) does.
  EXPECT_EQ(errno_of([&] { fs->readlink(tmp / "f"); }), EINVAL);
  EXPECT_TRUE(S_ISLNK(fs->lstat(tmp / "lf").st_mode));
  EXPECT_TRUE(S_ISREG(fs->stat(tmp / "lf").st_mode));
  // stat follows the link and fails on its missing target, while lstat and readlink still work on
  // the link itself.
  EXPECT_EQ(errno_of([&] { fs->stat(tmp / "broken"); }), ENOENT);

  struct Case {
    std::string name;
    bool isfile, isdir, islink, lexists;
  };
  // isfile and isdir follow links while islink and lexists do not, so "broken" is a link that
  // lexists yet is neither file nor directory.
  const Case kCases[] = {
      {"f", true, false, false, true},      {"d", false, true, false, true},
      {"lf", true, false, true, true},      {"broken", false, false, true, true},
      {"missing", false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs->isfile(tmp / c.name), c.isfile);
    EXPECT_EQ(fs->isdir(tmp / c.name), c.isdir);
    EXPECT_EQ(fs->islink(tmp / c.name), c.islink);
    EXPECT_EQ(fs->lexists(tmp / c.name), c.lexists);
  }
}

TEST_F(Operations, UserAndGroupNamesFallBackToTheNumber) {
  EXPECT_EQ(fs->get_user_by_uid(0), "root");
  EXPECT_EQ(fs->get_group_by_gid(0), "root");
  // Confirms the uid has no passwd entry on this host, so the numeric fallback is what gets
  // tested.
  ASSERT_EQ(::getpwuid(3999999), nullptr);
  EXPECT_EQ(fs->get_user_by_uid(3999999), "3999999");
  EXPECT_EQ(fs->get_group_by_gid(3999999), "3999999");
}

// Each thread uses its own view and its own directory; any shared cwd or temp-name state would
// break the per-thread counts.
TEST_F(Operations, ViewsInParallelThreadsShareNoState) {
  const auto process_cwd = std::filesystem::current_path();
  constexpr int kThreads = 4;
  for (int t = 0; t < kThreads; ++t) make_dir(tmp / ("s" + std::to_string(t)));
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto own = view(tmp.path());
      const std::string mine = "/s" + std::to_string(t);
      // Every iteration adds one file to the thread's directory, so iteration i lists i + 1
      // entries.
      for (int i = 0; i < 50; ++i) {
        own->chdir(own->ftp2fs(mine));
        auto file = own->mkstemp("", "f.", own->ftp2fs("."));
        auto lines = own->format_list(own->ftp2fs("."), own->listdir(own->ftp2fs(".")));
        int n = 0;
        while (lines->next()) ++n;
        // Failures are counted rather than asserted, each thread writing only its own slot, and
        // checked after join.
        if (own->cwd != mine || n != i + 1 || own->get_user_by_uid(0) != "root") ++failures[t];
        own->chdir(own->ftp2fs("/"));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Four threads doing 200 chdir calls in total never moved the process directory.
  EXPECT_EQ(std::filesystem::current_path(), process_cwd);
}

}  // namespace
}  // namespace quaywire
