// A recording chat channel over one end of a socketpair, driven by hand (no loop).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "quaywire/channels/async_chat.hpp"

namespace quaywire::testing {

// Records every hand-over as "data:<bytes>" and every terminator as "found".
class Recorder : public async_chat {
 public:
  static std::shared_ptr<Recorder> create(Socket sock, channel_map* map) {
    std::shared_ptr<Recorder> self(new Recorder(map));
    if (sock) self->attach_socket(std::move(sock));
    return self;
  }

  void collect_incoming_data(std::string_view data) override {
    events.push_back("data:" + std::string(data));
  }
  void found_terminator() override {
    events.push_back("found");
    if (on_found) on_found(*this);
  }
  void handle_close() override {
    ++closes;
    async_chat::handle_close();
  }

  std::vector<std::string> events;
  std::function<void(Recorder&)> on_found;
  int closes = 0;

 protected:
  using async_chat::async_chat;
};

// A channel on one end of a socketpair; the test plays the peer on the other end.
class ChatPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    chat = Recorder::create(Socket(fds[0]), &map);
    peer = Socket(fds[1]);
  }
  void TearDown() override {
    chat->close();
    EXPECT_TRUE(map.empty());
  }

  // Writes `data` as the peer and runs the channel's read hook once.
  void feed(std::string_view data) {
    ASSERT_EQ(::write(peer.fileno(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    chat->handle_read();
  }

  // Everything the channel sent so far (non-blocking read of the peer end).
  std::string received() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(peer.fileno(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  channel_map map;
  std::shared_ptr<Recorder> chat;
  Socket peer;
};

}  // namespace quaywire::testing
