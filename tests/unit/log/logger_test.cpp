// Loggers, handlers and config_logging: where records go, and that they arrive whole.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quaywire/log/log.hpp"
#include "tests/unit/log/log_test_support.hpp"

namespace quaywire {
namespace {

using testing::Capture;
using testing::LoggerStateTest;

// The fixture restores both loggers, the stderr sink and TZ after each test.
class LoggerTest : public LoggerStateTest {};

// The fixture has restored the logger state, so logging starts out unconfigured.
TEST_F(LoggerTest, ConfigLoggingInstallsOneHandlerOnCurrentStderr) {
  ASSERT_FALSE(is_logging_configured());
  Capture out;
  set_stderr_sink(out.sink());
  config_logging();
  // Resetting the sink right after the call still leaves the handler writing to `out`. Only the
  // INFO record appears, because debug() is below the default level.
  set_stderr_sink(nullptr);  // the handler keeps the stream it was made on
  ASSERT_TRUE(is_logging_configured());

  logger().info("FTP session opened (connect)");
  debug("not shown at the default level");
  const auto lines = out.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] FTP session opened (connect)\n")) << lines[0];
  EXPECT_EQ(lines[0].rfind("[I ", 0), 0u) << lines[0];
}

TEST_F(LoggerTest, ConfigLoggingWithLevelPrefixAndOtherLoggers) {
  Capture out;
  set_stderr_sink(out.sink());
  // Loggers listed in the third argument ("brimlet" here) get the same handler.
  config_logging(LogLevel::DEBUG, PREFIX_MPROC, {"brimlet"});
  // A call with an extra argument writes "[debug] text (argument)". PREFIX_MPROC adds the real
  // process id before "]".
  debug("closing", "<FTPHandler(id=7)>");
  Logger::get("brimlet").warning("from %s", "the window");
  const std::string pid = " " + std::to_string(::getpid()) + "] ";
  const auto lines = out.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[D ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(pid + "[debug] closing (<FTPHandler(id=7)>)\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(pid + "from the window\n")) << lines[1];
}

// A handler on the root logger alone counts as configured. The record reaches it by propagation
// from "quaywire", and with no formatter set it writes the bare message.
TEST_F(LoggerTest, RootHandlerCountsAsConfiguredAndKeepsItsFormat) {
  Capture out;
  auto root_handler = std::make_shared<StreamHandler>(out.sink());
  Logger::get("").add_handler(root_handler);
  EXPECT_TRUE(is_logging_configured());
  logger().set_level(LogLevel::INFO);
  logger().info("served %d files", 2);
  EXPECT_EQ(out.take(), std::vector<std::string>{"served 2 files\n"});
}

TEST_F(LoggerTest, RecordsPassUpToParentsAndRespectLevels) {
  Capture mine, root;
  auto mine_handler = std::make_shared<StreamHandler>(mine.sink());
  auto root_handler = std::make_shared<StreamHandler>(root.sink());
  root_handler->set_level(LogLevel::WARNING);
  logger().add_handler(mine_handler);
  Logger::get("").add_handler(root_handler);
  logger().set_level(LogLevel::INFO);

  // The dotted name makes "quaywire" the parent. With no level of its own, the child inherits
  // INFO.
  Logger& child = Logger::get("quaywire.handlers");
  EXPECT_EQ(child.parent(), &logger());
  EXPECT_EQ(child.effective_level(), LogLevel::INFO);
  child.debug("dropped");
  child.info("info");
  child.error("error");
  EXPECT_EQ(mine.take(), (std::vector<std::string>{"info\n", "error\n"}));
  // The root handler's own WARNING level drops "info" there, while "quaywire"'s handler still
  // receives it.
  EXPECT_EQ(root.take(), std::vector<std::string>{"error\n"});

  child.set_propagate(false);
  child.info("kept to itself");
  child.set_propagate(true);
  // With propagation off, the child has no handler of its own, so its record reaches no one.
  EXPECT_TRUE(mine.take().empty());
}

// exception() appends the trace of the exception being handled at the time of the call. Outside
// any catch, it writes the message alone.
TEST_F(LoggerTest, ExceptionCarriesTraceOfErrorBeingHandled) {
  Capture out;
  auto handler = std::make_shared<StreamHandler>(out.sink());
  handler->set_formatter(std::make_shared<LogFormatter>(PREFIX, false));
  logger().add_handler(handler);
  logger().set_level(LogLevel::INFO);
  try {
    throw std::out_of_range("index 9");
  } catch (...) {
    logger().exception("unhandled error in %s", "handle_read");
  }
  logger().exception("outside any catch");
  const auto lines = out.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] unhandled error in handle_read\n    std::out_of_range: index 9\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] outside any catch\n")) << lines[1];
}

// The first message fails in both handlers, which gives two reports. The second fails only the
// prefixed handler, which gives one more, for three in all; only "fine" is written.
TEST_F(LoggerTest, BadMessageIsWrittenNotThrown) {
  Capture out, err;
  set_stderr_sink(err.sink());
  logger().add_handler(std::make_shared<StreamHandler>(out.sink()));
  logger().set_level(LogLevel::INFO);
  auto prefixed = std::make_shared<StreamHandler>(out.sink());
  prefixed->set_formatter(std::make_shared<LogFormatter>("%(nosuchfield)s", false));
  logger().add_handler(prefixed);
  // The plain handler gives up on the message, the prefixed one on its prefix; neither throws,
  // and each failure is reported on standard error.
  EXPECT_NO_THROW(logger().info("%s %s", "one"));
  EXPECT_NO_THROW(logger().info("%s", "fine"));
  EXPECT_EQ(out.take(), std::vector<std::string>{"fine\n"});
  const auto errors = err.take();
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_EQ(e.rfind("--- Logging error ---\n", 0), 0u) << e;
}

// Each write of the sink lands a byte at a time, so records written by two threads at once would
// interleave; the handler's lock must keep each one whole.
TEST_F(LoggerTest, RecordsFromManyThreadsNeverInterleave) {
  // `text` is changed only by sink calls, which run one at a time under the handler's lock, so it
  // needs no mutex of its own.
  std::string text;  // written only under the handler's lock
  auto handler = std::make_shared<StreamHandler>([&text](std::string_view s) {
    for (char c : s) {
      text += c;
      // Yielding in the middle of a record invites another thread in if the lock fails to hold it
      // off.
      if (c == ' ') std::this_thread::yield();
    }
  });
  handler->set_formatter(std::make_shared<LogFormatter>(PREFIX, false));
  logger().add_handler(handler);
  logger().set_level(LogLevel::INFO);

  // Four threads each write 200 records, each made of one letter repeated and a sequence number.
  constexpr int kThreads = 4, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string word(1, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) logger().info("%s %s %s %s|%d", word, word, word, word, i);
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream lines(text);
  std::string line;
  std::vector<int> next(kThreads, 0);
  while (std::getline(lines, line)) {
    // "[I 2024-05-06 07:08:09] " is 24 characters. Any wall-clock time has this same length, so
    // the body always starts at offset 24.
    ASSERT_GE(line.size(), 24u) << line;
    const std::string body = line.substr(24);
    const int t = body[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const std::string word(1, body[0]);
    // Each record must be whole, and each thread's records must arrive in the order that thread
    // wrote them.
    EXPECT_EQ(body, word + " " + word + " " + word + " " + word + "|" + std::to_string(next[t]++));
  }
  // Every record of every thread arrived.
  EXPECT_EQ(next, std::vector<int>(kThreads, kRecords));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Temporary paths are unique per tag and process. They are removed before the logger state is
// restored.
class TempFiles : public LoggerStateTest {
 protected:
  std::string make(const char* tag) {
    std::string path = ::testing::TempDir() + "qw_log_" + tag + "_" + std::to_string(::getpid());
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& p : paths_) std::remove(p.c_str());
    LoggerStateTest::TearDown();
  }
  std::vector<std::string> paths_;
};

// The handler keeps writing through the same FILE*. Both freopen() and a dup2() onto its
// descriptor therefore redirect later records, and each file ends up with exactly one line.
TEST_F(TempFiles, StreamHandlerFollowsFreopenAndDup2) {
  const std::string first = make("first"), second = make("second"), third = make("third");
  std::FILE* f = std::fopen(first.c_str(), "w");
  ASSERT_NE(f, nullptr);
  StreamHandler handler(f);
  Record r = record(LogLevel::INFO, "one");
  handler.handle(r);

  ASSERT_EQ(std::freopen(second.c_str(), "w", f), f);
  r.msg = "two";
  handler.handle(r);

  const int fd = ::open(third.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::dup2(fd, ::fileno(f)), 0);
  ::close(fd);
  r.msg = "three";
  handler.handle(r);
  std::fclose(f);

  EXPECT_EQ(read_file(first), "one\n");
  EXPECT_EQ(read_file(second), "two\n");
  EXPECT_EQ(read_file(third), "three\n");
}

TEST_F(TempFiles, DefaultHandlerWritesToStandardErrorReplacedLater) {
  const std::string path = make("stderr");
  StreamHandler handler;  // on the C stream stderr
  // Flushing first keeps stderr output buffered earlier out of the file. The saved descriptor puts
  // fd 2 back afterwards.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(saved, 0);
  ::dup2(fd, 2);
  ::close(fd);
  Record r = record(LogLevel::INFO, "to the replaced stderr");
  handler.handle(r);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(read_file(path), "to the replaced stderr\n");
}

// The colour check runs when the library loads, so it is run in a child on a pseudo-terminal.
TEST(LogColours, PrefixColouredOnTerminal) {
  // This branch runs in the child launched below. It logs one INFO record and one WARNING record
  // on the terminal, then passes.
  if (std::getenv("QUAYWIRE_COLOUR_CHILD")) {
    config_logging();
    logger().info("green");
    logger().warning("yellow");
    return;
  }
  int master = -1;
  // forkpty() gives the child a pseudo-terminal as its terminal. The child re-executes this test
  // binary, filtered to this one test, so the library loads again with a terminal on stderr.
  // _exit(127) runs only if execl() fails.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("QUAYWIRE_COLOUR_CHILD", "1", 1);
    ::setenv("TERM", "xterm-256color", 1);
    ::execl("/proc/self/exe", "unit_log", "--gtest_filter=LogColours.PrefixColouredOnTerminal",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  // Reads until read() returns 0 or fails, which happens once the child's side of the terminal is
  // closed.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // setaf 2 and 3 of xterm, each prefix followed by sgr0.
  EXPECT_NE(out.find("\x1b[32m[I "), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[33m[W "), std::string::npos) << out;
  // Only the prefix is coloured: the reset comes right after the closing bracket, before the
  // message.
  EXPECT_NE(out.find("]\x1b(B\x1b[m green"), std::string::npos) << out;
}

// When stderr is not a terminal, neither the library flag nor a default formatter uses colour. The
// test is skipped when stderr is a terminal.
TEST(LogColours, NotColouredWithoutTerminal) {
  if (::isatty(2)) GTEST_SKIP() << "standard error is a terminal here";
  EXPECT_FALSE(COLOURED);
  EXPECT_FALSE(LogFormatter().coloured());
}

}  // namespace
}  // namespace quaywire
