// DummyAuthorizer: logins, the user table's checks, the anonymous warning and the override walk.
#include "quaywire/authorizers/dummy_authorizer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <type_traits>

namespace quaywire {
namespace {

// Both exception types derive from Error, and neither derives from the other. A catch for one
// therefore never catches the other.
static_assert(std::is_base_of_v<Error, AuthenticationFailed>);
static_assert(std::is_base_of_v<Error, AuthorizerError>);
static_assert(!std::is_base_of_v<AuthorizerError, AuthenticationFailed>);
static_assert(!std::is_base_of_v<AuthenticationFailed, AuthorizerError>);

// The exact text, including the leading and trailing newlines, printed to stdout when the user
// named anonymous is given a write permission.
constexpr std::string_view kWarning =
    "\n警告：当前允许【匿名用户】登录，且拥有【写入、修改】文件权限，请谨慎对待。"
    "\n建议给匿名方式选择【只读】权限。\n\n";

// home/ with d/ (a file f, a subdirectory sub/ holding g), and a link to home beside it.
class AuthorizerTest : public ::testing::Test {
 protected:
  // The mkdtemp directory is canonicalized so these paths match the resolved home directories the
  // authorizer stores, even when the temp path contains symlinks. link is a directory symlink to
  // home, used for resolution tests.
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "qw_auth_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top = std::filesystem::canonical(tmpl).string();
    home = top + "/home";
    d = home + "/d";
    sub = d + "/sub";
    std::filesystem::create_directories(sub);
    std::ofstream(d + "/f") << "x";
    std::ofstream(sub + "/g") << "x";
    std::filesystem::create_directory_symlink(home, top + "/link");
  }
  void TearDown() override { std::filesystem::remove_all(top); }

  // `perm` as what() of the invalid_argument that `f` throws, or "" when it throws none.
  template <class F>
  static std::string invalid_argument_of(F&& f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }

  std::string top, home, d, sub;
  // One authorizer shared by all steps of a test. Cases that need a clean table build their own.
  DummyAuthorizer auth;
};

// Only the lowercase name anonymous is anonymous and accepts any password; "Anonymous" is an
// ordinary account. Passwords compare exactly, trailing space included, and user names are
// case-sensitive. An empty password matches only an empty stored one. An unknown user gets the
// same message as a wrong password.
TEST_F(AuthorizerTest, ValidateAuthentication) {
  auth.add_anonymous(home);
  auth.add_user("bob", "s3cret", home);
  auth.add_user("Anonymous", "pw", home);
  auth.add_user("nopass", "", home);
  struct Case {
    const char* user;
    const char* password;
    const char* refusal;  // nullptr: accepted
  };
  constexpr Case kCases[] = {
      {"anonymous", "", nullptr},
      {"anonymous", "anything@example.com", nullptr},
      {"bob", "s3cret", nullptr},
      {"bob", "s3cre", "Authentication failed."},
      {"bob", "s3cret ", "Authentication failed."},
      {"bob", "", "Authentication failed."},
      {"BOB", "s3cret", "Authentication failed."},
      {"Anonymous", "pw", nullptr},  // an ordinary user name: the password is checked
      {"Anonymous", "", "Authentication failed."},
      {"nopass", "", nullptr},
      {"nopass", "x", "Authentication failed."},
      {"alice", "s3cret", "Authentication failed."},
  };
  // Calls through a const Authorizer reference, so validate_authentication is checked through the
  // base interface.
  const Authorizer& a = auth;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    if (!c.refusal) {
      EXPECT_NO_THROW(a.validate_authentication(c.user, c.password, nullptr));
      continue;
    }
    try {
      a.validate_authentication(c.user, c.password, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const AuthenticationFailed& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
}

// Even an anonymous entry added with a password accepts any password.
TEST_F(AuthorizerTest, AnonymousRecordWithPasswordAcceptsAnyPassword) {
  auth.add_user("anonymous", "secret", home);
  EXPECT_NO_THROW(auth.validate_authentication("anonymous", "other", nullptr));
}

// Without an anonymous entry, the refusal has its own message, distinct from an ordinary failed
// login.
TEST_F(AuthorizerTest, AnonymousRefusedWhenNotInTable) {
  try {
    auth.validate_authentication("anonymous", "", nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const AuthenticationFailed& e) {
    EXPECT_STREQ(e.what(), "Anonymous access not allowed.");
  }
}

// The home directory given through the symlink with "." and ".." components is stored as the real
// home path. The defaults are perms elr and the standard login and quit messages.
TEST_F(AuthorizerTest, AddUserStoresRealHomeAndDefaults) {
  auth.add_user("bob", "pw", top + "/link/./d/..");
  EXPECT_EQ(auth.get_home_dir("bob"), home);
  EXPECT_EQ(auth.get_perms("bob"), "elr");
  EXPECT_EQ(auth.get_msg_login("bob"), "Login successful.");
  EXPECT_EQ(auth.get_msg_quit("bob"), "Goodbye.");
  auth.add_user("eve", "pw", home, "rrle", "hi", "bye");
  EXPECT_EQ(auth.get_perms("eve"), "rrle");  // as passed: order and repeats kept
  EXPECT_EQ(auth.get_msg_login("eve"), "hi");
  EXPECT_EQ(auth.get_msg_quit("eve"), "bye");
  EXPECT_TRUE(auth.has_user("eve"));
  EXPECT_FALSE(auth.has_user("EVE"));
  EXPECT_TRUE(auth.has_password("eve"));
  EXPECT_TRUE(auth.check_password("eve", "pw"));
  EXPECT_FALSE(auth.check_password("eve", "pW"));
}

// Checks run in a fixed order, and the first failure gives the message. The duplicate name is
// checked before the missing directory, the directory before a bad letter, and a file is not
// accepted as a directory. Backslashes appear doubled in the message. After every failure the
// table is unchanged: amy is absent and bob keeps elr.
TEST_F(AuthorizerTest, AddUserChecksInOrderAndChangesNothingOnFailure) {
  auth.add_user("bob", "pw", home);
  struct Case {
    const char* user;
    std::string home;
    const char* perm;
    std::string want;
  };
  const Case kCases[] = {
      {"bob", "/no/such\\dir", "X", "user 'bob' already exists"},
      {"amy", "/no/such\\dir", "X", "no such directory: '/no/such\\\\dir'"},
      {"amy", d + "/f", "elr", "no such directory: '" + d + "/f'"},
      {"amy", home, "elrt", "no such permission 't'"},
      {"amy", home, "elr ", "no such permission ' '"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(invalid_argument_of([&] { auth.add_user(c.user, "pw", c.home, c.perm); }), c.want);
  }
  EXPECT_FALSE(auth.has_user("amy"));
  EXPECT_EQ(auth.get_perms("bob"), "elr");
}

// The letters are scanned in order. The warning is printed once on reaching a write letter and
// before an invalid letter ends the scan, so "wX" warns and then fails, while "Xw" only fails.
// elradfmwMT warns once despite several write letters. It only applies to the exact name
// anonymous.
TEST_F(AuthorizerTest, AnonymousWriteWarningOncePerScan) {
  struct Case {
    const char* user;
    const char* perm;
    std::string want_out;
    const char* want_error;
  };
  const Case kCases[] = {
      {"anonymous", "elradfmwMT", std::string(kWarning), ""},
      {"anonymous", "elr", "", ""},
      {"anonymous", "", "", ""},
      {"anonymous", "wX", std::string(kWarning), "no such permission 'X'"},
      {"anonymous", "Xw", "", "no such permission 'X'"},
      {"bob", "elradfmwMT", "", ""},
      {"Anonymous", "w", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.perm);
    // A fresh authorizer per case, so an entry from an earlier case cannot cause a duplicate-user
    // error.
    DummyAuthorizer fresh;
    ::testing::internal::CaptureStdout();
    const std::string error =
        invalid_argument_of([&] { fresh.add_user(c.user, "", home, c.perm); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want_out);
    EXPECT_EQ(error, c.want_error);
  }
}

// The anonymous entry gets elr, no password and no warning.
TEST_F(AuthorizerTest, AddAnonymousIsReadOnlyByDefault) {
  ::testing::internal::CaptureStdout();
  auth.add_anonymous(home);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(auth.get_perms("anonymous"), "elr");
  EXPECT_FALSE(auth.has_password("anonymous"));
}

// A derived class's own add_user does not change what add_anonymous does.
TEST_F(AuthorizerTest, AddAnonymousUsesOwnAddUser) {
  // Refusing's add_user always throws, yet add_anonymous still succeeds, so add_anonymous does not
  // go through the virtual add_user.
  struct Refusing : DummyAuthorizer {
    void add_user(std::string_view, std::string_view, std::string_view, std::string_view,
                  std::string_view, std::string_view) override {
      throw std::logic_error("not this one");
    }
  } refusing;
  EXPECT_NO_THROW(refusing.add_anonymous(home));
  EXPECT_TRUE(refusing.has_user("anonymous"));
}

// get_msg_quit falls back to the default message for an unknown user. The other getters, has_perm,
// remove_user and override_perm throw std::out_of_range instead.
TEST_F(AuthorizerTest, UnknownNames) {
  EXPECT_EQ(auth.get_msg_quit("ghost"), "Goodbye.");
  EXPECT_FALSE(auth.has_user("ghost"));
  EXPECT_THROW(auth.get_home_dir("ghost"), std::out_of_range);
  EXPECT_THROW(auth.get_perms("ghost"), std::out_of_range);
  EXPECT_THROW(auth.get_msg_login("ghost"), std::out_of_range);
  EXPECT_THROW(auth.has_perm("ghost", 'r'), std::out_of_range);
  EXPECT_THROW(auth.remove_user("ghost"), std::out_of_range);
  EXPECT_THROW(auth.override_perm("ghost", d, "elr"), std::out_of_range);
  auth.add_user("bob", "pw", home);
  auth.remove_user("bob");
  EXPECT_FALSE(auth.has_user("bob"));
}

// override_perm rejects unknown letters, missing directories, the home directory itself (also when
// reached through the symlink with a trailing slash) and paths outside home. None of these
// failures adds an entry. An anonymous override that includes w prints the warning too.
TEST_F(AuthorizerTest, OverridePermChecks) {
  auth.add_user("bob", "pw", home, "elradfmwMT");
  // top is the parent of home, so it lies outside bob's home.
  const std::string outside = top;
  struct Case {
    std::string dir;
    const char* perm;
    std::string want;
  };
  const Case kCases[] = {
      {d, "elrZ", "no such permission 'Z'"},
      {home + "/nope", "elr", "no such directory: '" + home + "/nope'"},
      {home, "elr", "can't override home directory permissions"},
      {top + "/link/", "elr", "can't override home directory permissions"},
      {outside, "elr", "path escapes user home directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(invalid_argument_of([&] { auth.override_perm("bob", c.dir, c.perm); }), c.want);
  }
  EXPECT_TRUE(auth.user("bob")->operms.empty());

  ::testing::internal::CaptureStdout();
  auth.add_anonymous(home);
  auth.override_perm("anonymous", d, "elrw");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kWarning);
}

// has_perm with a path uses the first override, in list order, that covers the path and otherwise
// the base perms. A recursive override covers the whole tree. A non-recursive one covers the
// directory and the files directly in it, but not subdirectories such as sub. Replacing an
// override keeps its position, so in "replaced by non-recursive" g falls through to sub's full
// perms.
TEST_F(AuthorizerTest, OverrideWalk) {
  const std::string f = d + "/f", g = sub + "/g", fresh = d + "/new.txt";
  struct Override {
    std::string dir;
    const char* perm;
    bool recursive;
  };
  struct Probe {
    std::string path;
    char letter;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Override> overrides;
    std::vector<Probe> probes;
  };
  const Case kCases[] = {
      {"recursive", {{d, "elr", true}},
       {{f, 'd', false}, {g, 'd', false}, {sub, 'm', false}, {d, 'e', true},
        {home + "/other", 'd', true}}},
      {"non-recursive", {{d, "elr", false}},
       {{f, 'd', false}, {fresh, 'w', false}, {d, 'm', false}, {g, 'd', true}, {sub, 'd', true}}},
      {"non-recursive without e", {{d, "l", false}},
       {{d, 'e', false}, {d + "/", 'e', false}, {sub, 'e', true}}},
      {"earlier override wins", {{d, "elr", true}, {sub, "elradfmwMT", true}},
       {{g, 'd', false}, {sub, 'w', false}}},
      {"deeper first", {{sub, "elradfmwMT", true}, {d, "elr", true}},
       {{g, 'd', true}, {f, 'd', false}}},
      {"replacement keeps position",
       {{d, "elr", true}, {sub, "elr", true}, {d, "elradfmwMT", true}},
       {{g, 'd', true}, {f, 'd', true}}},
      {"replaced by non-recursive",
       {{d, "elr", true}, {sub, "elradfmwMT", true}, {d, "elr", false}},
       {{g, 'd', true}, {f, 'd', false}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DummyAuthorizer a;
    a.add_user("bob", "pw", home, "elradfmwMT");
    for (const auto& o : c.overrides) a.override_perm("bob", o.dir, o.perm, o.recursive);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(p.path + " " + p.letter);
      EXPECT_EQ(a.has_perm("bob", p.letter, p.path), p.want);
    }
    // Without a path, and in get_perms, overrides do not count.
    EXPECT_TRUE(a.has_perm("bob", 'd'));
    EXPECT_EQ(a.get_perms("bob"), "elradfmwMT");
  }
}

TEST_F(AuthorizerTest, ReplacedOverrideKeepsPlaceAndTakesNewValue) {
  auth.add_user("bob", "pw", home, "elradfmwMT");
  auth.override_perm("bob", d, "elr", true);
  auth.override_perm("bob", sub, "e");
  // link/d/ resolves to d, so this replaces the first entry in place with the new values. The list
  // stays at two entries, in the order d, sub.
  auth.override_perm("bob", top + "/link/d/", "l", false);
  const auto operms = auth.user("bob")->operms;
  ASSERT_EQ(operms.size(), 2u);
  EXPECT_EQ(operms[0].first, d);
  EXPECT_EQ(operms[0].second.perm, "l");
  EXPECT_FALSE(operms[0].second.recursive);
  EXPECT_EQ(operms[1].first, sub);
}

// a lies inside b when it equals b or continues b with a separator. Trailing slashes are ignored,
// so /srv/ab is not inside /srv/a, and every path is inside /.
TEST(IsSubpath, ComparesWholeComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  constexpr Case kCases[] = {
      {"/srv/a", "/srv/a", true},     {"/srv/a/b/c", "/srv/a", true},
      {"/srv/ab", "/srv/a", false},   {"/srv/a/", "/srv/a", true},
      {"/srv/a", "/srv/a//", true},   {"/srv", "/srv/a", false},
      {"/anything/at/all", "/", true}, {"/", "/", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " in " + c.b);
    EXPECT_EQ(DummyAuthorizer::_issubpath(c.a, c.b), c.want);
  }
}

// Only the exact name anonymous is replaced, and only by an account that is present and non-empty.
// The overload taking a function wraps it, applying the same mapping to the user name before
// passing it on with the remaining arguments.
TEST(ReplaceAnonymous, MapsOnlyTheExactName) {
  const std::optional<std::string> account = "ftp", none, empty = "";
  EXPECT_EQ(replace_anonymous("anonymous", account), "ftp");
  EXPECT_EQ(replace_anonymous("Anonymous", account), "Anonymous");
  EXPECT_EQ(replace_anonymous("anonymous", none), "anonymous");
  EXPECT_EQ(replace_anonymous("anonymous", empty), "anonymous");
  const auto home_of = replace_anonymous(
      [](std::string_view user, int n) { return std::string(user) + std::to_string(n); }, account);
  EXPECT_EQ(home_of("anonymous", 1), "ftp1");
  EXPECT_EQ(home_of("bob", 2), "bob2");
}

// Sessions read while the table may still change; the sanitizer builds check the locking.
TEST_F(AuthorizerTest, ConcurrentReadersAndWriter) {
  // A fixed state the readers depend on: bob can write under d through the recursive override, but
  // not elsewhere in home.
  auth.add_user("bob", "pw", home, "elr");
  auth.override_perm("bob", d, "elradfmwMT", true);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([this] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(auth.has_perm("bob", 'w', d + "/f"));
        EXPECT_FALSE(auth.has_perm("bob", 'w', home + "/x"));
        EXPECT_NO_THROW(auth.validate_authentication("bob", "pw", nullptr));
        EXPECT_EQ(auth.get_home_dir("bob"), home);
      }
    });
  }
  // The writer adds 100 users, overrides sub for each (recursively when i is even) and removes
  // those with i divisible by 3. So user1 remains and user3 is gone.
  for (int i = 0; i < 100; ++i) {
    const std::string name = "user" + std::to_string(i);
    auth.add_user(name, "pw", home);
    auth.override_perm(name, sub, "e", i % 2 == 0);
    if (i % 3 == 0) auth.remove_user(name);
  }
  for (auto& th : readers) th.join();
  EXPECT_TRUE(auth.has_user("user1"));
  EXPECT_FALSE(auth.has_user("user3"));
}

}  // namespace
}  // namespace quaywire
