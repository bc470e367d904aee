// A small line server on the library's loop, until the FTP server takes over this program:
// every CR LF line is answered, "QUIT" ends the session. Ends on SIGINT or SIGTERM.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

#include "quaywire/ioloop/acceptor.hpp"
#include "quaywire/ioloop/async_chat.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/log/log.hpp"
#include "quaywire/version.hpp"

namespace {

using namespace quaywire;

class LineSession : public AsyncChat {
 public:
  static std::shared_ptr<LineSession> create(Socket sock, Address peer, detail::IOLoopBase* loop) {
    std::shared_ptr<LineSession> self(new LineSession(std::move(peer), loop));
    self->attach_socket(std::move(sock));
    self->set_terminator("\r\n");
    self->push("220 quaywire " + std::string(version()) + " line server ready.\r\n");
    return self;
  }

  void collect_incoming_data(std::string_view data) override {
    // Hard limit on a line: a client that never sends CR LF cannot grow the buffer forever.
    if (line_.size() + data.size() > kMaxLine) {
      overflow_ = true;
      return;
    }
    line_ += data;
  }

  void found_terminator() override {
    const std::string line = std::exchange(line_, std::string());
    if (std::exchange(overflow_, false)) {
      push("500 Line too long.\r\n");
      return;
    }
    logger().info("%s:%d: %s", peer_.host, peer_.port, line);
    if (line == "QUIT") {
      push("221 Goodbye.\r\n");
      close_when_done();
    } else {
      push("200 " + line + "\r\n");
    }
  }

  void handle_error() override {
    logger().exception("unhandled error on " + peer_.str());
    close();
  }

  void close() override {
    if (!_closed) logger().info("%s:%d: disconnected", peer_.host, peer_.port);
    AsyncChat::close();
  }

 protected:
  LineSession(Address peer, detail::IOLoopBase* loop) : AsyncChat(loop), peer_(std::move(peer)) {}

 private:
  static constexpr std::size_t kMaxLine = 8192;
  Address peer_;
  std::string line_;
  bool overflow_ = false;
};

class LineServer : public Acceptor {
 public:
  static std::shared_ptr<LineServer> create(detail::IOLoopBase* loop) {
    return std::shared_ptr<LineServer>(new LineServer(loop));
  }

  void handle_accepted(Socket sock, Address addr) override {
    logger().info("%s:%d: connected", addr.host, addr.port);
    try {
      LineSession::create(std::move(sock), std::move(addr), ioloop);
    } catch (const std::system_error& e) {
      // The client may be gone already; that ends only its own session.
      logger().warning("%s", e.what());
    }
  }

  void handle_error() override {
    logger().exception("listener failed");
    close();
  }

 protected:
  using Acceptor::Acceptor;
};

void usage(const char* argv0) {
  std::cerr << "usage: " << argv0 << " [-i ADDRESS] [-p PORT]\n"
            << "  -i ADDRESS  address to listen on (default 127.0.0.1)\n"
            << "  -p PORT     port to listen on (default 2121)\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 2121;
  int opt;
  while ((opt = ::getopt(argc, argv, "i:p:h")) != -1) {
    switch (opt) {
      case 'i':
        host = optarg;
        break;
      case 'p': {
        char* end = nullptr;
        const long value = std::strtol(optarg, &end, 10);
        if (!end || *end != '\0' || value < 0 || value > 65535) {
          std::cerr << "invalid port: " << optarg << "\n";
          return 2;
        }
        port = static_cast<int>(value);
        break;
      }
      case 'h':
        usage(argv[0]);
        return 0;
      default:
        usage(argv[0]);
        return 2;
    }
  }

  config_logging();
  install_signal_handlers();
  auto loop = IOLoop::instance();
  auto server = LineServer::create(loop.get());
  try {
    server->bind_af_unspecified({host, port});
    server->listen(100);
  } catch (const std::system_error& e) {
    logger().error("cannot listen on %s:%d: %s", host, port, e.what());
    return 1;
  }
  const Address bound = server->socket.getsockname();
  logger().info(">>> starting line server on %s:%d, pid=%d <<<", bound.host, bound.port,
                static_cast<int>(::getpid()));
  try {
    loop->loop();
  } catch (const ExitRequest&) {
    logger().info("received interrupt signal");
  }
  logger().info(">>> shutting down line server (%d socket(s)) <<<",
                static_cast<int>(loop->socket_map.size()));
  loop->close();
  return 0;
}
