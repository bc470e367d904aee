// A logged-in session driven in-process (session_fixture.hpp) plus raw, non-blocking data
// connections made by the test: passive connects, an active listener, and helpers to move bytes
// while the loop runs.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "quaywire/handlers/active_dtp.hpp"
#include "quaywire/handlers/dtp_handler.hpp"
#include "quaywire/handlers/passive_dtp.hpp"
#include "quaywire/handlers/producers.hpp"
#include "tests/unit/handlers/session_fixture.hpp"
#include "tests/unit/support/descriptors.hpp"

namespace quaywire::test {

// Restores the class-wide settings of the transfer classes.
class TransferSettingsGuard {
 public:
  ~TransferSettingsGuard() {
    FTPHandler::permit_foreign_addresses = permit_foreign_;
    FTPHandler::permit_privileged_ports = permit_privileged_;
    FTPHandler::masquerade_address = masquerade_;
    FTPHandler::masquerade_address_map = masquerade_map_;
    FTPHandler::passive_ports = passive_ports_;
    FTPHandler::use_sendfile = use_sendfile_;
    FTPHandler::active_dtp = active_dtp_;
    FTPHandler::passive_dtp = passive_dtp_;
    FTPHandler::dtp_handler = dtp_handler_;
    DTPHandler::timeout = dtp_timeout_;
    PassiveDTP::timeout = passive_timeout_;
    PassiveDTP::backlog = passive_backlog_;
    ActiveDTP::timeout = active_timeout_;
    FileProducer::buffer_size = buffer_size_;
    BufferedIteratorProducer::loops = loops_;
  }

 private:
  bool permit_foreign_ = FTPHandler::permit_foreign_addresses;
  bool permit_privileged_ = FTPHandler::permit_privileged_ports;
  std::optional<std::string> masquerade_ = FTPHandler::masquerade_address;
  std::map<std::string, std::string> masquerade_map_ = FTPHandler::masquerade_address_map;
  std::optional<std::vector<int>> passive_ports_ = FTPHandler::passive_ports;
  bool use_sendfile_ = FTPHandler::use_sendfile;
  ActiveDTPFactory active_dtp_ = FTPHandler::active_dtp;
  PassiveDTPFactory passive_dtp_ = FTPHandler::passive_dtp;
  DTPHandlerFactory dtp_handler_ = FTPHandler::dtp_handler;
  double dtp_timeout_ = DTPHandler::timeout;
  double passive_timeout_ = PassiveDTP::timeout;
  std::optional<int> passive_backlog_ = PassiveDTP::backlog;
  double active_timeout_ = ActiveDTP::timeout;
  std::size_t buffer_size_ = FileProducer::buffer_size;
  std::size_t loops_ = BufferedIteratorProducer::loops;
};

// A session that records its file hooks and counts the data channel's close notices.
class TransferSession : public FTPHandler {
 public:
  static std::shared_ptr<TransferSession> create(Socket sock, std::shared_ptr<FTPServer> server,
                                                 detail::IOLoopBase* ioloop = nullptr) {
    return setup(std::shared_ptr<TransferSession>(new TransferSession(std::move(server), ioloop)),
                 std::move(sock));
  }

  std::vector<std::string> hooks;
  int dtp_closes = 0;

  void on_file_sent(const std::string& f) override { hooks.push_back("sent " + f); }
  void on_file_received(const std::string& f) override { hooks.push_back("received " + f); }
  void on_incomplete_file_sent(const std::string& f) override {
    hooks.push_back("incomplete sent " + f);
  }
  void on_incomplete_file_received(const std::string& f) override {
    hooks.push_back("incomplete received " + f);
  }
  void _on_dtp_close() override {
    ++dtp_closes;
    FTPHandler::_on_dtp_close();
  }

 protected:
  using FTPHandler::FTPHandler;
};

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the host sends for a file in ASCII type: every LF not already after a CR gets one.
inline std::string crlf_reference(const std::string& file) {
  std::string out;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\n' && (i == 0 || file[i - 1] != '\r')) out += '\r';
    out += file[i];
  }
  return out;
}

// Reads what `sock` holds now into `out`; true once the peer has closed (or reset) it.
inline bool drain(const Socket& sock, std::string& out) {
  char buf[65536];
  for (;;) {
    const IoResult r = sock.recv(buf, sizeof buf);
    if (r.error == EAGAIN || r.error == EWOULDBLOCK) return false;
    if (r.error != 0 || r.bytes == 0) return true;
    out.append(buf, r.bytes);
  }
}

// A non-blocking connect to `to`, from `from_host` when given.
inline Socket connect_data(const Address& to, const std::string& from_host = "") {
  Socket s = Socket::create(AF_INET);
  if (!from_host.empty()) s.bind(Address{from_host, 0});
  s.set_blocking(false);
  const int err = s.connect(to);
  if (err != 0 && err != EINPROGRESS) throw std::runtime_error("connect: " + std::to_string(err));
  return s;
}

// The decimal number between `prefix` and `suffix` that make up all of `text`, if any.
inline std::optional<long long> number_between(std::string_view text, std::string_view prefix,
                                               std::string_view suffix) {
  if (!text.starts_with(prefix) || !text.ends_with(suffix) ||
      text.size() <= prefix.size() + suffix.size())
    return std::nullopt;
  const std::string_view digits =
      text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoll(std::string(digits));
}

// The address a 227 reply names; port 0 when the reply is not a 227.
inline Address parse_227(const std::string& reply) {
  constexpr std::string_view kHead = "227 Entering passive mode (";
  if (!reply.starts_with(kHead) || !reply.ends_with(").")) return {};
  std::vector<long long> n;
  std::string_view rest = std::string_view(reply).substr(kHead.size());
  rest.remove_suffix(2);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const auto v = number_between(rest.substr(0, comma), "", "");
    if (!v) return {};
    n.push_back(*v);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (n.size() != 6) return {};
  return Address{std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) +
                     "." + std::to_string(n[3]),
                 static_cast<int>(n[4] * 256 + n[5])};
}

// The name a STOU reply gives when it is `prefix` and 8 characters of the mkstemp alphabet.
inline std::optional<std::string> stou_name(std::string_view reply, std::string_view prefix) {
  if (!reply.starts_with(prefix) || reply.size() != prefix.size() + 8) return std::nullopt;
  const std::string_view tail = reply.substr(prefix.size());
  if (tail.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string_view::npos)
    return std::nullopt;
  return std::string(reply.substr(reply.find("FILE: ") + 6));
}

class DtpFixture : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    session = open_session<TransferSession>();
    greet();
    login();
  }

  std::string path(const std::string& name) const { return home_.path() + "/" + name; }

  // PASV, then a connect from `from_host` (the client's own address by default).
  Socket pasv_connect(const std::string& from_host = "") {
    const std::string reply = ask("PASV");
    const Address addr = parse_227(reply);
    EXPECT_NE(addr.port, 0) << reply;
    return connect_data(addr, from_host);
  }

  // PASV and a connect, then runs the loop until the session holds the data channel.
  Socket open_passive() {
    Socket data = pasv_connect();
    EXPECT_TRUE(drive([&] { return session->data_channel != nullptr; }));
    return data;
  }

  std::shared_ptr<DTPHandler> channel() const {
    return std::dynamic_pointer_cast<DTPHandler>(session->data_channel);
  }

  // Runs the loop until the data connection ends; returns what arrived on it.
  std::string receive_all(const Socket& data, double seconds = 30) {
    std::string out;
    bool eof = false;
    EXPECT_TRUE(drive(
        [&] {
          if (!eof) eof = drain(data, out);
          return eof;
        },
        seconds));
    return out;
  }

  // Sends `bytes` on the data connection while running the loop.
  void send_data(const Socket& data, std::string_view bytes, double seconds = 30) {
    std::size_t off = 0;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (off < bytes.size() && Clock::now() < deadline) {
      const IoResult r = data.send(bytes.substr(off));
      off += r.bytes;
      if (r.error != 0 && r.error != EAGAIN) break;
      pass(0.001);
    }
    EXPECT_EQ(off, bytes.size());
  }

  std::shared_ptr<TransferSession> session;
  TransferSettingsGuard transfer_settings_;
};

}  // namespace quaywire::test
