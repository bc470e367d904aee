// LIST, NLST, MLSD and MLST through a real server and a raw client with passive data
// connections.
#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quaywire/filesystems/abstracted_fs.hpp"
#include "tests/unit/handlers/command_client.hpp"

namespace quaywire::test {
namespace {

namespace fs = std::filesystem;

// True only for a non-empty string of ASCII digits: "12" passes, while "" and "1a" fail. The empty
// check stops a field that a short line never filled from passing.
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The name field of each LIST line (with " -> target" for a link), after checking the fields
// before it: mode text, link count, owner, group, size and one of the two date forms.
std::vector<std::string> list_names(const std::string& data) {
  std::vector<std::string> names;
  for (const std::string& line : split_lines(data)) {
    std::istringstream in(line);
    std::string mode, nlink, owner, group, size, month, day, clock;
    in >> mode >> nlink >> owner >> group >> size >> month >> day >> clock;
    // Each field must have its expected shape. The mode is 10 characters, such as "-rw-r--r--".
    // Link count and size are digits. The month has three letters and the day two digits. The last
    // field is either a clock like "12:34" (colon at index 2) or a four-digit year. A short line
    // leaves later fields empty, so it fails.
    const bool ok = mode.size() == 10 && all_digits(nlink) && all_digits(size) &&
                    month.size() == 3 && day.size() == 2 && all_digits(day) &&
                    (clock.size() == 5 ? clock[2] == ':' : clock.size() == 4 && all_digits(clock));
    std::string name;
    // The rest of the line still starts with the one blank after the clock field. A well-formed
    // name therefore needs at least two characters here, and that blank is cut off. Blanks inside
    // the name are kept.
    std::getline(in, name);
    // A bad line is kept as a marker holding its text. A failing comparison then shows the line
    // instead of a shorter list.
    names.push_back(ok && name.size() > 1 && name[0] == ' ' ? name.substr(1)
                                                            : "<malformed: " + line + ">");
  }
  return names;
}

// A fact line "a=1;b=2; name" as its facts and name.
struct FactLine {
  // Keyed map, so the checks find each fact by name whatever order the server sent. A repeated
  // fact keeps its last value.
  std::map<std::string, std::string> facts;
  std::string name;
};
FactLine parse_facts(const std::string& line) {
  FactLine out;
  // Only the first blank ends the facts, so a name with blanks stays whole. With no blank, npos +
  // 1 wraps to 0 and the whole line becomes the name.
  const std::size_t blank = line.find(' ');
  out.name = line.substr(blank + 1);
  std::istringstream in(line.substr(0, blank));
  // A trailing ';' adds no empty fact, because getline then reaches the end and the loop stops.
  for (std::string fact; std::getline(in, fact, ';');) {
    const std::size_t eq = fact.find('=');
    out.facts[fact.substr(0, eq)] = eq == std::string::npos ? "<none>" : fact.substr(eq + 1);
  }
  return out;
}

// Checks the facts every default line carries whose values a test cannot know beforehand.
void expect_default_facts(const FactLine& f) {
  // These are the five facts FEAT stars before any OPTS MLST: type, perm, size, modify and unique.
  // Callers check type and perm, since those depend on the entry and the user.
  EXPECT_EQ(f.facts.size(), 5u);
  // modify is fourteen digits, from year through seconds.
  EXPECT_EQ(f.facts.at("modify").size(), 14u);
  EXPECT_TRUE(all_digits(f.facts.at("modify")));
  EXPECT_TRUE(all_digits(f.facts.at("size")));
  const std::string& unique = f.facts.at("unique");
  // unique must hold a 'g' and otherwise only digits and the letters a to g.
  EXPECT_NE(unique.find('g'), std::string::npos);
  EXPECT_EQ(unique.find_first_not_of("0123456789abcdefg"), std::string::npos) << unique;
}

// The order in which the host hands out the names of `dir`.
std::vector<std::string> host_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // Entries come in the order readdir gives, with "." and ".." dropped. MLSD output can then be
  // compared to it without sorting.
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// Counts the status reads of every listing, to show when lines are made.
class CountingFS : public AbstractedFS {
 public:
  using AbstractedFS::AbstractedFS;
  // One counter is shared by all instances. Because it outlives each test, the test zeroes it
  // before starting the server.
  static inline std::atomic<int> lstats{0};
  StatResult lstat(const std::string& path) override {
    // The call is counted before delegating, so listing results are unchanged.
    ++lstats;
    return AbstractedFS::lstat(path);
  }
};

using ListingCommands = CommandTest;

TEST_F(ListingCommands, ListAndNlstSortByCodePoint) {
  for (const char* name : {"a", "\xC3\x84rger", "B", "_x", "Z9"}) write_file(at(name));
  fs::create_directory(at("dir"));
  start();
  auto c = logged_in();
  // The expected order follows byte values, with no case folding. 'B' (0x42) and 'Z' (0x5A) come
  // before '_' (0x5F), which comes before 'a' (0x61) and "dir". The UTF-8 name starting with 0xC3
  // comes last.
  const std::vector<std::string> want = {"B", "Z9", "_x", "a", "dir", "\xC3\x84rger"};

  auto nlst = c->transfer("NLST");
  EXPECT_EQ(nlst.preliminary.substr(0, 1), "1") << nlst.preliminary;
  EXPECT_EQ(split_lines(nlst.data), want);
  EXPECT_EQ(nlst.final, "226 Transfer complete.");

  auto list = c->transfer("LIST");
  EXPECT_EQ(list_names(list.data), want);
  EXPECT_EQ(list.final, "226 Transfer complete.");
  // "dir" is fifth in that order, so its line must start with the directory mark.
  EXPECT_EQ(split_lines(list.data)[4].substr(0, 1), "d");
}

TEST_F(ListingCommands, ListOptionsListTheCurrentDirectory) {
  fs::create_directory(at("sub"));
  write_file(at("sub/inside"));
  write_file(at("top"));
  start();
  auto c = logged_in();
  ASSERT_EQ(c->ask("CWD sub"), "250 \"/sub\" is the current directory.");
  // Each option form is ignored, and "." means the current directory, so every line lists /sub.
  // Only an explicit path such as "/" changes the target.
  for (const char* line : {"LIST -a", "LIST -l", "LIST -al", "LIST -LA", "LIST", "LIST ."}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(list_names(c->transfer(line).data), std::vector<std::string>{"inside"});
  }
  EXPECT_EQ(list_names(c->transfer("LIST /").data), (std::vector<std::string>{"sub", "top"}));
}

TEST_F(ListingCommands, SingleFileAndMissingPaths) {
  fs::create_directory(at("sub"));
  write_file(at("sub/f.txt"), "hello");
  fs::create_symlink("nowhere", at("dangling"));
  start();
  auto c = logged_in();
  auto list = c->transfer("LIST sub/f.txt");
  ASSERT_EQ(split_lines(list.data).size(), 1u);
  EXPECT_EQ(split_lines(list.data)[0].substr(0, 10), "-rw-r--r--");
  EXPECT_EQ(list_names(list.data), std::vector<std::string>{"f.txt"});
  // NLST of a file sends just its base name, not the path that was given.
  EXPECT_EQ(c->transfer("NLST sub/f.txt").data, "f.txt\r\n");
  // A dangling link is listed as itself.
  EXPECT_EQ(list_names(c->transfer("LIST dangling").data),
            std::vector<std::string>{"dangling -> nowhere"});

  // A refused listing answers 550 where the 1xx reply would come, and no data is sent.
  EXPECT_EQ(c->transfer("LIST missing").preliminary, "550 No such file or directory.");
  EXPECT_EQ(c->transfer("NLST sub/missing").preliminary, "550 No such file or directory.");
  // The refused commands left the session usable.
  EXPECT_EQ(c->ask("NOOP"), "200 I successfully did nothing'.");
}

TEST_F(ListingCommands, NlstOfAnEmptyDirectorySendsNothing) {
  fs::create_directory(at("empty"));
  start();
  auto c = logged_in();
  auto t = c->transfer("NLST empty");
  // With no entries the transfer still opens and closes normally: 1xx, zero bytes, then 226.
  EXPECT_EQ(t.preliminary.substr(0, 1), "1") << t.preliminary;
  EXPECT_EQ(t.data, "");
  EXPECT_EQ(t.final, "226 Transfer complete.");
}

TEST_F(ListingCommands, MlsdKeepsHostOrderAndSkipsWhatCannotBeRead) {
  // Thirty files, a directory and a dangling link. The link cannot be followed, so MLSD must leave
  // it out.
  for (int i = 0; i < 30; ++i) write_file(at("f" + std::to_string(i)), "abc");
  fs::create_directory(at("d"));
  fs::create_symlink("nowhere", at("dangling"));
  start();
  auto c = logged_in();
  auto t = c->transfer("MLSD");
  ASSERT_EQ(t.final, "226 Transfer complete.");
  std::vector<std::string> names;
  for (const std::string& line : split_lines(t.data)) {
    SCOPED_TRACE(line);
    const FactLine f = parse_facts(line);
    names.push_back(f.name);
    expect_default_facts(f);
    const bool dir = f.name == "d";
    EXPECT_EQ(f.facts.at("type"), dir ? "dir" : "file");
    // For the same user, the perm fact depends on type: "eldfmMTcp" for the directory, "radfwMT"
    // for files.
    EXPECT_EQ(f.facts.at("perm"), dir ? "eldfmMTcp" : "radfwMT");
    if (!dir) {
      EXPECT_EQ(f.facts.at("size"), "3");
    }
  }
  std::vector<std::string> want = host_order(home());
  // The dangling link is removed from the host order because MLSD skipped it.
  std::erase(want, "dangling");
  EXPECT_EQ(names, want);

  write_file(at("plain"));
  // MLSD needs a directory. A plain file and a missing path both get 501, not 550.
  EXPECT_EQ(c->transfer("MLSD plain").preliminary, "501 No such directory.");
  EXPECT_EQ(c->transfer("MLSD missing").preliminary, "501 No such directory.");
}

TEST_F(ListingCommands, MlstDescribesThePathItselfWithItsVirtualPath) {
  fs::create_directories(at("pub/sub"));
  write_file(at("pub/a.txt"), "12345");
  start();
  // reader has only "elr", so the perm facts below shrink to "el" for a directory and "r" for a
  // file.
  auto c = logged_in("reader", "pw");
  auto dir = c->ask_all("MLST pub/sub");
  ASSERT_EQ(dir.size(), 3u);
  EXPECT_EQ(dir[0], "250-Listing \"/pub/sub\":");
  ASSERT_EQ(dir[1].substr(0, 1), " ");
  // The fact line begins with one blank, which is removed before parsing.
  const FactLine d = parse_facts(dir[1].substr(1));
  expect_default_facts(d);
  EXPECT_EQ(d.facts.at("type"), "dir");
  EXPECT_EQ(d.facts.at("perm"), "el");
  // The name is the absolute virtual path, not the argument as typed.
  EXPECT_EQ(d.name, "/pub/sub");
  EXPECT_EQ(dir[2], "250 End MLST.");

  ASSERT_EQ(c->ask("CWD pub"), "250 \"/pub\" is the current directory.");
  auto file = c->ask_all("MLST a.txt");
  ASSERT_EQ(file.size(), 3u);
  const FactLine f = parse_facts(file[1].substr(1));
  expect_default_facts(f);
  EXPECT_EQ(f.facts.at("type"), "file");
  EXPECT_EQ(f.facts.at("perm"), "r");
  EXPECT_EQ(f.facts.at("size"), "5");
  // The path was given relative to /pub after CWD, yet it is still reported absolute.
  EXPECT_EQ(f.name, "/pub/a.txt");

  // No argument: the current directory.
  EXPECT_EQ(c->ask_all("MLST")[0], "250-Listing \"/pub\":");
  // A missing path gets a single 550 line, hence ask rather than ask_all.
  EXPECT_EQ(c->ask("MLST missing"), "550 No such file or directory.");

  // With no fact selected the entry is two blanks and the path.
  EXPECT_EQ(c->ask("OPTS MLST"), "200 MLST OPTS ");
  // The entry line is the leading blank, an empty fact list and the separating blank, then the
  // path.
  EXPECT_EQ(
      c->ask_all("MLST a.txt"),
      (std::vector<std::string>{"250-Listing \"/pub/a.txt\":", "  /pub/a.txt", "250 End MLST."}));
}

TEST_F(ListingCommands, OptsMlstChoosesTheFactsOfMlsdAndMlst) {
  write_file(at("f"), "abcd");
  start();
  auto c = logged_in();
  EXPECT_EQ(c->ask("OPTS MLST size;type;unix.mode;"), "200 MLST OPTS size;type;unix.mode;");
  ::chmod(at("f").c_str(), 0640);
  // The mode 0640 shows because facts are read when the listing is made, after chmod. The selected
  // facts come out in the order asked.
  EXPECT_EQ(c->transfer("MLSD").data, "size=4;type=file;unix.mode=0o640; f\r\n");
  EXPECT_EQ(c->ask_all("MLST f")[1], " size=4;type=file;unix.mode=0o640; /f");
}

TEST_F(ListingCommands, UnencodableNamesBecomeQuestionMarksInGbk) {
  FTPHandler::encoding = "gbk";
  write_file(at("\xE4\xB8\xAD\xE6\x96\x87"));  // two Chinese characters
  write_file(at("x\xF0\x9F\x98\x80y"));        // an emoji GBK lacks
  start();
  auto c = logged_in();
  // The emoji has no GBK form, so it is sent as '?'. "x?y" comes first because 'x' sorts before
  // the other name's first character.
  EXPECT_EQ(c->transfer("NLST").data, "x?y\r\n\xD6\xD0\xCE\xC4\r\n");
  EXPECT_EQ(list_names(c->transfer("LIST").data),
            (std::vector<std::string>{"x?y", "\xD6\xD0\xCE\xC4"}));
}

// The lines are made while the data channel sends them, not when the command arrives.
TEST_F(ListingCommands, ListLinesAreMadeOnlyWhenSent) {
  // With this many entries, building lines when LIST arrives would leave a large count before the
  // data connection opens.
  constexpr int kEntries = 500;
  for (int i = 0; i < kEntries; ++i) write_file(at("e" + std::to_string(i)));
  // Set before start so that the server's sessions build CountingFS.
  FTPHandler::abstracted_fs = make_fs_factory<CountingFS>();
  CountingFS::lstats = 0;
  start();
  auto c = logged_in();
  const std::string reply = c->ask("PASV");
  unsigned h1, h2, h3, h4, p1, p2;
  // The data port is p1 * 256 + p2. For example, a reply ending "195,80)." gives 195 * 256 + 80 =
  // 50000.
  ASSERT_EQ(std::sscanf(reply.c_str(), "227 Entering passive mode (%u,%u,%u,%u,%u,%u).", &h1, &h2,
                        &h3, &h4, &p1, &p2),
            6);
  EXPECT_EQ(c->ask("LIST"), "150 File status okay. About to open data connection.");
  // The 150 reply is already out, but no entry has been read yet.
  EXPECT_EQ(CountingFS::lstats.load(), 0);
  Fd data = connect_to("127.0.0.1", static_cast<int>(p1 * 256 + p2));
  EXPECT_EQ(split_lines(read_to_eof(data)).size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(c->read_line(), "226 Transfer complete.");
  // Exactly one lstat per entry, all made while sending.
  EXPECT_EQ(CountingFS::lstats.load(), kEntries);
}

}  // namespace
}  // namespace quaywire::test
