// An upload whose file cannot be written to the end. The server runs in a forked child whose
// file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) makes writes past 100000 bytes fail with
// EFBIG, the same path a full disk takes; the test talks to it as a plain client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "quaywire/handlers/handler_factory.hpp"
#include "quaywire/servers/ftp_server.hpp"
#include "tests/unit/handlers/dtp_fixture.hpp"

namespace quaywire::test {
namespace {

constexpr rlim_t kLimit = 100000;

// Serves `home` on 127.0.0.1 in a child process; kills it when done.
class LimitedServer {
 public:
  explicit LimitedServer(const std::string& home) {
    auto auth = std::make_shared<DummyAuthorizer>();
    auth->add_user("bob", "secret", home, "elradfmwMT");
    FTPHandler::authorizer = auth;
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{kLimit, kLimit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      int port = 0;
      try {
        auto server = FTPServer::create(Address{"127.0.0.1", 0}, handler_class<FTPHandler>(),
                                        Epoll::factory());
        port = server->address().port;
        [[maybe_unused]] ssize_t n = ::write(fds[1], &port, sizeof port);
        server->serve_forever();
      } catch (...) {
      }
      ::_exit(port == 0 ? 1 : 0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~LimitedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A blocking client with a receive time-out.
Socket dial(const Address& to) {
  Socket s = Socket::create(AF_INET);
  const timeval tv{10, 0};
  ::setsockopt(s.fileno(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (s.connect(to) != 0) throw std::runtime_error("connect");
  return s;
}

std::string reply(const Socket& s, std::string& buffer) {
  char buf[4096];
  while (buffer.find("\r\n") == std::string::npos) {
    const IoResult r = s.recv(buf, sizeof buf);
    if (r.error != 0 || r.bytes == 0) return "<closed>";
    buffer.append(buf, r.bytes);
  }
  const std::size_t end = buffer.find("\r\n");
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 2);
  return line;
}

TEST(TransferDiskFull, WriteFailureIs426WithTheSystemMessageAndThePartialFileStays) {
  SettingsGuard settings;
  TempHome home;
  LimitedServer server(home.path());
  ASSERT_NE(server.port(), 0);

  Socket ctl = dial(Address{"127.0.0.1", server.port()});
  std::string buf;
  auto ask = [&](const std::string& line) {
    ctl.send(line + "\r\n");
    return reply(ctl, buf);
  };
  ASSERT_TRUE(reply(ctl, buf).starts_with("220 "));
  ASSERT_EQ(ask("USER bob"), "331 Username ok, send password.");
  ASSERT_EQ(ask("PASS secret"), "230 Login successful.");
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  const Address addr = parse_227(ask("PASV"));
  ASSERT_NE(addr.port, 0);
  Socket data = dial(addr);
  const std::string first = ask("STOR big");
  EXPECT_TRUE(first.starts_with("125 ") || first.starts_with("150 ")) << first;
  const std::string payload = random_bytes(3 * kLimit);
  std::size_t off = 0;
  while (off < payload.size()) {
    const IoResult r = data.send(std::string_view(payload).substr(off));
    if (r.error != 0) break;  // the server closed its side after the failure
    off += r.bytes;
  }
  data.close();
  EXPECT_EQ(reply(ctl, buf), "426 File too large; transfer aborted.");
  EXPECT_EQ(std::filesystem::file_size(home.path() + "/big"), kLimit);
  EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");
}

}  // namespace
}  // namespace quaywire::test
