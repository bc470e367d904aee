/*
 * Checks how AbstractedFS maps between virtual and host paths: ftpnorm normalises a virtual path
 * against cwd, ftp2fs places the result under the root, and validpath, realpath and fs2ftp decide,
 * after following links, whether a host path stays inside the root. HomeTree builds a real tree
 * whose links stay inside the home, leave it, or loop, so these checks run against the host. The
 * last test shows that UnixFilesystem maps straight onto host paths with no confinement.
 */
#include <gtest/gtest.h>

#include <string>

#include "quaywire/filesystems/abstracted_fs.hpp"
#include "quaywire/filesystems/unix_filesystem.hpp"
#include "tests/unit/filesystems/fs_test_util.hpp"

namespace quaywire {
namespace {

using testing::make_dir;
using testing::make_link;
using testing::TempDir;
using testing::write_file;

std::shared_ptr<AbstractedFS> view(const std::string& root) {
  return make_fs_factory<AbstractedFS>()(root, nullptr, "utf8");
}

// With cwd "/foo", ".." reaches "/" and further ".." stays there; "a/./b/../c" becomes "/foo/a/c",
// runs of slashes collapse and a trailing slash is dropped.
TEST(Ftpnorm, NormalisesAgainstTheCurrentDirectory) {
  auto fs = view("/home/user");
  fs->cwd = "/foo";
  struct Case {
    std::string_view arg, want;
  };
  // A NUL byte passes through normalisation unchanged; refusing it is left to the host operations.
  constexpr Case kCases[] = {
      {"bar", "/foo/bar"},  {"", "/foo"},         {".", "/foo"},     {"..", "/"},
      {"../..", "/"},       {"a/./b/../c", "/foo/a/c"}, {"//a//b/", "/a/b"}, {"///x", "/x"},
      {"/..", "/"},         {"//", "/"},          {"x/", "/foo/x"},
      {"a\\b", "/foo/a\\b"},  // a backslash is part of a name on POSIX
      {std::string_view("n\0ul", 4), std::string_view("/foo/n\0ul", 9)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(quoted(c.arg));
    EXPECT_EQ(fs->ftpnorm(c.arg), c.want);
  }
  fs->cwd = "/";
  EXPECT_EQ(fs->ftpnorm("a\\b"), "/a\\b");
}

TEST(Ftp2fs, MapsUnderTheRootAndNeverAbove) {
  struct Case {
    std::string_view root, cwd, arg, want;
  };
  // Normalisation runs before joining, so ".." cannot climb above the root: from "/sub",
  // "../../etc/passwd" becomes "/etc/passwd" and maps to "/home/user/etc/passwd".
  constexpr Case kCases[] = {
      {"/home/user", "/", "foo", "/home/user/foo"},
      {"/home/user", "/", "/", "/home/user"},
      {"/home/user", "/", "../../etc", "/home/user/etc"},
      {"/home/user", "/sub", "../../etc/passwd", "/home/user/etc/passwd"},
      {"/home/user", "/sub", "x", "/home/user/sub/x"},
      {"/home/user/", "/", "x", "/home/user/x"},
      {"/", "/", "x", "/x"},  // no doubled slash
      {"/", "/d", "../..//y/", "/y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.root) + " " + std::string(c.cwd) + " " + std::string(c.arg));
    auto fs = view(std::string(c.root));
    fs->cwd = c.cwd;
    EXPECT_EQ(fs->ftp2fs(c.arg), c.want);
  }
}

// A home under a temporary directory with a neighbour sharing its name's prefix, and links that
// stay inside or leave it.
class HomeTree : public ::testing::Test {
 protected:
  // "user2" sits beside "user" so its path starts with the home's text; "loop1" and "loop2" point
  // at each other and never resolve.
  void SetUp() override {
    make_dir(tmp / "home");
    make_dir(home);
    make_dir(home + "/sub");
    make_dir(tmp / "home/user2");
    write_file(tmp / "home/user2/x");
    make_dir(tmp / "etc");
    write_file(tmp / "etc/passwd");
    make_link(home + "/sub", home + "/in");   // points elsewhere inside
    make_link(tmp / "etc", home + "/out");     // points outside
    make_link("../user2", home + "/rel_out");  // relative, outside
    make_link("sub", home + "/rel_in");        // relative, inside
    make_link("loop2", home + "/loop1");
    make_link("loop1", home + "/loop2");
  }
  TempDir tmp;
  // Declared after `tmp`, so it is initialised from it.
  std::string home = tmp / "home/user";
};

TEST_F(HomeTree, ValidpathFollowsLinks) {
  auto fs = view(home);
  struct Case {
    std::string path;
    bool want;
  };
  // Paths that do not yet exist are judged by their resolved existing prefix, so "in/new/deeper"
  // lands under "sub" and is inside.
  const Case kCases[] = {
      {home, true},
      {home + "/", true},
      {home + "/sub/file", true},
      {home + "/in/new/deeper", true},  // not yet existing below a link inside
      {home + "/rel_in", true},
      {home + "/out", false},
      {home + "/out/passwd", false},
      {home + "/out/not-yet", false},
      {home + "/rel_out/x", false},
      {tmp / "home/user2/x", false},  // shares the home's text as a prefix
      {tmp / "home", false},
      {home + "/sub/../../user2", false},
      {home + "/loop1", true},  // a loop is kept as written, still under the home
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs->validpath(c.path), c.want);
  }
}

TEST_F(HomeTree, RealpathResolvesLinksAndKeepsMissingTails) {
  auto fs = view(home);
  // "in" resolves to "sub", then "a/../b" gives "sub/b"; the missing tail is kept as written.
  EXPECT_EQ(fs->realpath(home + "/in/a/../b"), home + "/sub/b");
  EXPECT_EQ(fs->realpath(home + "/out/passwd"), tmp / "etc/passwd");
  EXPECT_EQ(fs->realpath(home + "/rel_out"), tmp / "home/user2");
  // Doubled slashes, "." and a trailing slash are removed even below a missing component.
  EXPECT_EQ(fs->realpath(home + "//sub/./missing/x/"), home + "/sub/missing/x");
  // ".." after a link climbs from the link's target, not lexically.
  EXPECT_EQ(fs->realpath(home + "/out/.."), tmp.path());
}

TEST_F(HomeTree, Fs2ftpShowsPathsInsideAndSlashOutside) {
  auto fs = view(home);
  struct Case {
    std::string path, want;
  };
  // Paths outside the home, and a path with a NUL, show as "/"; relative paths are taken under the
  // root.
  const Case kCases[] = {
      {home + "/sub", "/sub"},
      {home, "/"},
      {home + "/", "/"},
      {"sub/x", "/sub/x"},  // relative: taken under the root
      {tmp / "home", "/"},
      {tmp / "home/user2/x", "/"},
      {home + "/out/passwd", "/"},
      {home + "/in", "/in"},  // links are shown, not resolved
      {std::string("/x\0y", 4), "/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(quoted(c.path));
    EXPECT_EQ(fs->fs2ftp(c.path), c.want);
  }
}

// With "/" as root every path is inside, and fs2ftp returns host paths unchanged.
TEST_F(HomeTree, RootOfTheFilesystemAcceptsEverything) {
  auto fs = view("/");
  EXPECT_TRUE(fs->validpath("/"));
  EXPECT_TRUE(fs->validpath(home + "/out/passwd"));
  EXPECT_TRUE(fs->validpath("/no/such/path"));
  EXPECT_EQ(fs->fs2ftp(home + "/sub"), home + "/sub");
  EXPECT_EQ(fs->fs2ftp("/"), "/");
}

// cwd keeps the link name "/in", not its target "/sub", and later paths are built from it.
TEST_F(HomeTree, ChdirKeepsTheLinkNameInCwd) {
  auto fs = view(home);
  fs->chdir(fs->ftp2fs("in"));
  EXPECT_EQ(fs->cwd, "/in");
  EXPECT_EQ(fs->ftp2fs("x"), home + "/in/x");
}

// cwd starts as the host path of the home, and ".." or absolute paths lead anywhere on the host.
TEST_F(HomeTree, UnixFilesystemShowsTheRealTree) {
  auto fs = make_fs_factory<UnixFilesystem>()(home, nullptr, "utf8");
  EXPECT_EQ(fs->cwd, home);
  EXPECT_EQ(fs->ftp2fs("sub/../x"), home + "/x");
  EXPECT_EQ(fs->ftp2fs("../user2"), tmp / "home/user2");
  EXPECT_EQ(fs->ftp2fs("/etc//passwd"), "/etc/passwd");
  EXPECT_EQ(fs->fs2ftp(tmp / "etc"), tmp / "etc");
  EXPECT_TRUE(fs->validpath(tmp / "etc/passwd"));
  fs->chdir(tmp / "home/user2");
  EXPECT_EQ(fs->cwd, tmp / "home/user2");
}

}  // namespace
}  // namespace quaywire
