// Downloads: byte-exact RETR with and without the zero-copy send, restart offsets, the ASCII
// conversion at piece boundaries, queued transfers, a client leaving mid-download, QUIT during a
// transfer, and the producers on their own.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/unit/handlers/dtp_fixture.hpp"

namespace quaywire::test {
namespace {

using DtpRetr = DtpFixture;

// Opens read-only with close-on-exec and wraps the descriptor in an FdFile with mode rb; when the
// open fails it throws with the path instead of returning an unusable file.
std::shared_ptr<File> open_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  return std::make_shared<FdFile>(fd, path, "rb");
}

// A data socket whose receive window stays small, so the server cannot hand it the whole file.
Socket small_window_connect(const Address& to) {
  // The receive buffer is set before connect so the small window applies from the start of the
  // connection; the connect result is not checked because a non-blocking connect normally returns
  // with the handshake still in progress.
  Socket s = Socket::create(AF_INET);
  s.setsockopt_int(SOL_SOCKET, SO_RCVBUF, 4096);
  s.set_blocking(false);
  s.connect(to);
  return s;
}

TEST_F(DtpRetr, BinaryDownloadIsByteExactWithAndWithoutSendfile) {
  LogCapture log(LogLevel::DEBUG);
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  struct Case {
    std::size_t size;
    bool sendfile;
  };
  // Empty, one-byte, multi-piece and just-over-one-MiB files, each sent once with the zero-copy
  // path and once with plain sends, all over the same session.
  const Case kCases[] = {{0, true},
                         {0, false},
                         {1, true},
                         {1, false},
                         {150000, true},
                         {150000, false},
                         {(1 << 20) + 3, true},
                         {(1 << 20) + 3, false}};
  int transfers = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.sendfile ? " sendfile" : " send"));
    FTPHandler::use_sendfile = c.sendfile;
    // Seeding with the size gives each case different but reproducible content.
    const std::string data = random_bytes(c.size, static_cast<unsigned>(c.size));
    const std::string name = "f" + std::to_string(transfers);
    write_file(path(name), data);
    // Records how many log lines exist now, so only the lines from this transfer are checked
    // below.
    const std::size_t log_mark = log.lines().size();

    Socket sock = open_passive();
    EXPECT_EQ(ask("RETR " + name), "125 Data connection already open. Transfer starting.");
    EXPECT_EQ(receive_all(sock), data);
    EXPECT_EQ(read_line(), "226 Transfer complete.");
    ++transfers;

    const auto lines = log.lines();
    const std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(log_mark),
                                         lines.end());
    bool plain = false, logged = false;
    for (const auto& l : fresh) {
      // plain records whether the plain-send message appeared; it is expected exactly when
      // sendfile is turned off.
      plain = plain || l.find("starting transfer using send()") != std::string::npos;
      // The transfer line carries the absolute path, completed=1 and the exact byte count, for
      // example bytes=150000 for the 150000-byte file.
      logged =
          logged || l.find("RETR " + path(name) + " completed=1 bytes=" + std::to_string(c.size) +
                           " seconds=") != std::string::npos;
    }
    EXPECT_EQ(plain, !c.sendfile);
    EXPECT_TRUE(logged) << log.all();
    EXPECT_EQ(session->hooks.back(), "sent " + path(name));
  }
  // Eight transfers give eight sent hooks and eight data-channel closes, and no data channel is
  // left open.
  EXPECT_EQ(session->hooks.size(), static_cast<std::size_t>(transfers));
  EXPECT_EQ(session->dtp_closes, transfers);
  EXPECT_EQ(session->data_channel, nullptr);
  // Only the session is left in the loop.
  EXPECT_EQ(loop_->socket_map.size(), 1u);
}

TEST_F(DtpRetr, RestartOffsets) {
  const std::string data = random_bytes(1000);
  write_file(path("k"), data);
  write_file(path("small"), random_bytes(100));
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  for (bool sendfile : {true, false}) {
    SCOPED_TRACE(sendfile ? "sendfile" : "send");
    FTPHandler::use_sendfile = sendfile;

    // With an offset of 100, the 1000-byte file arrives as its last 900 bytes.
    EXPECT_EQ(ask("REST 100"), "350 Restarting at position 100.");
    Socket a = open_passive();
    EXPECT_EQ(ask("RETR k"), "125 Data connection already open. Transfer starting.");
    EXPECT_EQ(receive_all(a), data.substr(100));
    EXPECT_EQ(read_line(), "226 Transfer complete.");

    // The offset was used up.
    Socket b = open_passive();
    // No REST this time, so the whole file is sent: the earlier offset applied to one transfer
    // only.
    ask("RETR k");
    EXPECT_EQ(receive_all(b), data);
    EXPECT_EQ(read_line(), "226 Transfer complete.");

    // An offset equal to the file size is accepted and gives an empty transfer that still ends
    // with 226.
    EXPECT_EQ(ask("REST 1000"), "350 Restarting at position 1000.");
    Socket c = open_passive();
    ask("RETR k");
    EXPECT_EQ(receive_all(c), "");
    EXPECT_EQ(read_line(), "226 Transfer complete.");

    EXPECT_EQ(ask("REST 200"), "350 Restarting at position 200.");
    // An offset past the end refuses the RETR with 554 before any data connection is needed; the
    // next RETR of small then sends all 100 bytes, so the refused offset was dropped as well.
    EXPECT_EQ(ask("RETR small"), "554 REST position (200) > file size (100)");
    Socket d = open_passive();
    ask("RETR small");
    EXPECT_EQ(receive_all(d).size(), 100u);
    EXPECT_EQ(read_line(), "226 Transfer complete.");
  }
}

TEST_F(DtpRetr, RestRefusalsAndPendingOffset) {
  // In the default ASCII type, REST is refused outright.
  EXPECT_EQ(ask("REST 10"), "501 Resuming transfers not allowed in ASCII mode.");
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  // A negative value, letters, trailing junk, and a 20-digit number too large for a 64-bit offset
  // all get the same 501.
  for (const char* bad : {"REST -1", "REST abc", "REST 1x", "REST 99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ask(bad), "501 Invalid parameter.");
  }
  // REST 0 leaves no offset pending.
  EXPECT_EQ(ask("REST 0"), "350 Restarting at position 0.");
  EXPECT_EQ(session->_restart_position, 0);

  const std::string data = random_bytes(1000);
  write_file(path("k"), data);
  // While an offset is pending, APPE and STOU are refused with 450, but the offset survives them:
  // the RETR below still starts at byte 100.
  EXPECT_EQ(ask("REST 100"), "350 Restarting at position 100.");
  EXPECT_EQ(ask("APPE k"), "450 Can't APPE while REST request is pending.");
  EXPECT_EQ(ask("STOU"), "450 Can't STOU while REST request is pending.");
  Socket s = open_passive();
  ask("RETR k");
  EXPECT_EQ(receive_all(s), data.substr(100));
  EXPECT_EQ(read_line(), "226 Transfer complete.");
}

TEST_F(DtpRetr, TypeArguments) {
  struct Case {
    const char* line;
    const char* reply;
    const char* type;
  };
  // The rows run in order against one session, so the refused rows at the end show that a 504
  // keeps the type set by the earlier TYPE L7; L8 with or without a blank means binary.
  const Case kCases[] = {{"TYPE i", "200 Type set to: Binary.", "i"},
                         {"TYPE l8", "200 Type set to: Binary.", "i"},
                         {"TYPE L 8", "200 Type set to: Binary.", "i"},
                         {"TYPE a", "200 Type set to: ASCII.", "a"},
                         {"TYPE L7", "200 Type set to: ASCII.", "a"},
                         {"TYPE E", "504 Unsupported type \"E\".", "a"},
                         {"TYPE L7x", "504 Unsupported type \"L7x\".", "a"},
                         {"TYPE A N", "504 Unsupported type \"A N\".", "a"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(c.line), c.reply);
    EXPECT_EQ(session->_current_type, c.type);
  }
}

TEST_F(DtpRetr, AsciiDownloadConvertsAcrossPieceBoundaries) {
  // Pieces are FileProducer::buffer_size bytes, so the files below put CR and LF exactly at piece
  // edges.
  const std::size_t piece = FileProducer::buffer_size;
  const std::string kFiles[] = {
      // A piece ending with CR, the next beginning with LF: no CR added between them.
      std::string(piece - 1, 'a') + "\r" + "\nxyz\n",
      // A piece ending with another byte, the next beginning with LF: a CR is added.
      std::string(piece, 'a') + "\nq",
      // A piece that begins with LF and ends with CR after one that did not end with CR.
      std::string(piece, 'a') + "\n" + std::string(piece - 2, 'b') + "\r" + "\nend\r",
      // Existing CR LF pairs and lone CRs are left alone.
      "a\r\nb\rc\n\n",
  };
  int n = 0;
  for (const std::string& content : kFiles) {
    SCOPED_TRACE(n);
    const std::string name = "t" + std::to_string(n++);
    write_file(path(name), content);
    Socket s = open_passive();
    ask("RETR " + name);
    // crlf_reference gives the expected wire form; for example the file a CR LF b CR c LF LF is
    // sent as a CR LF b CR c CR LF CR LF.
    EXPECT_EQ(receive_all(s), crlf_reference(content));
    EXPECT_EQ(read_line(), "226 Transfer complete.");
  }
}

TEST_F(DtpRetr, RetrBeforePasvIsSentWhenTheClientConnects) {
  const std::string data = random_bytes(300000);
  write_file(path("q"), data);
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  // No data connection exists yet, so the reply is 150 and the transfer waits in the queue until
  // the client connects after PASV.
  EXPECT_EQ(ask("RETR q"), "150 File status okay. About to open data connection.");
  Socket s = pasv_connect();
  EXPECT_EQ(receive_all(s), data);
  EXPECT_EQ(read_line(), "226 Transfer complete.");
  // After it has been sent, the queued transfer is gone.
  EXPECT_FALSE(session->_out_dtp_queue.has_value());
}

TEST_F(DtpRetr, ClientLeavingMidDownloadGets426WithTheBytesSent) {
  // 16 MiB is far more than the 4096-byte window and the socket buffers can hold, so the server is
  // still sending when the client leaves.
  const std::string data = random_bytes(16 << 20);
  write_file(path("big"), data);
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  for (bool sendfile : {true, false}) {
    SCOPED_TRACE(sendfile ? "sendfile" : "send");
    FTPHandler::use_sendfile = sendfile;
    LogCapture log;
    Socket s = small_window_connect(parse_227(ask("PASV")));
    ASSERT_TRUE(drive([&] { return session->data_channel != nullptr; }));
    ask("RETR big");
    std::string got;
    // Waits for at least 1000 bytes, so the transfer has really started before the reset.
    ASSERT_TRUE(drive([&] {
      drain(s, got);
      return got.size() >= 1000;
    }));
    // A reset, so the server's next send fails at once.
    ::linger lg{1, 0};
    ::setsockopt(s.fileno(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    s.close();
    const std::string reply = read_line();
    const auto count = number_between(reply, "426 Transfer aborted; ", " bytes transmitted.");
    ASSERT_TRUE(count) << reply;
    const long long sent = *count;
    // The server's count can exceed what the client read, because bytes still in flight or
    // buffered are counted too, but it must stay below the file size.
    EXPECT_GE(sent, static_cast<long long>(got.size()));
    EXPECT_LT(sent, static_cast<long long>(data.size()));
    // The aborted transfer calls the incomplete hook and logs completed=0 with the same byte count
    // as the 426 reply.
    EXPECT_EQ(session->hooks.back(), "incomplete sent " + path("big"));
    EXPECT_TRUE(log.contains("RETR " + path("big") + " completed=0 bytes=" + std::to_string(sent)))
        << log.all();
    // The session goes on.
    EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");
  }
}

TEST_F(DtpRetr, QuitDuringDownloadAnswersAtOnceAndClosesAfterTheTransfer) {
  const std::string data = random_bytes(4 << 20);
  write_file(path("big"), data);
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  Socket s = small_window_connect(parse_227(ask("PASV")));
  ASSERT_TRUE(drive([&] { return session->data_channel != nullptr; }));
  ask("RETR big");
  std::string got;
  ASSERT_TRUE(drive([&] {
    drain(s, got);
    return !got.empty();
  }));
  // QUIT is answered with 221 at once while the download is still running.
  EXPECT_EQ(ask("QUIT"), "221 Goodbye.");
  bool eof = false;
  ASSERT_TRUE(drive(
      [&] {
        if (!eof) eof = drain(s, got);
        return eof;
      },
      30));
  // All 4 MiB still arrive after QUIT; then 226 follows, and only after that does the control
  // connection close.
  EXPECT_EQ(got, data);
  EXPECT_EQ(read_line(), "226 Transfer complete.");
  EXPECT_TRUE(wait_eof());
  // Exactly one hook is recorded, and it is the complete one.
  EXPECT_EQ(session->hooks, std::vector<std::string>{"sent " + path("big")});
}

TEST_F(DtpRetr, UnopenableFileIs550AndLeavesNothingOpen) {
  std::filesystem::create_directory(path("dir"));
  // The descriptor count is taken first, so a file left open by a failed RETR would show up as a
  // difference.
  const int before = open_descriptors();
  EXPECT_EQ(ask("RETR nothing-here"), "550 No such file or directory.");
  // A directory gets its own 550 text, not the one for a missing file.
  EXPECT_EQ(ask("RETR dir"), "550 Is a directory.");
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(session->_out_dtp_queue.has_value());
}

// A file with a descriptor the zero-copy call cannot read from (a directory), whose bytes come
// from memory: the first call fails and the transfer goes on with plain sends.
class DirectoryBackedFile final : public File {
 public:
  // fileno() hands out the directory's descriptor, so a zero-copy send from it fails, while reads
  // are served from data_.
  DirectoryBackedFile(const std::string& dir, std::string data)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        name_(dir),
        data_(std::move(data)) {}
  ~DirectoryBackedFile() override { close(); }
  int fileno() const override { return fd_; }
  const std::string& name() const override { return name_; }
  const std::string& mode() const override { return mode_; }
  bool closed() const override { return fd_ < 0; }
  // Returns up to n bytes starting at pos_ and advances by what was returned; at the end it
  // returns an empty string.
  std::string read(std::size_t n) override {
    std::string out = data_.substr(pos_, n);
    pos_ += out.size();
    return out;
  }
  std::size_t read(char* buf, std::size_t n) override {
    const std::string s = read(n);
    s.copy(buf, s.size());
    return s.size();
  }
  // Writing always throws EBADF, because the object only serves reads.
  void write(std::string_view) override { throw std::system_error(EBADF, std::generic_category()); }
  // Ignores whence and sets the position as an absolute offset.
  std::int64_t seek(std::int64_t offset, int) override {
    return static_cast<std::int64_t>(pos_ = static_cast<std::size_t>(offset));
  }
  std::int64_t tell() override { return static_cast<std::int64_t>(pos_); }
  // Closes at most once: fd_ becomes -1 after the first call, and closed() then reports true.
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string name_;
  std::string mode_ = "rb";
  std::string data_;
  std::size_t pos_ = 0;
};

TEST_F(DtpRetr, SendfileFailingAtOnceFallsBackToPlainSends) {
  LogCapture log(LogLevel::WARNING);
  const std::string data = random_bytes(200000);
  auto file = std::make_shared<DirectoryBackedFile>(home_.path(), data);
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  Socket s = open_passive();
  // Hands the producer and file to the session directly instead of through a RETR command, because
  // this file exists only as an object.
  session->push_dtp_data(std::make_shared<FileProducer>(file, "i"), true, file, "RETR");
  EXPECT_EQ(read_line(), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(receive_all(s), data);
  EXPECT_EQ(read_line(), "226 Transfer complete.");
  EXPECT_TRUE(log.contains("sendfile() failed; falling back on using plain send")) << log.all();
  // The session closed the file once the transfer ended.
  EXPECT_TRUE(file->closed());
}

class VectorLines final : public LineIterator {
 public:
  // fail_at_ is the index at which next() throws; the default SIZE_MAX is beyond any list used
  // here.
  explicit VectorLines(std::vector<std::string> lines, std::size_t fail_at = SIZE_MAX)
      : lines_(std::move(lines)), fail_at_(fail_at) {}
  std::optional<std::string> next() override {
    // The throw comes before the end check, so a fail_at_ equal to the list size throws instead of
    // ending the list.
    if (i_ == fail_at_) throw std::runtime_error("listing broke");
    if (i_ >= lines_.size()) return std::nullopt;
    return lines_[i_++];
  }

 private:
  std::vector<std::string> lines_;
  std::size_t fail_at_;
  std::size_t i_ = 0;
};

std::vector<std::string> numbered_lines(int n) {
  std::vector<std::string> out;
  // Each line carries its own CRLF, so joining the lines gives the exact wire text.
  for (int i = 0; i < n; ++i) out.push_back("line " + std::to_string(i) + "\r\n");
  return out;
}

TEST_F(DtpRetr, ListingsAndBytesGoThroughPushDtpData) {
  LogCapture log;
  std::string all;
  for (const auto& l : numbered_lines(45)) all += l;

  // Queued before the connection: 150, then sent once it comes up.
  session->push_dtp_data(std::shared_ptr<producer>(std::make_shared<BufferedIteratorProducer>(
                             std::make_unique<VectorLines>(numbered_lines(45)))),
                         true, nullptr, "LIST");
  EXPECT_EQ(read_line(), "150 File status okay. About to open data connection.");
  Socket a = pasv_connect();
  EXPECT_EQ(receive_all(a), all);
  EXPECT_EQ(read_line(), "226 Transfer complete.");

  Socket b = open_passive();
  session->push_dtp_data(std::string("x\r\ny\r\n"), false, nullptr, "NLST");
  EXPECT_EQ(read_line(), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(receive_all(b), "x\r\ny\r\n");
  EXPECT_EQ(read_line(), "226 Transfer complete.");

  // A listing that fails half-way.
  Socket c = open_passive();
  session->push_dtp_data(std::shared_ptr<producer>(std::make_shared<BufferedIteratorProducer>(
                             std::make_unique<VectorLines>(numbered_lines(45), 30))),
                         true, nullptr, "MLSD");
  EXPECT_EQ(read_line(), "125 Data connection already open. Transfer starting.");
  // The partial data is drained but not checked.
  receive_all(c);
  EXPECT_EQ(read_line(), "426 Internal error; transfer aborted.");
  EXPECT_TRUE(log.contains("unhandled exception in instance <DTPHandler(")) << log.all();
  // Listings write no transfer line and call no file hook.
  EXPECT_FALSE(log.contains("completed="));
  // The failed listing called no file hook either.
  EXPECT_TRUE(session->hooks.empty());
}

TEST(FileProducer, ReadsPiecesOfTheBufferSize) {
  TempHome home;
  const std::string p = home.path() + "/f";
  write_file(p, random_bytes(150000));
  FileProducer prod(open_read(p), "i");
  // 150000 bytes come out as 65536, 65536 and 18928, because 2 × 65536 + 18928 = 150000.
  EXPECT_EQ(prod.more().size(), 65536u);
  EXPECT_EQ(prod.more().size(), 65536u);
  EXPECT_EQ(prod.more().size(), 18928u);
  // After the end, more() keeps returning an empty string.
  EXPECT_EQ(prod.more(), "");
  EXPECT_EQ(prod.more(), "");
}

TEST(FileProducer, AsciiConversionIsTheSameForEveryPieceSize) {
  // The guard puts buffer_size back after the loop sets it to each size from 1 to 5.
  TransferSettingsGuard guard;
  TempHome home;
  const std::string p = home.path() + "/f";
  const std::string kInputs[] = {"a\nb", "a\r\nb", "\n\n",    "\r\n\r\n", "a\rb",
                                 "\r",   "\n",     "x\r\r\n", "\r\n\n\r", "\n\r\n\n\r\r\n"};
  for (const std::string& input : kInputs) {
    for (std::size_t size = 1; size <= 5; ++size) {
      SCOPED_TRACE(testing::PrintToString(input) + " size " + std::to_string(size));
      write_file(p, input);
      FileProducer::buffer_size = size;
      FileProducer prod(open_read(p), "a");
      std::string out;
      // The cap of 100 pieces ends the loop even if more() never returns empty.
      for (int i = 0; i < 100; ++i) {
        const std::string piece = prod.more();
        if (piece.empty()) break;
        out += piece;
      }
      EXPECT_EQ(out, crlf_reference(input));
    }
  }
}

TEST(BufferedIteratorProducer, BatchesOfTwentyLines) {
  const auto lines = numbered_lines(45);
  BufferedIteratorProducer prod(std::make_unique<VectorLines>(lines));
  std::string first, second, third;
  for (int i = 0; i < 20; ++i) first += lines[static_cast<std::size_t>(i)];
  for (int i = 20; i < 40; ++i) second += lines[static_cast<std::size_t>(i)];
  for (int i = 40; i < 45; ++i) third += lines[static_cast<std::size_t>(i)];
  // 45 lines come out as batches of 20, 20 and 5, and then as an empty string.
  EXPECT_EQ(prod.more(), first);
  EXPECT_EQ(prod.more(), second);
  EXPECT_EQ(prod.more(), third);
  EXPECT_EQ(prod.more(), "");

  BufferedIteratorProducer empty(std::make_unique<VectorLines>(std::vector<std::string>{}));
  // An empty iterator gives an empty first batch.
  EXPECT_EQ(empty.more(), "");

  BufferedIteratorProducer failing(std::make_unique<VectorLines>(lines, 25));
  EXPECT_EQ(failing.more(), first);
  EXPECT_THROW(failing.more(), std::runtime_error);
}

}  // namespace
}  // namespace quaywire::test
