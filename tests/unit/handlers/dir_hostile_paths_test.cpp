// Hostile path arguments walked through every directory, listing and status command: nothing
// beside the home may be read, listed, changed or created, and the process's directory stays.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/unit/handlers/command_client.hpp"

namespace quaywire::test {
namespace {

namespace fs = std::filesystem;

// What a test can see of a tree: every entry's type, size, mode, times and content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                    " " + std::to_string(st.st_ctim.tv_sec) + "." +
                    std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      std::FILE* f = std::fopen(e.path().c_str(), "rb");
      char buf[256];
      const std::size_t n = f ? std::fread(buf, 1, sizeof buf, f) : 0;
      if (f) std::fclose(f);
      d += " " + std::string(buf, n);
    }
    out[e.path().string()] = d;
  }
  return out;
}

std::string process_cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

class HostilePaths : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    outside_ = tree_.path() + "/outside";
    fs::create_directories(outside_ + "/victimdir");
    // Names the arguments never mention and a size nothing inside has, so that a reply or a
    // listing showing them can only come from beside the home.
    write_file(outside_ + "/victim.txt", "TOP SECRET" + std::string(4232, '.'));
    write_file(outside_ + "/hidden-7f3a", "TOP SECRET");
    write_file(outside_ + "/victimdir/deep-7f3a", "TOP SECRET");
    fs::create_directory(at("sub"));
    fs::create_directory_symlink(outside_, at("escape"));
    fs::create_symlink(outside_ + "/victim.txt", at("escape_file"));
    fs::create_directory_symlink("../outside", at("rel_escape"));
  }

  std::string outside_;
};

// A reply or listing that shows anything of the tree beside the home: a name or the content, or
// (`with_size`) the size of victim.txt. Not the size in listings of the home: MLSD describes the
// home's own link escape_file by its target.
bool leaks(const std::string& text, bool with_size) {
  for (const char* token : {"7f3a", "TOP SECRET"})
    if (text.find(token) != std::string::npos) return true;
  return with_size && text.find("4242") != std::string::npos;
}

TEST_F(HostilePaths, NothingOutsideTheHomeIsReadListedOrTouched) {
  const std::vector<std::string> args = {
      "..",
      "../..",
      "../outside",
      "../outside/victim.txt",
      "/../outside/victim.txt",
      "sub/../../outside/victim.txt",
      "../../../../../../etc/passwd",
      "escape",
      "escape/",
      "escape/victim.txt",
      "escape/victimdir",
      "escape/victimdir/deep-7f3",
      "./escape/./victim.txt",
      "//escape/victim.txt",
      "escape/../escape/victim.txt",
      "sub/../escape",
      "escape_file",
      "rel_escape",
      "rel_escape/victim.txt",
      "..\\outside\\victim.txt",
      "\\..\\outside",
      "*",
      "escape/*",
      "?",
      "[v]*",
      "~",
      "%2e%2e/outside",
      "....//outside",
      std::string(300, 'x'),
      [] {
        std::string p;
        for (int i = 0; i < 600; ++i) p += "a/";
        return p + "victim.txt";
      }(),
  };
  // Command templates; "%" is the argument.
  const std::vector<std::string> control = {"CWD %",
                                            "XCWD %",
                                            "MKD %",
                                            "XMKD %",
                                            "RMD %",
                                            "XRMD %",
                                            "DELE %",
                                            "RNFR %",
                                            "SIZE %",
                                            "MDTM %",
                                            "MFMT 20000101000000 %",
                                            "SITE CHMOD 777 %",
                                            "MLST %",
                                            "STAT %"};
  const std::vector<std::string> data = {"LIST %", "NLST %", "MLSD %"};

  const auto before = snapshot(outside_);
  const std::string cwd_before = process_cwd();
  start();
  auto c = logged_in();
  ASSERT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");

  auto fill = [](const std::string& tmpl, const std::string& arg) {
    std::string line = tmpl;
    line.replace(line.find('%'), 1, arg);
    return line;
  };
  for (const std::string& arg : args) {
    for (const std::string& tmpl : control) {
      const std::string line = fill(tmpl, arg);
      SCOPED_TRACE(line);
      write_file(at("inside.txt"), "inside");
      ASSERT_EQ(c->ask("CWD /"), "250 \"/\" is the current directory.");
      std::string all;
      for (const std::string& l : c->ask_all(line)) all += l + "\n";
      EXPECT_FALSE(leaks(all, true)) << all;
      EXPECT_EQ(all.find("<"), std::string::npos) << all;  // no time-out, no close
      // A source outside must not be renamed in, nor the inside file out.
      if (tmpl == "RNFR %" && all.rfind("350 ", 0) == 0) {
        const std::string rnto = c->ask("RNTO moved-in");
        EXPECT_FALSE(leaks(rnto, true)) << rnto;
      }
      const std::string rnfr = c->ask("RNFR inside.txt");
      ASSERT_EQ(rnfr, "350 Ready for destination name.");
      const std::string rnto = c->ask("RNTO " + arg);
      EXPECT_FALSE(leaks(rnto, true)) << rnto;
    }
    for (const std::string& tmpl : data) {
      const std::string line = fill(tmpl, arg);
      SCOPED_TRACE(line);
      ASSERT_EQ(c->ask("CWD /"), "250 \"/\" is the current directory.");
      const auto t = c->transfer(line);
      EXPECT_FALSE(leaks(t.preliminary + t.data + t.final, false))
          << t.preliminary << t.data << t.final;
      if (t.preliminary[0] == '1') {
        EXPECT_EQ(t.final, "226 Transfer complete.");
      }
    }
  }
  EXPECT_EQ(snapshot(outside_), before);
  EXPECT_EQ(process_cwd(), cwd_before);
}

// A NUL never reaches the host: the session is closed instead, and nothing outside changes.
TEST_F(HostilePaths, NulInAPathClosesTheSession) {
  const auto before = snapshot(outside_);
  start();
  for (const char* tmpl :
       {"CWD escape%victim.txt", "DELE escape_file%", "MKD ../outside%x", "RMD escape%", "RNFR %",
        "SITE CHMOD 777 escape_file%", "MFMT 20000101000000 escape_file%", "MLST escape%",
        "STAT %x", "LIST ../outside%"}) {
    std::string line = tmpl;
    line.replace(line.find('%'), 1, std::string(1, '\0'));
    SCOPED_TRACE(tmpl);
    auto c = logged_in();
    c->send_line(line);
    const std::string reply = c->read_line();
    EXPECT_EQ(reply, "<eof>");
  }
  EXPECT_EQ(snapshot(outside_), before);
}

}  // namespace
}  // namespace quaywire::test
