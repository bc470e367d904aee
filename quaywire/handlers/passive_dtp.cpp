// PassiveDTP: the listener's address, port choice, announcement, the foreign-client check and
// the hand-over to the data channel.
#include "quaywire/handlers/passive_dtp.hpp"

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

#include "quaywire/handlers/contain_close_failure.hpp"
#include "quaywire/handlers/dtp_handler.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/log/logger.hpp"
#include "quaywire/prefork/fork_safe_random.hpp"
#include "quaywire/servers/ftp_server.hpp"

namespace quaywire {
namespace {

std::size_t random_index(std::size_t size) {
  return std::uniform_int_distribution<std::size_t>(0, size - 1)(fork_safe_random_engine());
}

// The range the system draws its own port choices from.
std::pair<int, int> local_port_range() {
  static const std::pair<int, int> range = [] {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (in >> low >> high && 0 < low && low <= high && high <= 65535) return std::pair{low, high};
    return std::pair{32768, 60999};
  }();
  return range;
}

// Random picks that may all be in use before the system is asked instead.
constexpr int kRandomPortAttempts = 16;

}  // namespace

PassiveDTPFactory FTPHandler::passive_dtp = passive_dtp_class<PassiveDTP>();

PassiveDTP::PassiveDTP(const std::shared_ptr<FTPHandler>& session)
    : Acceptor(session->ioloop), cmd_channel(session) {}

std::shared_ptr<PassiveDTP> PassiveDTP::create(const std::shared_ptr<FTPHandler>& cmd_channel,
                                               bool extmode) {
  std::shared_ptr<PassiveDTP> self(new PassiveDTP(cmd_channel));
  try {
    self->setup(extmode);
  } catch (...) {
    // A half-built listener must not stay in the loop.
    try {
      self->close();
    } catch (const std::exception&) {
    }
    throw;
  }
  return self;
}

void PassiveDTP::setup(bool extmode) {
  const std::shared_ptr<FTPHandler> session = cmd_channel.lock();
  if (!session) throw std::logic_error("PassiveDTP without a session");
  // An IPv4 client of an IPv6 socket shows up here as "::ffff:a.b.c.d".
  const std::string local_ip = session->local_address().host;
  std::optional<std::string> announce;
  if (const auto it = FTPHandler::masquerade_address_map.find(local_ip);
      it != FTPHandler::masquerade_address_map.end()) {
    announce = it->second;
  } else if (FTPHandler::masquerade_address) {
    announce = FTPHandler::masquerade_address;
  }

  create_socket(session->socket.family(), SOCK_STREAM);
  bind_passive_port(local_ip, *session);
  int queue = backlog.value_or(0);
  if (queue == 0) {
    const auto server = session->server.lock();
    queue = server ? server->backlog : 100;
  }
  listen(queue);
  const int port = socket.getsockname().port;

  if (extmode) {
    session->respond("229 Entering extended passive mode (|||" + std::to_string(port) + "|).");
  } else {
    std::string ip = announce.value_or(local_ip);
    if (ip.starts_with("::ffff:")) ip.erase(0, 7);
    for (char& c : ip)
      if (c == '.') c = ',';
    session->respond("227 Entering passive mode (" + ip + "," + std::to_string(port / 256) + "," +
                     std::to_string(port % 256) + ").");
  }
  if (timeout != 0) {
    call_later(timeout, bind_weak(std::static_pointer_cast<PassiveDTP>(shared_from_this()),
                                  &PassiveDTP::handle_timeout));
  }
}

void PassiveDTP::bind_passive_port(const std::string& ip, FTPHandler& session) {
  const std::optional<std::vector<int>>& range = FTPHandler::passive_ports;
  // An empty range counts as no range.
  if (!range || range->empty()) {
    bind_system_range_port(ip);
    return;
  }
  std::vector<int> ports = *range;
  while (!ports.empty()) {
    const std::size_t i = random_index(ports.size());
    const int port = ports[i];
    ports.erase(ports.begin() + static_cast<std::ptrdiff_t>(i));
    set_reuse_addr();
    try {
      bind(Address{ip, port});
      return;
    } catch (const std::system_error& err) {
      if (err.code() != std::error_code(EADDRINUSE, std::generic_category())) throw;
    }
  }
  bind(Address{ip, 0});
  session.log(
      "Can't find a valid passive port in the configured range. A random kernel-assigned port "
      "will be used.",
      LogLevel::WARNING);
}

void PassiveDTP::bind_system_range_port(const std::string& ip) {
  // Port 0 makes the system walk its range past every port still held by the TIME_WAIT
  // sockets of finished data connections; after some thousands of transfers that walk costs
  // milliseconds per PASV. One random port of the same range is one lookup. No address
  // reuse here: a port another listener has bound but not yet listened on must count as taken.
  // A taken port is the common case on a busy server, so no exception for it.
  const auto [low, high] = local_port_range();
  std::uniform_int_distribution<int> pick(low, high);
  std::mt19937_64& engine = fork_safe_random_engine();
  for (int attempt = 0; attempt < kRandomPortAttempts; ++attempt) {
    Address candidate{ip, pick(engine)};
    const int err = socket.try_bind(candidate);
    if (err == 0) {
      addr = std::move(candidate);
      return;
    }
    if (err != EADDRINUSE) throw_errno(err, "bind");
  }
  bind(Address{ip, 0});
}

void PassiveDTP::handle_accepted(Socket sock, Address addr) {
  const std::shared_ptr<FTPHandler> session = cmd_channel.lock();
  if (!session || !session->connected) {
    sock.close();
    close();
    return;
  }
  if (addr.host != session->remote_ip) {
    const std::string peer = addr.host + ":" + std::to_string(addr.port);
    if (!FTPHandler::permit_foreign_addresses) {
      sock.close();
      // The listener keeps waiting: the rightful client may still come.
      session->respond_w_warning("425 Rejected data connection from foreign address " + peer + ".");
      return;
    }
    session->log("Established data connection with foreign address " + peer + ".",
                 LogLevel::WARNING);
  }
  close();
  if (!session->connected) {
    sock.close();
    return;
  }
  std::shared_ptr<DTPHandler> channel = session->get_dtp_handler()(std::move(sock), session);
  if (channel && channel->connected) {
    session->data_channel = channel;
    session->_on_dtp_connection();
  }
}

void PassiveDTP::handle_timeout() {
  const std::shared_ptr<FTPHandler> session = cmd_channel.lock();
  if (session && session->connected)
    session->respond("421 Passive data channel timed out.", LogLevel::INFO);
  close();
}

void PassiveDTP::handle_error() {
  const std::exception_ptr failure = std::current_exception();
  detail::contain_close_failure("closing the passive listener failed", [&] {
    logger().log_error(LogLevel::ERROR, "unhandled exception in instance " + repr(), failure);
    close();
  });
}

void PassiveDTP::close() {
  detail::debug_repr("call: close()", *this);
  Acceptor::close();
}

}  // namespace quaywire
