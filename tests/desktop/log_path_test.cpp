// The log path: standard output and error into the queue, and the pump's batches.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/log_pump.hpp"
#include "desktop/log_queue.hpp"
#include "desktop/server_control.hpp"
#include "desktop/std_capture.hpp"
#include "quaywire/log/log.hpp"
#include "tests/desktop/ftp_client.hpp"
#include "tests/desktop/temp_dir.hpp"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using testing::waitFor;

TEST(LogQueue, TakesEveryPieceInOrderAcrossThreads) {
  LogQueue queue;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&queue, w] {
      for (int i = 0; i < 500; ++i) queue.put(std::to_string(w) + ":" + std::to_string(i) + ";");
    });
  }
  std::string taken;
  for (auto& t : writers) t.join();
  taken += queue.takeAll();
  EXPECT_TRUE(queue.empty());
  // Each writer's pieces arrive complete and in its own order.
  for (int w = 0; w < 4; ++w) {
    std::size_t at = 0;
    for (int i = 0; i < 500; ++i) {
      const std::string piece = std::to_string(w) + ":" + std::to_string(i) + ";";
      const std::size_t found = taken.find(piece, at);
      ASSERT_NE(found, std::string::npos) << piece;
      at = found + piece.size();
    }
  }
}

// Everything written to descriptors 1 and 2, by any means, while a capture lives.
TEST(StdCapture, StdoutStderrAndTheLibraryLoggerReachTheQueue) {
  LogQueue queue;
  std::string text;
  {
    myStdout capture(queue);
    std::printf("printf line\n");
    std::cout << "cout line" << std::endl;
    std::fprintf(stderr, "stderr line\n");
    writeStdout("直接写入\n");
    std::thread([] { writeStderr("from a thread\n"); }).join();
    quaywire::logger().error("library line");
  }
  text = queue.takeAll();
  for (const char* line : {"printf line\n", "cout line\n", "stderr line\n", "直接写入\n",
                           "from a thread\n", "library line"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from:\n" << text;
  }
  // The descriptors are back: this goes to the terminal, not to the queue.
  writeStdout("");
  std::fprintf(stderr, "%s", "");
  EXPECT_TRUE(queue.empty());
}

TEST(StdCapture, ACharacterSplitBetweenWritesArrivesWhole) {
  LogQueue queue;
  const std::string word = "中";  // three bytes
  myStdout capture(queue);
  writeStdout(word.substr(0, 2));
  // Time for the reader to see the first part alone; a reader that passed it on would leave a
  // piece here.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(queue.empty());
  writeStdout(word.substr(2) + "\n");
  ASSERT_TRUE(waitFor([&] { return !queue.empty(); }));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.takeAll(), word + "\n");
}

// The front end's messages (standard output), the anonymous write warning (the library writes it
// to standard output) and the servers' log lines (standard error) in the order they were made.
TEST(StdCapture, StartAndStopMessagesAndLibraryLinesShareOneOrderedPath) {
  testing::TempDir temp;
  std::filesystem::create_directory(temp / "shared");
  Settings settings((temp / "brimlet").string(), temp / "config");
  LogQueue queue;
  {
    myStdout capture(queue);
    ServerControl control(settings);  // default writers: descriptors 1 and 2
    control.hostV4 = "127.0.0.1";
    control.addressSource = [](int v4, int v6) { return buildTipsAndLinks({}, v4, v6); };
    SettingVars vars = SettingVars::fromSettings(settings);
    vars.directories = {(temp / "shared").string()};
    vars.shownDirectory = vars.directories.front();
    vars.userNameVar.clear();
    vars.isReadOnlyVar = false;
    const int port = testing::freePort();
    vars.IPv4PortVar = std::to_string(port);
    ASSERT_TRUE(control.startServer(vars));
    ASSERT_TRUE(waitFor([&] { return control.isIPv4ThreadRunning(); }));
    {
      testing::FtpClient client("127.0.0.1", port);
      EXPECT_EQ(client.login("anonymous", "x"), "230 Login successful.");
    }
    control.closeServer();
  }
  const std::string text = queue.takeAll();
  // The session's own line races with Stop (the client has its reply before the line is
  // written), so it is only looked for.
  EXPECT_NE(text.find("USER 'anonymous' logged in."), std::string::npos) << text;
  const std::vector<std::string> order = {
      "警告：当前允许【匿名用户】登录",  // before any server thread starts
      "[FTP IPv4]开启中...", "[FTP IPv4]开始运行", "concurrency model: multi-thread",
      "[FTP IPv4]正在停止...", "已停止[FTP IPv4]", "[FTP IPv4]服务线程已退出"};
  std::size_t at = 0;
  for (const std::string& piece : order) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " missing or out of order in:\n" << text;
    at = found + piece.size();
  }
  EXPECT_NE(text.find("\n用户名: 匿名访问(anonymous)\n密码: \n权限: 读写\n"), std::string::npos);
}

// Records every batch the pump delivers.
struct Batches {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, bool>> seen;

  LogPump::Deliver deliver() {
    return [this](std::string text, bool clearFirst) {
      std::lock_guard lock(mutex);
      seen.emplace_back(std::move(text), clearFirst);
      changed.notify_all();
    };
  }
  bool waitForCount(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return seen.size() >= n; });
  }
};

TEST(LogPump, EmptiesThePaneBeforeBatch101AndEvery101stAfter) {
  LogQueue queue;
  Batches batches;
  // Queued before the pump runs: together they are the first batch.
  queue.put("!!! 设置文件读取异常 !!!");
  queue.put("\n");
  LogPump pump(queue, batches.deliver(), 1ms);
  pump.start();
  ASSERT_TRUE(batches.waitForCount(1));
  for (std::size_t n = 2; n <= 303; ++n) {
    queue.put("batch " + std::to_string(n) + "\n");
    ASSERT_TRUE(batches.waitForCount(n)) << n;
  }
  pump.stop();
  std::lock_guard lock(batches.mutex);
  ASSERT_EQ(batches.seen.size(), 303u);
  EXPECT_EQ(batches.seen[0].first, "!!! 设置文件读取异常 !!!\n");
  for (std::size_t i = 0; i < batches.seen.size(); ++i) {
    const std::size_t n = i + 1;
    const bool clears = n == 101 || n == 202 || n == 303;
    EXPECT_EQ(batches.seen[i].second, clears) << "batch " << n;
  }
}

TEST(LogPump, AfterStopNothingMoreIsDelivered) {
  LogQueue queue;
  Batches batches;
  LogPump pump(queue, batches.deliver(), 1ms);
  pump.start();
  queue.put("shown\n");
  ASSERT_TRUE(batches.waitForCount(1));
  pump.stop();
  queue.put("never shown\n");
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(batches.mutex);
  ASSERT_EQ(batches.seen.size(), 1u);
  EXPECT_EQ(batches.seen[0].first, "shown\n");
  EXPECT_FALSE(queue.empty());
}

}  // namespace
}  // namespace brimlet
