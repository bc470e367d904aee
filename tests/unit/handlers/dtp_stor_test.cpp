// Uploads: STOR, APPE and REST+STOR semantics, STOU names and refusals, the ASCII conversion of
// CR LF split across receives (and a CR that ends the upload), the stall check, ABOR, and a
// connection that talks before any transfer command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/unit/handlers/dtp_fixture.hpp"

namespace quaywire::test {
namespace {

using DtpStor = DtpFixture;

// STOR replaces the old 1000-byte file and APPE appends to it. After REST, STOR writes in place
// from the offset without truncating. REST combined with a missing file, or with an offset past
// the end, is refused before any data connection and leaves the disk as it was.
TEST_F(DtpStor, StorReplacesAppeAppendsAndRestUpdatesInPlace) {
  LogCapture log;
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  write_file(path("x"), random_bytes(1000, 1));
  const std::string data = random_bytes(300000, 2);
  {
    Socket s = open_passive();
    EXPECT_EQ(ask("STOR x"), "125 Data connection already open. Transfer starting.");
    send_data(s, data);
    s.close();
    EXPECT_EQ(read_line(), "226 Transfer complete.");
    EXPECT_EQ(read_file(path("x")), data);
  }
  const std::string more = random_bytes(1000, 3);
  {
    Socket s = open_passive();
    EXPECT_EQ(ask("APPE x"), "125 Data connection already open. Transfer starting.");
    send_data(s, more);
    s.close();
    EXPECT_EQ(read_line(), "226 Transfer complete.");
    EXPECT_EQ(read_file(path("x")), data + more);
  }
  // REST 100 then 50 bytes into a 1000-byte file: bytes 100 to 149 change, the size stays.
  const std::string original = random_bytes(1000, 4);
  const std::string patch = random_bytes(50, 5);
  write_file(path("r"), original);
  {
    EXPECT_EQ(ask("REST 100"), "350 Restarting at position 100.");
    Socket s = open_passive();
    EXPECT_EQ(ask("STOR r"), "125 Data connection already open. Transfer starting.");
    send_data(s, patch);
    s.close();
    EXPECT_EQ(read_line(), "226 Transfer complete.");
    std::string want = original;
    want.replace(100, 50, patch);
    EXPECT_EQ(read_file(path("r")), want);
  }
  EXPECT_EQ(ask("REST 100"), "350 Restarting at position 100.");
  // With a REST offset the target must already exist, and the refusal must not create it.
  EXPECT_EQ(ask("STOR missing"), "550 No such file or directory.");
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
  EXPECT_EQ(ask("REST 2000"), "350 Restarting at position 2000.");
  // The check compares the offset with the current size, 2000 > 1000, and leaves the file's 1000
  // bytes untouched.
  EXPECT_EQ(ask("STOR r"), "554 REST position (2000) > file size (1000)");
  EXPECT_EQ(read_file(path("r")).size(), 1000u);

  // One log line per completed upload, carrying the path, completed flag and byte count.
  EXPECT_TRUE(log.contains("STOR " + path("x") + " completed=1 bytes=300000 seconds="));
  EXPECT_TRUE(log.contains("APPE " + path("x") + " completed=1 bytes=1000 seconds="));
  EXPECT_EQ(session->hooks,
            (std::vector<std::string>{"received " + path("x"), "received " + path("x"),
                                      "received " + path("r")}));
}

// With no data connection yet, STOR answers 150 and the upload begins once pasv_connect() opens
// one.
TEST_F(DtpStor, StorBeforeTheConnectionIs150AndStartsOnConnect) {
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  const std::string data = random_bytes(70000);
  EXPECT_EQ(ask("STOR q"), "150 File status okay. About to open data connection.");
  Socket s = pasv_connect();
  send_data(s, data);
  s.close();
  EXPECT_EQ(read_line(), "226 Transfer complete.");
  EXPECT_EQ(read_file(path("q")), data);
}

// Closing the data connection without sending anything still creates the file, with size 0.
TEST_F(DtpStor, ZeroByteUploadCreatesAnEmptyFile) {
  Socket s = open_passive();
  EXPECT_EQ(ask("STOR empty"), "125 Data connection already open. Transfer starting.");
  s.close();
  EXPECT_EQ(read_line(), "226 Transfer complete.");
  EXPECT_TRUE(std::filesystem::exists(path("empty")));
  EXPECT_EQ(std::filesystem::file_size(path("empty")), 0u);
}

TEST_F(DtpStor, AsciiUploadJoinsCrLfSplitAcrossReceives) {
  struct Case {
    std::vector<std::string> chunks;
    std::string stored;
    const char* type;
  };
  const Case kCases[] = {
      {{"a\r", "\nb\r\n"}, "a\nb\n", "A"},
      {{"a\rb\r\n"}, "a\rb\n", "A"},
      {{"x\r", "\r", "\n"}, "x\r\n", "A"},
      // A CR ending the very last receive is data too.
      {{"abc\r"}, "abc\r", "A"},
      {{"a\r\n", "\r"}, "a\n\r", "A"},
      {{"a\r", "\nb"}, "a\r\nb", "I"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(n);
    ask(std::string("TYPE ") + c.type);
    const std::string name = std::to_string(n++) + ".txt";
    Socket s = open_passive();
    ASSERT_EQ(ask("STOR " + name), "125 Data connection already open. Transfer starting.");
    std::size_t sent = 0;
    for (const std::string& chunk : c.chunks) {
      send_data(s, chunk);
      sent += chunk.size();
      // Each chunk is its own receive on the server.
      ASSERT_TRUE(drive([&] {
        auto ch = channel();
        return ch && ch->tot_bytes_received == static_cast<std::int64_t>(sent);
      }));
    }
    s.close();
    EXPECT_EQ(read_line(), "226 Transfer complete.");
    EXPECT_EQ(read_file(path(name)), c.stored);
  }
}

// STOU without an argument names the file "ftpd." plus a generated part. With a path, the name is
// based on the last part of the path and the file is created before any data arrives. A missing
// directory, an exhausted name search and a symlink out of the home are each refused.
TEST_F(DtpStor, StouNamesRepliesAndRefusals) {
  LogCapture log;
  Socket a = open_passive();
  std::string reply = ask("STOU");
  const auto first_name = stou_name(reply, "125 FILE: ftpd.");
  ASSERT_TRUE(first_name) << reply;
  const std::string first = *first_name;
  send_data(a, "hello");
  a.close();
  EXPECT_EQ(read_line(), "226 Transfer complete.");
  EXPECT_EQ(read_file(path(first)), "hello");
  EXPECT_TRUE(log.contains("STOU " + path(first) + " completed=1 bytes=5"));

  std::filesystem::create_directory(path("pub"));
  reply = ask("STOU pub/report.txt");
  // The first upload used up the passive connection, so this STOU is queued with 150.
  const auto second = stou_name(reply, "150 FILE: report.txt.");
  ASSERT_TRUE(second) << reply;
  EXPECT_TRUE(std::filesystem::exists(path("pub/" + *second)));
  EXPECT_EQ(session->_in_dtp_queue->cmd, "STOU");

  EXPECT_EQ(ask("STOU nodir/x"), "450 No such file or directory.");

  // Every name tried exists.
  session->fs->set_tempname_source([] { return std::string("samename"); });
  write_file(path("ftpd.samename"), "");
  EXPECT_EQ(ask("STOU"), "450 No usable unique file name found.");

  // A link out of the home.
  TempHome outside;
  std::filesystem::create_directory_symlink(outside.path(), path("out"));
  reply = ask("STOU out/x");
  EXPECT_TRUE(reply.starts_with("550 ") &&
              reply.ends_with(" points to a path which is outside the user's root directory."))
      << reply;
  // The refusal must happen before anything is created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// The user "reader" cannot store files. STOU is refused with 550, and the file it created for the
// unique name must be removed again, leaving pub empty.
TEST_F(DtpStor, StouWithoutWritePermissionRemovesTheNewFile) {
  ASSERT_EQ(ask("REIN"), "230 Ready for new user.");
  login("reader", "pw");
  std::filesystem::create_directory(path("pub"));
  EXPECT_EQ(ask("STOU pub/x"), "550 Not enough privileges.");
  EXPECT_TRUE(std::filesystem::is_empty(path("pub")));
}

// A data connection that stays idle past DTPHandler::timeout gets 421 on the control connection.
// The server then closes both connections.
TEST_F(DtpStor, IdleDataConnectionEndsTheSession) {
  DTPHandler::timeout = 0.2;
  Socket s = open_passive();
  EXPECT_EQ(read_line(), "421 Data connection timed out.");
  EXPECT_TRUE(wait_eof());
  std::string rest;
  EXPECT_TRUE(drive([&] { return drain(s, rest); }));
}

// Twenty bytes sent 60 ms apart take about 1.2 s in all, beyond the 0.3 s time-out. Each gap is
// shorter than the time-out, so the stall check never fires.
TEST_F(DtpStor, SlowUploadThatKeepsMovingDoesNotTimeOut) {
  DTPHandler::timeout = 0.3;
  Socket s = open_passive();
  ASSERT_EQ(ask("STOR slow"), "125 Data connection already open. Transfer starting.");
  for (int i = 0; i < 20; ++i) {
    send_data(s, "x");
    const auto until = Clock::now() + std::chrono::milliseconds(60);
    drive([&] { return Clock::now() >= until; });
  }
  s.close();
  EXPECT_EQ(read_line(), "226 Transfer complete.");
  EXPECT_EQ(read_file(path("slow")), std::string(20, 'x'));
}

// ABOR during an upload answers 426 then 226 and keeps the 5000 bytes already written. It runs the
// incomplete-received hook and logs completed=0. A second ABOR finds nothing to abort.
TEST_F(DtpStor, AborDuringUploadKeepsThePartialFile) {
  LogCapture log;
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  Socket s = open_passive();
  ASSERT_EQ(ask("STOR part"), "125 Data connection already open. Transfer starting.");
  send_data(s, std::string(5000, 'p'));
  // Waits until all 5000 bytes are received, so the partial file's contents are known.
  ASSERT_TRUE(drive([&] { return channel() && channel()->tot_bytes_received == 5000; }));
  EXPECT_EQ(ask("ABOR"), "426 Transfer aborted via ABOR.");
  EXPECT_EQ(read_line(), "226 ABOR command successful.");
  EXPECT_EQ(read_file(path("part")), std::string(5000, 'p'));
  EXPECT_EQ(session->hooks, std::vector<std::string>{"incomplete received " + path("part")});
  EXPECT_TRUE(log.contains("STOR " + path("part") + " completed=0 bytes=5000"));
  EXPECT_EQ(ask("ABOR"), "225 No transfer to abort.");
}

// Data arriving with no transfer command pending makes the server close the data connection. It
// sends no bytes and no control reply, and counts one channel close.
TEST_F(DtpStor, DataBeforeAnyTransferCommandClosesTheConnectionSilently) {
  Socket s = open_passive();
  send_data(s, "unasked");
  std::string got;
  EXPECT_TRUE(drive([&] { return drain(s, got); }));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(session->data_channel, nullptr);
  EXPECT_EQ(session->dtp_closes, 1);
  // No reply came from the channel: the next line is NOOP's.
  EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");
}

}  // namespace
}  // namespace quaywire::test
