// FTPHandler: construction, greeting, limit and time-out replies, line collection, replies, the
// idle timer, error handling and the orderly close.
#include "quaywire/handlers/ftp_handler.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "quaywire/channels/errors.hpp"
#include "quaywire/handlers/contain_close_failure.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/ioloop/ioloop_base.hpp"
#include "quaywire/ioloop/timer.hpp"
#include "quaywire/log/logger.hpp"
#include "quaywire/servers/ftp_server.hpp"
#include "quaywire/text/encoding.hpp"

namespace quaywire {
namespace {

// The facts switched on for a new session.
std::vector<std::string> host_current_facts() {
  return {"type", "perm", "size", "modify", "unique"};
}

// The available facts are the current ones, followed by the three unix facts.
std::vector<std::string> host_available_facts() {
  std::vector<std::string> facts = host_current_facts();
  for (const char* f : {"unix.mode", "unix.uid", "unix.gid"}) facts.emplace_back(f);
  return facts;
}

double wall_clock_now() {
  using namespace std::chrono;
  // Seconds since the epoch, with the fraction kept.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Counts characters by skipping UTF-8 continuation bytes; respond_75 measures against this count.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// _log_debug is fixed here, so changing the logger level later does not switch the reply-logging
// style of an open session.
FTPHandler::FTPHandler(std::shared_ptr<FTPServer> server_, detail::IOLoopBase* ioloop_)
    : AsyncChat(ioloop_),
      server(std::move(server_)),
      started(wall_clock_now()),
      _current_facts(host_current_facts()),
      _available_facts(host_available_facts()),
      _log_debug(logger().effective_level() <= LogLevel::DEBUG) {}

FTPHandler::~FTPHandler() = default;

std::shared_ptr<FTPHandler> FTPHandler::create(Socket sock, std::shared_ptr<FTPServer> server,
                                               detail::IOLoopBase* ioloop) {
  // The session is returned even when start_session closed it; callers check `connected`.
  return setup(std::shared_ptr<FTPHandler>(new FTPHandler(std::move(server), ioloop)),
               std::move(sock));
}

const Address& FTPHandler::local_address() {
  // Asked of the socket once and cached; a failing getsockname throws out of here uncaught.
  if (!_local_address) _local_address = socket.getsockname();
  return *_local_address;
}

void FTPHandler::start_session(Socket sock) {
  try {
    attach_socket(std::move(sock));
  } catch (const std::system_error& err) {
    close();
    debug(std::string("call: FTPHandler::create(), err on set-up: ") + err.what(), repr());
    // An EINVAL at attach only closes; any other error is logged through handle_error, whose close
    // is then a repeat call.
    if (err.code().value() == EINVAL) return;
    handle_error();
    return;
  }
  // From here on, found_terminator runs once for each CRLF-ended line.
  set_terminator(std::string("\r\n"));

  try {
    const Address peer = socket.getpeername();
    remote_ip = peer.host;
    remote_port = peer.port;
  } catch (const std::system_error& err) {
    // The peer may be gone already.
    debug(std::string("call: FTPHandler::create(), err on getpeername(): ") + err.what(), repr());
    // Closing here leaves remote_ip empty, so close() skips the IP-map removal and the disconnect
    // log.
    connected = false;
    const int e = err.code().value();
    if (e == ENOTCONN || e == EINVAL)
      close();
    else
      handle_error();
    return;
  }
  log("FTP session opened (connect)");

  try {
    // Socket-option failures are only logged; the session goes on.
    socket.setsockopt_int(SOL_SOCKET, SO_OOBINLINE, 1);
  } catch (const std::system_error& err) {
    debug(std::string("call: FTPHandler::create(), err on SO_OOBINLINE: ") + err.what(), repr());
  }
  if (tcp_no_delay) {
    try {
      socket.setsockopt_int(IPPROTO_TCP, TCP_NODELAY, 1);
    } catch (const std::system_error& err) {
      debug(std::string("call: FTPHandler::create(), err on TCP_NODELAY: ") + err.what(), repr());
    }
  }
  if (!connected) {
    close();
    return;
  }
  // A timeout of 0 starts no idle timer.
  if (timeout != 0) start_idle_timer(timeout);
}

// --- Greeting, limits and time-out.

void FTPHandler::handle() {
  on_connect();
  // on_connect may close the session, in which case no greeting is sent. A banner longer than 75
  // characters is split by respond_75.
  if (!_closed && !_closing) respond_75("220", banner);
}

void FTPHandler::handle_max_cons() {
  respond_w_warning("421 Too many connections. Service temporarily unavailable.");
  // At once: waiting for the reply to leave would keep the descriptor while the server is full.
  close();
}

void FTPHandler::handle_max_cons_per_ip() {
  respond_w_warning("421 Too many connections from the same IP address.");
  // close_when_done lets the 421 reply flush before the connection closes.
  close_when_done();
}

void FTPHandler::handle_timeout() {
  respond("421 Control connection timed out.", LogLevel::INFO);
  close_when_done();
}

void FTPHandler::start_idle_timer(double seconds) {
  // The old timer is cancelled first, so at most one runs. The weak binds keep the timer from
  // holding the session alive. A negative delay is clamped to 0, but idle_delay_ keeps the value
  // as given.
  if (_idler && !_idler->cancelled()) _idler->cancel();
  auto self = std::static_pointer_cast<FTPHandler>(shared_from_this());
  _idler = call_later(std::max(seconds, 0.0), bind_weak(self, &FTPHandler::handle_timeout),
                      bind_weak(self, &FTPHandler::handle_error));
  idle_delay_ = seconds;
}

std::optional<double> FTPHandler::suspend_idle_timer() {
  if (!_idler || _idler->cancelled()) return std::nullopt;
  // Deadline minus now, at least 0: a 300 s timer created at 100 and suspended at 160 has 240 s
  // left.
  const double remaining = std::max(0.0, _idler->timeout() - timer());
  _idler->cancel();
  _idler.reset();
  return remaining;
}

void FTPHandler::resume_idle_timer(double remaining) {
  if (!_closed) start_idle_timer(remaining);
}

// --- Line collection.

void FTPHandler::collect_incoming_data(std::string_view data) {
  _in_buffer.append(data);
  _in_buffer_len += data.size();
  // Lengths are counted in bytes. Past 2048 the partial line is dropped with a 500 reply.
  if (_in_buffer_len > kMaxLineLength) {
    respond_w_warning("500 Command too long.");
    _in_buffer.clear();
    _in_buffer_len = 0;
  }
}

void FTPHandler::found_terminator() {
  // The idle timer restarts only on a complete line, not on each chunk of data.
  if (_idler && !_idler->cancelled()) {
    // A timer resumed after a hand-over counts down less than `timeout`: replace it.
    if (idle_delay_ == timeout)
      _idler->reset();
    else
      start_idle_timer(timeout);
  }
  std::string raw = std::move(_in_buffer);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  _in_buffer.clear();
  _in_buffer_len = 0;

  std::string line;
  try {
    line = decode(raw);
  } catch (const UnicodeError&) {
    respond("501 Can't decode command.");
    return;
  }

  // The command is the text before the first blank, upper-cased in ASCII; the rest, blanks
  // included, is the argument. "retr a b" gives RETR with "a b"; with no blank the argument is
  // empty.
  const std::size_t blank = line.find(' ');
  std::string cmd = line.substr(0, blank);
  for (char& c : cmd)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string arg = blank == std::string::npos ? std::string() : line.substr(blank + 1);

  try {
    pre_process_command(line, std::move(cmd), std::move(arg));
  } catch (const UnicodeError&) {
    respond(std::string("501 can't decode path (server filesystem encoding is ") +
            kFilesystemEncoding + ")");
  }
}

// Once `connected` is false, the loop neither reads from nor writes to the socket.
bool FTPHandler::readable() { return connected && AsyncChat::readable(); }

bool FTPHandler::writable() { return connected && AsyncChat::writable(); }

void FTPHandler::handle_close() { close(); }

// --- Replies.

void FTPHandler::respond(const std::string& resp, LogLevel logfun) {
  // The reply is stored before push, which throws UnicodeError if the reply cannot be encoded;
  // such a reply is not logged.
  _last_response = resp;
  push(resp + "\r\n");
  if (_log_debug)
    logline("-> " + resp, logfun);
  else
    log(resp.size() > 4 ? std::string_view(resp).substr(4) : std::string_view(), logfun);
}

void FTPHandler::push(std::string_view text) {
  AsyncChat::push(quaywire::encode(text, encoding, Errors::strict));
}

void FTPHandler::respond_75(std::string_view code, const std::string& text) {
  // A text over 75 characters becomes "220-text" followed by a bare "220 ".
  if (utf8_length(text) <= 75) {
    respond(std::string(code) + " " + text);
  } else {
    push(std::string(code) + "-" + text + "\r\n");
    respond(std::string(code) + " ");
  }
}

std::string FTPHandler::decode(std::string_view bytes) const {
  return quaywire::decode(bytes, encoding, errors_from_name(unicode_errors));
}

ListingSettings FTPHandler::listing_settings() const {
  return {use_gmt_times, errors_from_name(unicode_errors)};
}

// --- Data connections.

void FTPHandler::_shutdown_connecting_dtp() {
  // Each member is emptied before its close() runs, so any callback during close finds nothing to
  // close again.
  if (auto acceptor = std::move(_dtp_acceptor)) acceptor->close();
  _dtp_acceptor.reset();
  if (auto connector = std::move(_dtp_connector)) connector->close();
  _dtp_connector.reset();
}

void FTPHandler::_on_dtp_close() {
  data_channel.reset();
  // A pending QUIT ends the session once the data channel is gone; otherwise the idle timer
  // restarts with the full timeout.
  if (_quit_pending) {
    close();
  } else if (timeout != 0 && !_closed) {
    start_idle_timer(timeout);
  }
}

void FTPHandler::drop_dtp_queues() {
  // A file that cannot be closed cleanly must not keep the session from closing or flushing.
  auto close_file = [](const std::shared_ptr<File>& f) {
    if (!f) return;
    try {
      f->close();
    } catch (const std::exception& e) {
      debug(std::string("closing a queued file failed: ") + e.what());
    }
  };
  // The queued files are closed before both queues are dropped.
  if (_out_dtp_queue) close_file(_out_dtp_queue->file);
  if (_in_dtp_queue) close_file(_in_dtp_queue->file);
  _out_dtp_queue.reset();
  _in_dtp_queue.reset();
}

// --- Failures and close.

void FTPHandler::handle_error() {
  // Both the logging and the close run inside contain_close_failure.
  detail::contain_close_failure("closing the session failed", [&] {
    log_exception(*this);
    close();
  });
}

void FTPHandler::close() {
  debug("call: close()", repr());
  if (_closed) return;
  // Keeps `this` alive to the end even when the last owner lets go on the way.
  auto self = std::static_pointer_cast<FTPHandler>(shared_from_this());
  std::exception_ptr failure;
  // A failure of the base close is held and rethrown at the end, so the rest of the cleanup still
  // runs.
  try {
    AsyncChat::close();
  } catch (...) {
    failure = std::current_exception();
  }

  _shutdown_connecting_dtp();
  // The channel is moved out first because closing it calls _on_dtp_close, which resets
  // data_channel.
  if (auto dc = std::move(data_channel)) dc->close();
  data_channel.reset();

  drop_dtp_queues();

  if (_idler && !_idler->cancelled()) _idler->cancel();

  if (!remote_ip.empty()) {
    // The server is held weakly and may already be gone.
    if (auto srv = server.lock()) srv->ip_map_remove(remote_ip);
  }
  if (fs) {
    // The view's back-pointer is cleared before the view is dropped.
    fs->cmd_channel = nullptr;
    fs.reset();
  }
  // A session whose peer was never known was never opened either.
  if (!remote_ip.empty()) {
    log("FTP session closed (disconnect).");
    // on_disconnect runs on a later loop turn; the lambdas capture `self`, which keeps the session
    // alive until then.
    ioloop->call_later(
        0, [self] { self->on_disconnect(); }, [self] { self->handle_error(); });
  }
  // Released last, while `self` still holds the session.
  quit_keepalive_.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quaywire
