// ActiveDTP: the connect from the control connection's address, its three outcomes and the
// hand-over of the socket to the data channel.
#include "quaywire/handlers/active_dtp.hpp"

#include <algorithm>
#include <system_error>

#include "quaywire/handlers/contain_close_failure.hpp"
#include "quaywire/handlers/dtp_handler.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/ioloop/ioloop_base.hpp"
#include "quaywire/log/logger.hpp"

namespace quaywire {
namespace {

// Reply texts, also passed to log_cmd.
constexpr const char* kConnectFailed = "Can't connect to specified address.";
constexpr const char* kTimedOut = "Active data channel timed out.";

}  // namespace

// The default `active_dtp` setting builds plain ActiveDTP connectors.
ActiveDTPFactory FTPHandler::active_dtp = active_dtp_class<ActiveDTP>();

ActiveDTP::ActiveDTP(const std::shared_ptr<FTPHandler>& session)
    : Connector(session->ioloop), cmd_channel(session) {}

std::shared_ptr<ActiveDTP> ActiveDTP::create(const std::string& ip, int port,
                                             const std::shared_ptr<FTPHandler>& cmd_channel) {
  // Construction and setup are two steps because setup needs shared_from_this for the weak timer
  // callbacks, and that works only once a shared_ptr owns the object.
  std::shared_ptr<ActiveDTP> self(new ActiveDTP(cmd_channel));
  self->setup(ip, port);
  return self;
}

void ActiveDTP::setup(const std::string& ip, int port) {
  const std::shared_ptr<FTPHandler> session = cmd_channel.lock();
  if (!session) throw std::logic_error("ActiveDTP without a session");
  // A one-shot timer. Its callbacks are bound weakly, so a pending timer does not keep the
  // connector alive.
  if (timeout != 0) {
    auto self = std::static_pointer_cast<ActiveDTP>(shared_from_this());
    _idler = ioloop->call_later(timeout, bind_weak(self, &ActiveDTP::handle_timeout),
                                bind_weak(self, &ActiveDTP::handle_error));
  }
  // Exactly three dots is taken as IPv4. Anything else is treated as IPv6 and bracketed, so "::1"
  // with port 2121 gives "[::1]:2121".
  const bool dotted = std::count(ip.begin(), ip.end(), '.') == 3;
  _cmd = dotted ? "PORT" : "EPRT";
  _normalized_addr = (dotted ? ip : "[" + ip + "]") + ":" + std::to_string(port);
  try {
    // Leave from the address the client reached us at, on a port the system chooses.
    connect_af_unspecified(Address{ip, port}, Address{session->local_address().host, 0});
  } catch (const std::system_error&) {
    // A connect that fails at once takes the same path as a later failure: close and a 425 reply.
    handle_close();
  }
}

void ActiveDTP::handle_connect() {
  del_channel();
  if (_idler && !_idler->cancelled()) _idler->cancel();
  std::shared_ptr<FTPHandler> session = cmd_channel.lock();
  // A session that is gone or disconnected gets no reply; the connector only closes.
  if (!session || !session->connected) {
    close();
    return;
  }
  // A connect that completed with an error is raised as std::system_error, the kind handle_error
  // answers with 425 without logging an exception.
  if (const int err = socket.pending_error(); err != 0)
    throw std::system_error(err, std::generic_category(), "connect");
  const std::string msg = "Active data connection established.";
  session->respond("200 " + msg);
  session->log_cmd(_cmd, _normalized_addr, 200, msg);
  // respond() can end the session, so the session is checked again before a data channel is built
  // for it.
  if (!session->connected) {
    close();
    return;
  }
  // From here on the descriptor is the data channel's; this object keeps neither it nor its
  // number, so nothing done to it later can reach the channel.
  Socket sock = std::move(socket);
  _fileno = -1;
  std::shared_ptr<DTPHandler> channel = session->get_dtp_handler()(std::move(sock), session);
  // The data channel can close itself while being built. Only a channel still connected is
  // installed in the session.
  if (channel && channel->connected) {
    session->data_channel = channel;
    session->_on_dtp_connection();
  }
}

void ActiveDTP::handle_timeout() {
  if (const auto session = cmd_channel.lock(); session && session->connected) {
    session->respond(std::string("421 ") + kTimedOut, LogLevel::INFO);
    session->log_cmd(_cmd, _normalized_addr, 421, kTimedOut);
  }
  // close() sends nothing itself, so a timeout gets the 421 alone and no 425 after it.
  close();
}

void ActiveDTP::handle_close() {
  // `_closed` makes the 425 reply happen at most once, however many paths reach here.
  if (_closed) return;
  close();
  if (const auto session = cmd_channel.lock(); session && session->connected) {
    session->respond(std::string("425 ") + kConnectFailed);
    session->log_cmd(_cmd, _normalized_addr, 425, kConnectFailed);
  }
}

void ActiveDTP::handle_error() {
  // A system_error is an ordinary connect failure and is not logged. Any other exception is logged
  // through the session before the 425.
  if (const std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::system_error&) {
      // Refused, unreachable, unresolvable: an ordinary outcome, answered below.
    } catch (...) {
      if (const auto session = cmd_channel.lock()) session->log_exception(*this);
    }
  }
  detail::contain_close_failure("closing the active connector failed", [&] { handle_close(); });
}

void ActiveDTP::close() {
  detail::debug_repr("call: close()", *this);
  if (_closed) return;
  Connector::close();
  if (_idler && !_idler->cancelled()) _idler->cancel();
}

}  // namespace quaywire
