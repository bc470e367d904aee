/*
 * Exercises Settings, which loads and saves the program's settings as a JSON file beside the
 * program or, when that is not possible, in a per-user config directory. Each test builds Settings
 * from a fake program path and a config directory inside a private temporary directory. It then
 * calls load(), which returns messages and an empty vector on success, or save(), and compares
 * snapshots taken with fieldsOf. The tests pin the exact bytes written, the protected password
 * form from SecretStore, conversion of the older key layout and how a read failure stops partway
 * through the members. They also cover the Windows and POSIX program-path rules and the XDG config
 * lookup.
 */
#include "desktop/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/secret_store.hpp"
#include "desktop/settings_json.hpp"
#include "desktop/user_paths.hpp"
#include "tests/desktop/temp_dir.hpp"

namespace brimlet {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A comparable copy of the eight stored members, so one EXPECT_EQ checks all of them and a failure
// prints them through PrintTo.
struct Fields {
  std::vector<std::string> directoryList;
  std::string userName, userPassword;
  int IPv4Port = 0, IPv6Port = 0;
  bool isGBK = false, isReadOnly = false, isAutoStartServer = false;
  bool operator==(const Fields&) const = default;
};

Fields fieldsOf(const Settings& s) {
  return {s.directoryList, s.userName, s.userPassword, s.IPv4Port,
          s.IPv6Port,      s.isGBK,    s.isReadOnly,   s.isAutoStartServer};
}

// GoogleTest finds this through argument-dependent lookup when it prints a Fields value in a
// failure message. Nothing calls it directly, hence [[maybe_unused]].
[[maybe_unused]] void PrintTo(const Fields& f, std::ostream* os) {
  *os << "{[";
  for (const auto& d : f.directoryList) *os << d << ";";
  *os << "] " << f.userName << " / " << f.userPassword << " " << f.IPv4Port << " " << f.IPv6Port
      << " gbk=" << f.isGBK << " ro=" << f.isReadOnly << " auto=" << f.isAutoStartServer << "}";
}

// Returns the permission bits of path, including setuid, setgid and sticky (mask 07777), or -1
// when stat fails. Tests can then compare the result directly with octal modes such as 0700.
int modeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A current-layout file whose every value differs from the defaults.
json currentFile() {
  // isGBK and isReadOnly are false here because their defaults are true, as DefaultsWithoutAFile
  // shows.
  return {{"directoryList", {"/srv/a", "/srv/b"}},
          {"userName", "alice"},
          {"userPassword", "pw"},
          {"IPv4Port", 2121},
          {"IPv6Port", 2122},
          {"isGBK", false},
          {"isReadOnly", false},
          {"isAutoStartServer", true}};
}

// Each test gets a fresh TempDir whose bin subdirectory stands in for the program's directory. The
// fake program is bin/brimlet, and the config directory tmp/config does not exist until something
// creates it.
class SettingsFile : public ::testing::Test {
 protected:
  // Runs after tmp is constructed, because members are initialized before the constructor body
  // runs.
  SettingsFile() { std::filesystem::create_directory(tmp / "bin"); }

  // Every call gives a new Settings holding defaults, so fieldsOf(make()) yields the default
  // values without hard-coding them.
  Settings make() const { return Settings((tmp / "bin" / "brimlet").string(), tmp / "config"); }
  std::filesystem::path file() const { return tmp / "bin" / "Brimlet.json"; }
  std::string appDirectory() const { return (tmp / "bin").string(); }

  // The first `taken` members of currentFile(), in file order, and the defaults after them.
  Fields firstOfCurrentFile(int taken) const {
    // Starts from the defaults and overwrites only the leading members. For example, taken = 3
    // gives the file's directoryList, userName and userPassword, with default ports and flags.
    Fields f = fieldsOf(make());
    // The same values as currentFile(), listed in the order load() reads the members rather than
    // in the key order dump() writes.
    const Fields file{{"/srv/a", "/srv/b"}, "alice", "pw", 2121, 2122, false, false, true};
    if (taken > 0) f.directoryList = file.directoryList;
    if (taken > 1) f.userName = file.userName;
    if (taken > 2) f.userPassword = file.userPassword;
    if (taken > 3) f.IPv4Port = file.IPv4Port;
    if (taken > 4) f.IPv6Port = file.IPv6Port;
    if (taken > 5) f.isGBK = file.isGBK;
    if (taken > 6) f.isReadOnly = file.isReadOnly;
    if (taken > 7) f.isAutoStartServer = file.isAutoStartServer;
    return f;
  }

  TempDir tmp;
};

// The default directory list is the program directory itself, and savePath is Brimlet.json beside
// the program. A missing file produces no messages.
TEST_F(SettingsFile, DefaultsWithoutAFile) {
  Settings s = make();
  EXPECT_EQ(s.appDirectory, appDirectory());
  EXPECT_EQ(s.savePath, file().string());
  EXPECT_TRUE(s.load().empty());
  EXPECT_EQ(fieldsOf(s), (Fields{{appDirectory()}, "TAVIK77", "", 21, 21, true, true, false}));
}

TEST_F(SettingsFile, WritesTheExactLayoutAndReadsItBack) {
  Settings s = make();
  s.directoryList = {"/srv/共享", "/home/u/a\"b\\c", "/tmp/tab\there\x01\x7f"};
  s.userName = "用户😀";
  s.IPv4Port = 2121;
  s.isGBK = false;
  s.isAutoStartServer = true;
  s.save();
  EXPECT_EQ(
      readFile(file()),
      R"({"directoryList": ["/srv/\u5171\u4eab", "/home/u/a\"b\\c", "/tmp/tab\there\u0001\u007f"], )"
      R"("userName": "\u7528\u6237\ud83d\ude00", "userPassword": "", "IPv4Port": 2121, "IPv6Port": 21, )"
      R"("isGBK": false, "isReadOnly": true, "isAutoStartServer": true})");

  // A second Settings that reads the same file must reproduce every field.
  Settings back = make();
  EXPECT_TRUE(back.load().empty());
  EXPECT_EQ(fieldsOf(back), fieldsOf(s));
}

// Each invalid byte becomes one U+FFFD. Both bytes of an overlong slash give two, the three bytes
// of an encoded surrogate give three, a truncated sequence gives one per byte present, and a
// four-byte sequence above U+10FFFF gives four. The last case checks that valid four-byte input
// still becomes a surrogate pair.
TEST(SettingsJson, EscapesWhatIsNotUtf8AsReplacement) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate
      {"\xe4\xb8", R"("\ufffd\ufffd")"},                      // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xf0\x9f\x98\x80!", R"("\ud83d\ude00!")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
    // Whatever is replaced, the result must still parse as a JSON string.
    EXPECT_TRUE(json::accept(out));
  }
}

TEST_F(SettingsFile, PasswordIsNeverWrittenInTheClear) {
  Settings s = make();
  s.userPassword = "s3cret 密码";
  s.save();
  const std::string text = readFile(file());
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("\\u5bc6\\u7801"), std::string::npos);
  const std::string stored = json::parse(text).at("userPassword");
  EXPECT_TRUE(stored.starts_with(SecretStore::kPrefix)) << stored;

  // Apart from the protected value the layout is the usual one.
  std::string expected;
  // Escapes the stored value exactly as save() does, so the comparison pins every other byte of
  // the file.
  appendJsonString(expected, stored);
  expected = "{\"directoryList\": [\"" + appDirectory() +
             "\"], \"userName\": \"TAVIK77\", \"userPassword\": " + expected +
             ", \"IPv4Port\": 21, \"IPv6Port\": 21, \"isGBK\": true, \"isReadOnly\": true, " +
             "\"isAutoStartServer\": false}";
  EXPECT_EQ(text, expected);

  // Saving creates the config directory with mode 0700 and SecretStore's key file inside it with
  // mode 0600.
  EXPECT_EQ(modeOf(tmp / "config"), 0700);
  EXPECT_EQ(modeOf(tmp / "config" / std::string(SecretStore::kKeyFileName)), 0600);

  // Loading turns the protected value back into the clear text.
  Settings back = make();
  EXPECT_TRUE(back.load().empty());
  EXPECT_EQ(back.userPassword, "s3cret 密码");
}

// Covers both the older layout (rootDirectory, string-valued ports and flags) and the current
// layout holding a clear-text password. After load and save, the file has no rootDirectory, the
// password is protected, and reading it again gives the same fields as the first read.
TEST_F(SettingsFile, ClearTextPasswordIsProtectedAtTheNextSave) {
  const std::string older =
      R"({"rootDirectory": "/srv/old", "userName": "bob", "userPassword": "plain-pw", )"
      R"("ipv4Port": "21", "ipv6Port": "21", "isGBK": "1", "isReadOnly": "1", )"
      R"("isAutoStartServer": "0"})";
  json current = currentFile();
  current["userPassword"] = "plain-pw";
  for (const std::string& content : {older, current.dump()}) {
    SCOPED_TRACE(content);
    writeFile(file(), content);
    Settings s = make();
    EXPECT_TRUE(s.load().empty());
    EXPECT_EQ(s.userPassword, "plain-pw");
    const Fields read = fieldsOf(s);
    s.save();

    const std::string text = readFile(file());
    EXPECT_EQ(text.find("plain-pw"), std::string::npos);
    const json saved = json::parse(text);
    EXPECT_FALSE(saved.contains("rootDirectory"));
    EXPECT_TRUE(saved.at("userPassword").get<std::string>().starts_with(SecretStore::kPrefix));
    Settings back = make();
    EXPECT_TRUE(back.load().empty());
    EXPECT_EQ(fieldsOf(back), read);
  }
}

// Each case makes a stored password that cannot be turned back: one protected under another config
// directory's key, one with a character altered, one whose key file is deleted, and one with the
// Windows prefix. load() must return exactly one message starting with kPasswordUnreadableMessage
// and leave the password empty.
TEST(SettingsPassword, UnreadableProtectedValueBecomesEmptyWithAMessage) {
  using MakeStored = std::function<std::string(const std::filesystem::path& config)>;
  struct Case {
    const char* name;
    MakeStored stored;
  };
  const Case cases[] = {
      {"another user's key",
       [](const auto& config) {
         return SecretStore(config.parent_path() / "other").protect("pw");
       }},
      {"altered",
       [](const auto& config) {
         std::string v = SecretStore(config).protect("pw");
         // Picks a character 20 positions past the prefix and swaps it between A and B, so it
         // always changes whatever it was.
         char& c = v[SecretStore::kPrefix.size() + 20];
         c = c == 'A' ? 'B' : 'A';
         return v;
       }},
      {"key file gone",
       [](const auto& config) {
         std::string v = SecretStore(config).protect("pw");
         // A new SecretStore for the same config directory reports the same key path, so this
         // removes the key that protected v.
         std::filesystem::remove(SecretStore(config).keyPath());
         return v;
       }},
      {"protected on Windows",
       [](const auto&) { return std::string(SecretStore::kWindowsPrefix) + "AAAA"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::filesystem::create_directory(tmp / "bin");
    json content = currentFile();
    // Protected for tmp/config, the same config directory that Settings receives just below.
    content["userPassword"] = c.stored(tmp / "config");
    writeFile(tmp / "bin" / "Brimlet.json", content.dump());

    Settings s((tmp / "bin" / "brimlet").string(), tmp / "config");
    const std::vector<std::string> messages = s.load();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with(Settings::kPasswordUnreadableMessage)) << messages[0];
    // Only the password is lost; the members after it are still read.
    EXPECT_EQ(fieldsOf(s),
              (Fields{{"/srv/a", "/srv/b"}, "alice", "", 2121, 2122, false, false, true}));
  }
}

TEST_F(SettingsFile, OlderLayoutIsConverted) {
  writeFile(file(),
            R"({"rootDirectory": "D:/\u5171\u4eab", "userName": "u", "userPassword": "pw", )"
            R"("ipv4Port": " 2121 ", "ipv6Port": "+2122", "isGBK": "0", "isReadOnly": "1", )"
            R"("isAutoStartServer": "1"})");
  Settings s = make();
  EXPECT_TRUE(s.load().empty());
  EXPECT_EQ(fieldsOf(s), (Fields{{"D:/共享"}, "u", "pw", 2121, 2122, false, true, true}));
}

// In the older layout only the JSON string "1" is true. "0", "", "true", "01", " 1", the number 1
// and boolean true all read as false, and none of them produces a message.
TEST_F(SettingsFile, OlderLayoutFlagIsTrueOnlyForTextOne) {
  const std::pair<json, bool> cases[] = {{"1", true},   {"0", false},  {"", false}, {"true", false},
                                         {"01", false}, {" 1", false}, {1, false},  {true, false}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.dump());
    json content = {{"rootDirectory", "/srv"}, {"userName", "u"},           {"userPassword", "p"},
                    {"ipv4Port", "21"},        {"ipv6Port", "21"},          {"isGBK", value},
                    {"isReadOnly", value},     {"isAutoStartServer", value}};
    writeFile(file(), content.dump());
    Settings s = make();
    EXPECT_TRUE(s.load().empty());
    EXPECT_EQ(s.isGBK, want);
    EXPECT_EQ(s.isReadOnly, want);
    EXPECT_EQ(s.isAutoStartServer, want);
  }
}

// Each case writes a broken file. load() returns the single read-failure message, keeps the
// members read before the failing one and leaves defaults after it. A missing member is a failure,
// not a default: without IPv6Port, firstOfCurrentFile(4) keeps directoryList through IPv4Port. 1
// << 40 fails because it does not fit an int. A bad or missing directoryList, the first member
// read, leaves everything at its defaults.
TEST_F(SettingsFile, ReadFailureKeepsTheMembersBeforeIt) {
  const Fields defaults = fieldsOf(make());
  // In the older layout the read stops at ipv4Port "x21", so rootDirectory, userName and
  // userPassword have already been taken.
  Fields olderTaken = defaults;
  olderTaken.directoryList = {"/srv/old"};
  olderTaken.userName = "old";
  olderTaken.userPassword = "pw";

  // Both helpers start from currentFile(): without drops one key, and with replaces one value.
  auto without = [](const char* name) {
    json j = currentFile();
    j.erase(name);
    return j.dump();
  };
  auto with = [](const char* name, json value) {
    json j = currentFile();
    j[name] = value;
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string content;
    Fields want;
  };
  const Case cases[] = {
      {"empty file", "", defaults},
      {"not JSON", R"({"directoryList": [)", defaults},
      {"not an object", "[1, 2]", defaults},
      {"not UTF-8", "{\"directoryList\": [\"\xff\"]}", defaults},
      {"older port not a number",
       R"({"rootDirectory": "/srv/old", "userName": "old", "userPassword": "pw", "ipv4Port": "x21", )"
       R"("ipv6Port": "2122", "isGBK": "0", "isReadOnly": "0", "isAutoStartServer": "1"})",
       olderTaken},
      {"no isAutoStartServer", without("isAutoStartServer"), firstOfCurrentFile(7)},
      {"no IPv6Port", without("IPv6Port"), firstOfCurrentFile(4)},
      {"no directoryList", without("directoryList"), defaults},
      {"port as text", with("IPv4Port", "2121"), firstOfCurrentFile(3)},
      {"port beyond int", with("IPv6Port", 1LL << 40), firstOfCurrentFile(4)},
      {"number in directoryList", with("directoryList", {"/srv", 5}), defaults},
      {"isGBK as a number", with("isGBK", 0), firstOfCurrentFile(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file(), c.content);
    Settings s = make();
    EXPECT_EQ(s.load(), std::vector<std::string>{"!!! 设置文件读取异常 !!!"});
    EXPECT_EQ(fieldsOf(s), c.want);
  }
}

// A directory where the settings file should be cannot be read as a file. load() reports
// kReadFailureMessage and keeps every default.
TEST_F(SettingsFile, UnopenableFileIsAReadFailure) {
  std::filesystem::create_directory(file());
  Settings s = make();
  EXPECT_EQ(s.load(), std::vector<std::string>{std::string(Settings::kReadFailureMessage)});
  EXPECT_EQ(fieldsOf(s), fieldsOf(make()));
}

// An empty array produces no message and reads as the program directory, the same as the default.
TEST_F(SettingsFile, EmptyDirectoryListReadsAsTheProgramDirectory) {
  json content = currentFile();
  content["directoryList"] = json::array();
  writeFile(file(), content.dump());
  Settings s = make();
  EXPECT_TRUE(s.load().empty());
  Fields want = firstOfCurrentFile(8);
  want.directoryList = {appDirectory()};
  EXPECT_EQ(fieldsOf(s), want);
}

// A directory named Brimlet.json.tmp makes save() throw, and the file already written must stay
// byte-for-byte unchanged.
TEST_F(SettingsFile, FailedSaveThrowsAndKeepsThePreviousFile) {
  Settings s = make();
  s.userName = "first";
  s.save();
  const std::string before = readFile(file());
  std::filesystem::create_directory(tmp / "bin" / "Brimlet.json.tmp");  // blocks the new file
  s.userName = "second";
  EXPECT_THROW(s.save(), std::exception);
  EXPECT_EQ(readFile(file()), before);

  // A regular file used as the parent directory also makes save() throw. savePath is a public
  // member and can be reassigned directly.
  writeFile(tmp / "plain", "");
  s.savePath = (tmp / "plain" / "Brimlet.json").string();
  EXPECT_THROW(s.save(), std::exception);
}

// Saving through a symbolic link updates the link's target and leaves the link itself in place.
TEST_F(SettingsFile, SaveWritesThroughASymbolicLink) {
  writeFile(tmp / "kept.json", "{}");
  std::filesystem::create_symlink(tmp / "kept.json", file());
  Settings s = make();
  s.userName = "linked";
  s.save();
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(json::parse(readFile(tmp / "kept.json")).at("userName"), "linked");
}

// In Windows style, a drive letter is upper-cased when a separator follows it ("c:\\tools" becomes
// "C:/tools", but "c:app.exe" stays "c:"). Backslashes become slashes, doubled separators
// collapse, and a UNC prefix becomes "//". The file name is joined with a backslash unless the
// directory already ends in a slash. In POSIX style, a backslash is an ordinary character, "/" and
// "//" roots are kept, and joining uses "/". An empty directory gives the bare file name.
TEST(ProgramDirectory, FollowsTheStartingPath) {
  struct Case {
    const char* program;
    PathStyle style;
    const char* directory;
    const char* file;
  };
  constexpr Case cases[] = {
      {"c:\\tools\\app.exe", PathStyle::windows, "C:/tools", "C:/tools\\Brimlet.json"},
      {"d:\\app.exe", PathStyle::windows, "D:/", "D:/Brimlet.json"},
      {"app.exe", PathStyle::windows, "", "Brimlet.json"},
      {"c:app.exe", PathStyle::windows, "c:", "c:\\Brimlet.json"},
      {"E:/a/b//app.exe", PathStyle::windows, "E:/a/b", "E:/a/b\\Brimlet.json"},
      {"\\\\server\\share\\app.exe", PathStyle::windows, "//server/share",
       "//server/share\\Brimlet.json"},
      {"/opt/brimlet/bin/brimlet", PathStyle::posix, "/opt/brimlet/bin",
       "/opt/brimlet/bin/Brimlet.json"},
      {"./brimlet", PathStyle::posix, ".", "./Brimlet.json"},
      {"brimlet", PathStyle::posix, "", "Brimlet.json"},
      {"/brimlet", PathStyle::posix, "/", "/Brimlet.json"},
      {"//brimlet", PathStyle::posix, "//", "//Brimlet.json"},
      {"odd\\dir/brimlet", PathStyle::posix, "odd\\dir", "odd\\dir/Brimlet.json"},
      {"c:/x/brimlet", PathStyle::posix, "c:/x", "c:/x/Brimlet.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string directory = programDirectory(c.program, c.style);
    EXPECT_EQ(directory, c.directory);
    EXPECT_EQ(settingsFileBeside(directory, c.style), c.file);
  }
}

// When the program's directory does not exist, appDirectory still names it, but savePath moves
// into the config directory. save() creates that directory with mode 0700.
TEST(SettingsLocation, MissingProgramDirectoryFallsBackToTheConfigDirectory) {
  TempDir tmp;
  Settings s((tmp / "gone" / "brimlet").string(), tmp / "home" / "brimlet");
  EXPECT_EQ(s.appDirectory, (tmp / "gone").string());
  EXPECT_EQ(s.savePath, (tmp / "home" / "brimlet" / "Brimlet.json").string());
  s.userName = "fallback";
  s.save();
  EXPECT_EQ(modeOf(tmp / "home" / "brimlet"), 0700);
  Settings back((tmp / "gone" / "brimlet").string(), tmp / "home" / "brimlet");
  EXPECT_TRUE(back.load().empty());
  EXPECT_EQ(back.userName, "fallback");
}

// Runs as an ordinary user even under root, for whom every directory is writable.
TEST(SettingsLocation, UnwritableProgramDirectoryFallsBackToTheConfigDirectory) {
  TempDir tmp;
  const auto bin = tmp / "bin";
  const auto home = tmp / "home";
  std::filesystem::create_directory(bin);
  std::filesystem::create_directory(home);
  // The bin directory is made read-only (0555) while home stays writable, so Settings must pick
  // home for saving.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(bin, std::filesystem::perms(0555));
  std::filesystem::permissions(home, std::filesystem::perms(0777));
  // Runs in a child process through EXPECT_EXIT. Under root, it first switches to uid and gid
  // 65534 so the 0555 mode really blocks writes. Exit codes separate the failures: 2 means
  // privileges could not be dropped, 1 a wrong savePath, 3 an exception and 4 a reload mismatch.
  auto run = [&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      std::fputs("cannot drop privileges", stderr);
      std::_Exit(2);
    }
    try {
      Settings s((bin / "brimlet").string(), home / "brimlet");
      if (s.savePath != (home / "brimlet" / "Brimlet.json").string()) {
        std::fprintf(stderr, "savePath %s", s.savePath.c_str());
        std::_Exit(1);
      }
      s.userPassword = "pw";
      s.save();
      Settings back((bin / "brimlet").string(), home / "brimlet");
      std::_Exit(back.load().empty() && back.userPassword == "pw" ? 0 : 4);
    } catch (const std::exception& e) {
      std::fputs(e.what(), stderr);
      std::_Exit(3);
    }
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  // Restores bin's mode, then checks that nothing was written beside the program.
  std::filesystem::permissions(bin, std::filesystem::perms(0755));
  EXPECT_FALSE(std::filesystem::exists(bin / "Brimlet.json"));
}

// Records XDG_CONFIG_HOME and HOME, including whether each was unset. The destructor restores or
// unsets them, so later tests see the original environment.
class ConfigDirectory : public ::testing::Test {
 protected:
  ConfigDirectory() {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~ConfigDirectory() override {
    for (const auto& [name, value] : saved_) {
      value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// XDG_CONFIG_HOME is used, with brimlet appended, only when it is absolute. A relative, empty or
// unset value falls back to HOME/.config/brimlet.
TEST_F(ConfigDirectory, FollowsXdgConfigHome) {
  setenv("HOME", "/home/someone", 1);
  struct Case {
    const char* xdg;
    const char* want;
  };
  constexpr Case cases[] = {{"/custom/config", "/custom/config/brimlet"},
                            {"relative/config", "/home/someone/.config/brimlet"},
                            {"", "/home/someone/.config/brimlet"},
                            {nullptr, "/home/someone/.config/brimlet"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(userConfigDirectory(), std::filesystem::path(c.want));
  }
}

}  // namespace
}  // namespace brimlet
