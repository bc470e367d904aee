// Data-connection set-up: PORT and EPRT checks, active connections and their outcomes, the PASV
// reply, masquerading, passive port ranges, foreign clients, time-outs, EPSV ALL, ABOR in every
// state, and bad input that must leave no descriptor behind.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/unit/handlers/dtp_fixture.hpp"

namespace quaywire::test {
namespace {

using DtpSetup = DtpFixture;

// The PORT argument for 127.0.0.1 and `port`.
std::string port_arg(int port) {
  // Splits the port into the two PORT bytes, high then low: 51210 gives 51210 / 256 = 200 and
  // 51210 % 256 = 10, so "127,0,0,1,200,10".
  return "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

// A listener on 127.0.0.1 for active connections; accepts without blocking.
struct ActiveListener {
  // Binding to port 0 lets the kernel choose a free port, which is read back into `port`. The
  // socket is non-blocking so accept() returns an empty Socket while no connect is pending, and
  // drive() can keep polling it.
  ActiveListener() {
    sock = Socket::create(AF_INET);
    sock.bind(Address{"127.0.0.1", 0});
    sock.listen(8);
    sock.set_blocking(false);
    port = sock.getsockname().port;
  }
  // Records the peer's host only when a connection was taken, so tests can check which address the
  // server connected from.
  Socket accept() const {
    Address peer;
    int err = 0;
    Socket s = sock.accept(&peer, &err);
    if (s) peer_host = peer.host;
    return s;
  }
  std::string port_arg() const { return quaywire::test::port_arg(port); }
  Socket sock;
  int port = 0;
  // Mutable because accept() is const but still records the last peer.
  mutable std::string peer_host;
};

// A listener whose accept queue is full: further connects to it stay unanswered.
struct FullListener {
  // With a backlog of 0 the four filler connects occupy the accept queue. Later connects to `port`
  // get no answer, so a server-side connect neither succeeds nor fails until its own time-out.
  FullListener() {
    sock.bind(Address{"127.0.0.1", 0});
    sock.listen(0);
    const Address addr = sock.getsockname();
    for (int i = 0; i < 4; ++i) fillers.push_back(connect_data(addr));
    port = addr.port;
  }
  // Created by the member initializer before the constructor body binds it.
  Socket sock = Socket::create(AF_INET);
  // Kept open for the listener's lifetime; closing them would free the queue again.
  std::vector<Socket> fillers;
  int port = 0;
};

// PORT is checked for format, then privileged port, then foreign host, before any connect.
// Negative or leading-zero bytes still parse: "-1,300" gives -256 + 300 = 44. A byte of 256, a
// wrong field count, empty or huge fields are format errors. EPRT needs its closing delimiter but
// may use another delimiter character and may carry trailing text. Protocol 2 is "not supported"
// and other numbers are "unknown" on an IPv4 session. Two spaces before an EPSV argument make it
// unknown.
TEST_F(DtpSetup, PortAndEprtArgumentChecks) {
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case kCases[] = {
      {"PORT 127,0,0,1,0,21", "501 PORT against the privileged port \"21\" refused."},
      {"PORT 10,0,0,5,200,10", "501 Rejected data connection to foreign address 10.0.0.5:51210."},
      {"PORT 127,0,0,1,-1,300", "501 PORT against the privileged port \"44\" refused."},
      {"PORT 127,0,0,01,0,80", "501 PORT against the privileged port \"80\" refused."},
      {"PORT 127,0,0,1,256,0", "501 Invalid PORT format."},
      {"PORT 127,0,0,1,4", "501 Invalid PORT format."},
      {"PORT 127,0,0,1,4,1,5", "501 Invalid PORT format."},
      {"PORT 127,0,0,256,4,1", "501 Invalid PORT format."},
      {"PORT 127,0,0,-1,4,1", "501 Invalid PORT format."},
      {"PORT a,b,c,d,e,f", "501 Invalid PORT format."},
      {"PORT 127,0,0,1,,1", "501 Invalid PORT format."},
      {"PORT 127,0,0,1,99999999999999999999,0", "501 Invalid PORT format."},
      {"PORT 127,0,0,1,99999999999999999,-9999999999999999", "501 Invalid PORT format."},
      {"PORT 127,0,0,1,-9223372036854775807,0", "501 Invalid PORT format."},
      {"PORT ,,,,,", "501 Invalid PORT format."},
      {"EPRT |1|127.0.0.1|5282", "501 Invalid EPRT format."},
      {"EPRT |1|127.0.0.1|70000|", "501 Invalid EPRT format."},
      {"EPRT |1|127.0.0.1|-1|", "501 Invalid EPRT format."},
      {"EPRT |1|127.0.0.1|x|", "501 Invalid EPRT format."},
      {"EPRT |1|1.2.3|5282|", "501 Invalid EPRT format."},
      {"EPRT |1|1.2.3.256|5282|", "501 Invalid EPRT format."},
      {"EPRT |1|127.0.0.1|80|", "501 PORT against the privileged port \"80\" refused."},
      {"EPRT !1!127.0.0.1!80!", "501 PORT against the privileged port \"80\" refused."},
      {"EPRT |1|10.1.1.1|5282|x", "501 Rejected data connection to foreign address 10.1.1.1:5282."},
      {"EPRT |2|::1|5282|", "522 Network protocol not supported (use 1)."},
      {"EPRT |3|127.0.0.1|5282|", "501 Unknown network protocol (use 1)."},
      {"EPRT x", "501 Invalid EPRT format."},
      {"EPSV 2", "522 Network protocol not supported (use 1)."},
      {"EPSV 3", "501 Unknown network protocol (use 1)."},
      {"EPSV  1", "501 Unknown network protocol (use 1)."},
  };
  // SCOPED_TRACE labels any failure with the command line that caused it.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(c.line), c.reply);
  }
  // None of the refused commands may leave a connector or listener behind.
  EXPECT_EQ(session->_dtp_connector, nullptr);
  EXPECT_EQ(session->_dtp_acceptor, nullptr);
}

TEST_F(DtpSetup, PermittedPrivilegedPortIsTried) {
  // With the privileged check turned off, the server really attempts the connect, and the refusal
  // from the closed port 1 becomes 425.
  FTPHandler::permit_privileged_ports = true;
  // Nothing listens on port 1 of the loopback address.
  EXPECT_EQ(ask("PORT 127,0,0,1,0,1"), "425 Can't connect to specified address.");
}

// A transfer can be queued before the data connection exists and start once it does. A second
// active connection, made with EPRT, also carries a later RETR.
TEST_F(DtpSetup, ActiveConnectionCarriesQueuedAndLaterTransfers) {
  LogCapture log;
  const std::string data = random_bytes(200000);
  write_file(path("f"), data);
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  ActiveListener client;
  // A RETR queued before the connection starts as soon as it is made.
  EXPECT_EQ(ask("RETR f"), "150 File status okay. About to open data connection.");
  // The PORT reply comes once the connect has succeeded; the client side is still taken with
  // accept() below.
  EXPECT_EQ(ask("PORT " + client.port_arg()), "200 Active data connection established.");
  Socket a;
  // Polls the event loop until the non-blocking listener yields the server's connection.
  ASSERT_TRUE(drive([&] {
    if (!a) a = client.accept();
    return bool(a);
  }));
  EXPECT_EQ(client.peer_host, "127.0.0.1");
  a.set_blocking(false);
  EXPECT_EQ(receive_all(a), data);
  EXPECT_EQ(read_line(), "226 Transfer complete.");
  // The finished transfer leaves nothing for ABOR to abort.
  EXPECT_EQ(ask("ABOR"), "225 No transfer to abort.");

  EXPECT_EQ(ask("EPRT |1|127.0.0.1|" + std::to_string(client.port) + "|"),
            "200 Active data connection established.");
  Socket b;
  ASSERT_TRUE(drive([&] {
    if (!b) b = client.accept();
    return bool(b);
  }));
  b.set_blocking(false);
  // The connection made by EPRT is already open, so RETR answers 125 rather than 150.
  EXPECT_EQ(ask("RETR f"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(receive_all(b), data);
  EXPECT_EQ(read_line(), "226 Transfer complete.");
  // Once connected, the session no longer holds the connector.
  EXPECT_EQ(session->_dtp_connector, nullptr);
}

// The test swaps in an active_dtp factory that still builds the real ActiveDTP but keeps a pointer
// to it. That lets the test close it after it has handed its socket to the data channel.
TEST_F(DtpSetup, ConnectorNeverTouchesTheHandedOverSocket) {
  std::shared_ptr<Connector> made;
  FTPHandler::active_dtp = [&made](
                               const std::string& ip, int port,
                               const std::shared_ptr<FTPHandler>& s) -> std::shared_ptr<Connector> {
    return made = ActiveDTP::create(ip, port, s);
  };
  const std::string data = random_bytes(100000);
  write_file(path("f"), data);
  ActiveListener client;
  EXPECT_EQ(ask("PORT " + client.port_arg()), "200 Active data connection established.");
  Socket a;
  ASSERT_TRUE(drive([&] {
    if (!a) a = client.accept();
    return bool(a);
  }));
  a.set_blocking(false);
  ASSERT_NE(session->data_channel, nullptr);
  // Whatever happens to the old connector now cannot reach the data channel's descriptor.
  made->close();
  // Both the plain close and the close callback are run, so neither path may close or reuse the
  // descriptor now owned by the data channel.
  made->handle_close();
  made.reset();
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  EXPECT_EQ(ask("RETR f"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(receive_all(a), data);
  EXPECT_EQ(read_line(), "226 Transfer complete.");
}

// A refused connect answers 425 and a connect that never completes answers 421. In both cases NOOP
// shows that the control connection still works.
TEST_F(DtpSetup, ActiveFailuresAnswer425And421) {
  ActiveListener closed;
  // The port is taken before closing, so it names a port where nothing listens any more.
  const std::string refused_port = closed.port_arg();
  closed.sock.close();
  EXPECT_EQ(ask("PORT " + refused_port), "425 Can't connect to specified address.");
  EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");

  // A listener whose queue is full leaves further connects unanswered.
  ActiveDTP::timeout = 0.2;
  FullListener full;
  EXPECT_EQ(ask("PORT " + port_arg(full.port)), "421 Active data channel timed out.");
  EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");
}

// The 227 reply carries the acceptor's real port. The host in the reply comes from the masquerade
// settings, and the per-address map wins over the single masquerade address.
TEST_F(DtpSetup, PasvReplyNamesTheListeningPortAndMasqueradeAddress) {
  const std::string reply = ask("PASV");
  const Address addr = parse_227(reply);
  ASSERT_EQ(addr.host, "127.0.0.1") << reply;
  // The reply must name the port the listener actually holds.
  ASSERT_EQ(addr.port, session->_dtp_acceptor->socket.getsockname().port);
  // Without a configured range the port is one of the system's own range.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  ASSERT_TRUE(range >> low >> high);
  EXPECT_GE(addr.port, low);
  EXPECT_LE(addr.port, high);

  FTPHandler::masquerade_address = "203.0.113.7";
  EXPECT_EQ(parse_227(ask("PASV")).host, "203.0.113.7");
  FTPHandler::masquerade_address_map = {{"127.0.0.1", "198.51.100.1"}};
  EXPECT_EQ(parse_227(ask("PASV")).host, "198.51.100.1");
  // EPSV carries only the port, so the masquerade settings do not appear in its reply.
  const std::string epsv = ask("EPSV");
  EXPECT_EQ(epsv, "229 Entering extended passive mode (|||" +
                      std::to_string(session->_dtp_acceptor->socket.getsockname().port) + "|).");
  // Only the newest listener is open.
  EXPECT_EQ(loop_->socket_map.size(), 2u);
}

// When every port of the configured range is busy, the server logs a warning and binds a
// kernel-chosen port instead. Once the port is freed, the range is used again.
TEST_F(DtpSetup, PassivePortRangeWithItsOnlyPortTakenFallsBackToAKernelPort) {
  LogCapture log;
  Socket taken = Socket::create(AF_INET);
  taken.bind(Address{"127.0.0.1", 0});
  taken.listen(1);
  const int port = taken.getsockname().port;
  // A range of one port, the one `taken` is listening on.
  FTPHandler::passive_ports = std::vector<int>{port};
  const Address addr = parse_227(ask("PASV"));
  EXPECT_NE(addr.port, 0);
  EXPECT_NE(addr.port, port);
  EXPECT_TRUE(
      log.contains("Can't find a valid passive port in the configured range. A random "
                   "kernel-assigned port will be used."))
      << log.all();

  // A free port of the range is used.
  taken.close();
  EXPECT_EQ(parse_227(ask("PASV")).port, port);
  // A connect to the range port must become the session's data channel, proving the listener is
  // live.
  Socket s = connect_data(Address{"127.0.0.1", port});
  EXPECT_TRUE(drive([&] { return session->data_channel != nullptr; }));
}

TEST_F(DtpSetup, ForeignPassiveClientIsRefusedAndTheRealOneStillGetsThrough) {
  const std::string data = random_bytes(1000);
  write_file(path("f"), data);
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  const Address addr = parse_227(ask("PASV"));
  // The second argument is the local address the client binds to before connecting.
  Socket intruder = connect_data(addr, "127.0.0.2");
  const int intruder_port = intruder.getsockname().port;
  EXPECT_EQ(read_line(), "425 Rejected data connection from foreign address 127.0.0.2:" +
                             std::to_string(intruder_port) + ".");
  std::string got;
  // Waits until drain() on the intruder's socket reports done, and the session must still have no
  // data channel.
  EXPECT_TRUE(drive([&] { return drain(intruder, got); }));
  EXPECT_EQ(session->data_channel, nullptr);

  // The same listener still accepts the real client after the refusal.
  Socket real = connect_data(addr);
  ASSERT_TRUE(drive([&] { return session->data_channel != nullptr; }));
  EXPECT_EQ(ask("RETR f"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(receive_all(real), data);
  EXPECT_EQ(read_line(), "226 Transfer complete.");
}

// A PASV listener that times out sends 421 on its own but keeps the session open. The closed
// listener is released by the next ABOR.
TEST_F(DtpSetup, PassiveTimeOutKeepsTheControlConnection) {
  PassiveDTP::timeout = 0.1;
  const Address addr = parse_227(ask("PASV"));
  EXPECT_EQ(read_line(), "421 Passive data channel timed out.");
  EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");
  // The closed listener is held until the next discard.
  EXPECT_EQ(ask("ABOR"), "225 ABOR command successful; data channel closed.");
  // The first ABOR released the listener, so nothing is left for a second ABOR.
  EXPECT_EQ(ask("ABOR"), "225 No transfer to abort.");
  // Nobody listens there any more.
  Socket late = connect_data(addr);
  std::string got;
  EXPECT_TRUE(drive([&] { return drain(late, got); }));
}

// After EPSV ALL only the three commands that pick another data-connection mode are refused. EPSV
// itself, with or without the argument 1, still works, and REIN followed by a new login does not
// reset the mode.
TEST_F(DtpSetup, EpsvAllRefusesOnlyPortEprtAndPasv) {
  EXPECT_EQ(ask("EPSV all"), "220 Other commands other than EPSV are now disabled.");
  EXPECT_EQ(ask("PASV"), "501 PASV not allowed after EPSV ALL.");
  EXPECT_EQ(ask("PORT 127,0,0,1,4,1"), "501 PORT not allowed after EPSV ALL.");
  EXPECT_EQ(ask("EPRT |1|127.0.0.1|1025|"), "501 EPRT not allowed after EPSV ALL.");
  EXPECT_TRUE(ask("EPSV").starts_with("229 Entering extended passive mode (|||"));
  EXPECT_TRUE(ask("EPSV 1").starts_with("229 Entering extended passive mode (|||"));
  // The account flush leaves it in force.
  ASSERT_EQ(ask("REIN"), "230 Ready for new user.");
  login();
  EXPECT_EQ(ask("PASV"), "501 PASV not allowed after EPSV ALL.");
}

// ABOR is tried in each data state in turn: nothing open, listening, still connecting, connected
// but idle, mid-download, and with a transfer queued but no connection.
TEST_F(DtpSetup, AborInEveryState) {
  EXPECT_EQ(ask("ABOR"), "225 No transfer to abort.");

  ask("PASV");
  EXPECT_EQ(ask("ABOR"), "225 ABOR command successful; data channel closed.");
  EXPECT_EQ(session->_dtp_acceptor, nullptr);

  // A long time-out keeps the connect to the full listener pending while ABOR runs.
  ActiveDTP::timeout = 5;
  FullListener full;
  // cmd() does not wait for a reply, since none comes while the connect is pending.
  cmd("PORT " + port_arg(full.port));
  ASSERT_TRUE(drive([&] { return session->_dtp_connector != nullptr; }));
  EXPECT_EQ(ask("ABOR"), "225 ABOR command successful; data channel closed.");

  // Connected, nothing moved.
  Socket idle = open_passive();
  EXPECT_EQ(ask("ABOR"), "225 ABOR command successful; data channel closed.");
  std::string got;
  EXPECT_TRUE(drive([&] { return drain(idle, got); }));

  // During a download that has sent data.
  write_file(path("big"), random_bytes(8 << 20));
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  Socket s = Socket::create(AF_INET);
  s.setsockopt_int(SOL_SOCKET, SO_RCVBUF, 4096);
  s.set_blocking(false);
  s.connect(parse_227(ask("PASV")));
  ASSERT_TRUE(drive([&] { return session->data_channel != nullptr; }));
  ask("RETR big");
  // The comma operator drains first, then tests the result, so the loop ends once some data has
  // arrived.
  ASSERT_TRUE(drive([&] { return drain(s, got), !got.empty(); }));
  // An abort mid-transfer answers twice, 426 then 226, and runs the incomplete-sent hook once.
  EXPECT_EQ(ask("ABOR"), "426 Transfer aborted via ABOR.");
  EXPECT_EQ(read_line(), "226 ABOR command successful.");
  EXPECT_EQ(session->hooks, std::vector<std::string>{"incomplete sent " + path("big")});
  // A queued transfer survives ABOR.
  write_file(path("small"), "abc");
  EXPECT_EQ(ask("RETR small"), "150 File status okay. About to open data connection.");
  EXPECT_EQ(ask("ABOR"), "225 No transfer to abort.");
  Socket after = pasv_connect();
  EXPECT_EQ(receive_all(after), "abc");
  EXPECT_EQ(read_line(), "226 Transfer complete.");
}

// Commands that are refused, listeners that time out, duplicate connects, foreign connects and
// replaced listeners must each return every descriptor they used. Afterwards the loop holds only
// the control socket.
TEST_F(DtpSetup, BadClientsLeaveNoDescriptorBehind) {
  // Short time-outs keep the PASV wait and any idle data connection from stalling the test.
  PassiveDTP::timeout = 0.1;
  DTPHandler::timeout = 0.5;
  const int before = open_descriptors();
  for (const char* line : {"PORT 1,2,3", "PORT 127,0,0,1,300,300", "EPRT |1|127.0.0.1|99999|",
                           "EPRT ||||||", "PORT 127,0,0,1,4,1"}) {
    ask(line);
  }
  // A client that never connects.
  ask("PASV");
  EXPECT_EQ(read_line(), "421 Passive data channel timed out.");
  // One that connects twice: the second finds nobody listening.
  {
    const Address addr = parse_227(ask("PASV"));
    Socket one = connect_data(addr);
    ASSERT_TRUE(drive([&] { return session->data_channel != nullptr; }));
    // The second connect to the same port is expected to find the listener already closed after
    // the first was accepted.
    Socket two = connect_data(addr);
    std::string got;
    EXPECT_TRUE(drive([&] { return drain(two, got); }));
    EXPECT_EQ(ask("ABOR"), "225 ABOR command successful; data channel closed.");
  }
  // One from another address, then a PASV that replaces the listener.
  {
    const Address addr = parse_227(ask("PASV"));
    Socket other = connect_data(addr, "127.0.0.3");
    EXPECT_TRUE(
        read_line().starts_with("425 Rejected data connection from foreign address 127.0.0.3:"));
    // This PASV replaces the listener that refused the foreign client; the ABOR below closes the
    // new one.
    ask("PASV");
  }
  EXPECT_EQ(ask("ABOR"), "225 ABOR command successful; data channel closed.");
  EXPECT_EQ(ask("NOOP"), "200 I successfully did nothing'.");
  // Sockets closed by the client side are gone from the server once the loop has run.
  drive([] { return false; }, 0.05);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(loop_->socket_map.size(), 1u);
}

// The same session over ::1.
class DtpSetupV6 : public DtpFixture {
 protected:
  // Builds the session on a ::1 control connection instead of the base fixture's. It connects a
  // client to a temporary listener and hands the accepted socket to TransferSession. Any failure
  // or std::system_error skips the test instead of failing it.
  void SetUp() override {
    SessionFixture::SetUp();
    try {
      Socket listener = Socket::create(AF_INET6);
      listener.bind(Address{"::1", 0});
      listener.listen(1);
      Socket cli = Socket::create(AF_INET6);
      if (cli.connect(listener.getsockname()) != 0) GTEST_SKIP() << "no IPv6 loopback";
      Address peer;
      int err = 0;
      Socket srv = listener.accept(&peer, &err);
      if (!srv) GTEST_SKIP() << "no IPv6 loopback";
      cli.set_blocking(false);
      // The client is made non-blocking only after the blocking connect above has completed.
      client_ = std::move(cli);
      session = TransferSession::create(std::move(srv), nullptr, loop_.get());
      session_ = session;
    } catch (const std::system_error&) {
      GTEST_SKIP() << "no IPv6 loopback";
    }
    greet();
    login();
  }
};

// On an IPv6 session the roles of the protocol numbers swap: 2 is the one to use and 1 is "not
// supported". EPSV and EPRT then carry a download each way.
TEST_F(DtpSetupV6, ExtendedCommandsOverIPv6) {
  LogCapture log;
  const std::string data = random_bytes(100000);
  write_file(path("f"), data);
  ASSERT_EQ(ask("TYPE I"), "200 Type set to: Binary.");
  EXPECT_EQ(ask("EPSV 1"), "522 Network protocol not supported (use 2).");
  EXPECT_EQ(ask("EPSV 3"), "501 Unknown network protocol (use 2).");
  EXPECT_EQ(ask("EPRT |3|::1|5282|"), "501 Unknown network protocol (use 2).");
  // The reply quotes the address exactly as the client wrote it.
  EXPECT_EQ(ask("EPRT |2|0:0::1|5282|"),
            "501 Rejected data connection to foreign address 0:0::1:5282.");

  // EPSV's reply is the only source of the listening port here.
  const auto port = number_between(ask("EPSV 2"), "229 Entering extended passive mode (|||", "|).");
  ASSERT_TRUE(port);
  Socket p = Socket::create(AF_INET6);
  p.set_blocking(false);
  p.connect(Address{"::1", static_cast<int>(*port)});
  ASSERT_TRUE(drive([&] { return session->data_channel != nullptr; }));
  EXPECT_EQ(ask("RETR f"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(receive_all(p), data);
  EXPECT_EQ(read_line(), "226 Transfer complete.");

  Socket listener = Socket::create(AF_INET6);
  listener.bind(Address{"::1", 0});
  listener.listen(1);
  listener.set_blocking(false);
  const int lport = listener.getsockname().port;
  EXPECT_EQ(ask("EPRT |2|::1|" + std::to_string(lport) + "|"),
            "200 Active data connection established.");
  Socket a;
  Address peer;
  int err = 0;
  ASSERT_TRUE(drive([&] {
    if (!a) a = listener.accept(&peer, &err);
    return bool(a);
  }));
  EXPECT_EQ(peer.host, "::1");
  EXPECT_EQ(ask("RETR f"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(receive_all(a), data);
  EXPECT_EQ(read_line(), "226 Transfer complete.");
  // The connector reports its outcome with the command name and the bracketed address.
  session->log_cmds_list.push_back("EPRT");
  EXPECT_EQ(ask("EPRT |2|::1|" + std::to_string(lport) + "|"),
            "200 Active data connection established.");
  EXPECT_TRUE(log.contains("EPRT [::1]:" + std::to_string(lport) + " 200")) << log.all();
}

}  // namespace
}  // namespace quaywire::test
