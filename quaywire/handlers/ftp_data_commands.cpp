// FTPHandler: PORT, EPRT, PASV, EPSV and ABOR, and the session's side of the data connection:
// creating and discarding the connector or listener, queueing transfers until a connection
// exists, and handing them to the data channel when it comes up.
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quaywire/handlers/dtp_handler.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/servers/ftp_server.hpp"

namespace quaywire {
namespace {

// Splits at every occurrence of `delim` and keeps empty pieces: "a,,b" gives "a", "", "b", and
// empty text gives one empty piece; `delim` must be non-empty.
std::vector<std::string_view> split(std::string_view text, std::string_view delim) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(delim, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + delim.size();
  }
}

// A decimal integer with an optional sign and surrounding blanks; nothing when malformed or
// beyond the 64-bit range.
std::optional<std::int64_t> parse_int(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const std::size_t b = text.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(kBlanks) - b + 1);
  bool negative = false;
  // The sign is taken here and a digit is then required, so "+7" and " -42 " parse but "--5" and
  // "+ 5" do not; from_chars must use up the whole rest.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// The first character of a UTF-8 text, whole.
std::string_view first_char(std::string_view text) {
  // Skips UTF-8 continuation bytes (10xxxxxx) after the first byte; an empty text gives an empty
  // view.
  std::size_t n = 1;
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return text.substr(0, n);
}

// Four dot-separated pieces, each parsed by parse_int and within 0 to 255.
bool is_ipv4_text(std::string_view ip) {
  const auto octets = split(ip, ".");
  if (octets.size() != 4) return false;
  for (std::string_view o : octets) {
    const auto v = parse_int(o);
    if (!v || *v < 0 || *v > 255) return false;
  }
  return true;
}

}  // namespace

// --- Commands.

void FTPHandler::ftp_PORT(const std::string& line) {
  if (_epsvall) {
    respond("501 PORT not allowed after EPSV ALL.");
    return;
  }
  const auto pieces = split(line, ",");
  std::int64_t nums[6];
  bool ok = pieces.size() == 6;
  for (std::size_t i = 0; ok && i < 6; ++i) {
    const auto v = parse_int(pieces[i]);
    ok = v.has_value();
    if (ok) nums[i] = *v;
  }
  for (std::size_t i = 0; ok && i < 4; ++i) ok = nums[i] >= 0 && nums[i] <= 255;
  std::int64_t port = 0;
  if (ok) {
    // p1 and p2 are not range-checked one by one, only the port they make.
    ok = nums[4] > -(INT64_C(1) << 40) && nums[4] < (INT64_C(1) << 40) &&
         nums[5] > -(INT64_C(1) << 40) && nums[5] < (INT64_C(1) << 40);
    if (ok) port = nums[4] * 256 + nums[5];
    ok = ok && port >= 0 && port <= 65535;
  }
  if (!ok) {
    respond("501 Invalid PORT format.");
    return;
  }
  // The address is rebuilt from the parsed numbers, so a piece such as " 010" becomes "10".
  const std::string ip = std::to_string(nums[0]) + "." + std::to_string(nums[1]) + "." +
                         std::to_string(nums[2]) + "." + std::to_string(nums[3]);
  _make_eport(ip, static_cast<int>(port));
}

void FTPHandler::ftp_EPRT(const std::string& line) {
  if (_epsvall) {
    respond("501 EPRT not allowed after EPSV ALL.");
    return;
  }
  const std::string_view delim = first_char(line);
  const auto pieces = delim.empty() ? std::vector<std::string_view>{} : split(line, delim);
  std::optional<std::int64_t> port;
  if (pieces.size() == 5) port = parse_int(pieces[3]);
  if (!port || *port < 0 || *port > 65535) {
    respond("501 Invalid EPRT format.");
    return;
  }
  const std::string_view proto = pieces[1];
  const std::string ip(pieces[2]);
  // The family of the control connection decides which protocol numbers are accepted.
  const bool control_v6 = socket.family() == AF_INET6;
  if (proto == "1") {
    // An IPv4 target over an IPv6 control connection is allowed only when IPv6 sockets also carry
    // IPv4.
    if (control_v6 && !SUPPORTS_HYBRID_IPV6) {
      respond("522 Network protocol not supported (use 2).");
    } else if (!is_ipv4_text(ip)) {
      respond("501 Invalid EPRT format.");
    } else {
      _make_eport(ip, static_cast<int>(*port));
    }
  } else if (proto == "2") {
    if (!control_v6)
      respond("522 Network protocol not supported (use 1).");
    else
      _make_eport(ip, static_cast<int>(*port));
  } else {
    respond(control_v6 ? "501 Unknown network protocol (use 2)."
                       : "501 Unknown network protocol (use 1).");
  }
}

void FTPHandler::ftp_PASV(const std::string&) {
  if (_epsvall) {
    respond("501 PASV not allowed after EPSV ALL.");
    return;
  }
  _make_epasv(false);
}

void FTPHandler::ftp_EPSV(const std::string& line) {
  const bool control_v4 = socket.family() == AF_INET;
  std::string upper = line;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // An empty argument accepts the control connection's own family; "ALL" is matched in any letter
  // case.
  if (line.empty()) {
    _make_epasv(true);
  } else if (line == "1") {
    if (!control_v4)
      respond("522 Network protocol not supported (use 2).");
    else
      _make_epasv(true);
  } else if (line == "2") {
    if (control_v4)
      respond("522 Network protocol not supported (use 1).");
    else
      _make_epasv(true);
  } else if (upper == "ALL") {
    // From now on PORT, EPRT and PASV are refused.
    _epsvall = true;
    respond("220 Other commands other than EPSV are now disabled.");
  } else {
    respond(control_v4 ? "501 Unknown network protocol (use 1)."
                       : "501 Unknown network protocol (use 2).");
  }
}

void FTPHandler::ftp_ABOR(const std::string&) {
  if (!_dtp_acceptor && !_dtp_connector && !data_channel) {
    respond("225 No transfer to abort.");
    return;
  }
  std::string resp;
  // A pending listener or connector is shut down without sending anything on it.
  if (_dtp_acceptor || _dtp_connector) {
    _shutdown_connecting_dtp();
    resp = "225 ABOR command successful; data channel closed.";
  }
  if (data_channel) {
    // The channel is detached before close(), which calls back into the session through
    // _on_dtp_close().
    std::shared_ptr<DataChannel> channel = std::move(data_channel);
    data_channel.reset();
    // A transfer that had moved bytes gets 426 and then 226; an idle channel gets a single 225.
    if (channel->transfer_in_progress()) {
      channel->close();
      respond("426 Transfer aborted via ABOR.", LogLevel::INFO);
      resp = "226 ABOR command successful.";
    } else {
      channel->close();
      resp = "225 ABOR command successful; data channel closed.";
    }
  }
  respond(resp);
}

// --- Setting up a data connection.

namespace {

// A new data connection replaces any pending or open one; refused (425) when the server is full.
bool clear_way_for_data_connection(FTPHandler& h) {
  // Any pending or open data connection is dropped before the capacity check, so a refused request
  // also loses the previous one.
  h._shutdown_connecting_dtp();
  if (auto channel = std::move(h.data_channel)) {
    h.data_channel.reset();
    channel->close();
  }
  // A server that is gone no longer limits new connections.
  if (const auto srv = h.server.lock(); srv && !srv->_accept_new_cons()) {
    h.respond_w_warning("425 Too many connections. Can't open data channel.");
    return false;
  }
  return true;
}

}  // namespace

void FTPHandler::_make_eport(const std::string& ip, int port) {
  std::string client_ip = remote_ip;
  if (client_ip.starts_with("::ffff:")) client_ip.erase(0, 7);
  if (!permit_foreign_addresses && ip != client_ip) {
    respond_w_warning("501 Rejected data connection to foreign address " + ip + ":" +
                      std::to_string(port) + ".");
    return;
  }
  if (!permit_privileged_ports && port < 1024) {
    respond_w_warning("501 PORT against the privileged port \"" + std::to_string(port) +
                      "\" refused.");
    return;
  }
  if (!clear_way_for_data_connection(*this)) return;
  // The connector gets the session itself, which it hands the connection to.
  auto self = std::static_pointer_cast<FTPHandler>(shared_from_this());
  std::shared_ptr<Connector> connector = active_dtp(ip, port, self);
  // A connect that completed at once has already handed its socket over.
  if (!connector->connected) _dtp_connector = std::move(connector);
}

void FTPHandler::_make_epasv(bool extmode) {
  if (!clear_way_for_data_connection(*this)) return;
  auto self = std::static_pointer_cast<FTPHandler>(shared_from_this());
  _dtp_acceptor = passive_dtp(self, extmode);
}

// --- Transfers over the data channel.

namespace {

// Pushes one download or listing into `channel` and queues its end; failures become the
// channel's 426 reply.
void start_sending(FTPHandler& session, const std::shared_ptr<DTPHandler>& channel,
                   OutDTPRequest request) {
  // A file already on the channel is kept when the request carries none.
  channel->cmd = request.cmd;
  if (request.file) channel->file_obj = std::move(request.file);
  try {
    if (request.isproducer)
      channel->push_with_producer(std::get<std::shared_ptr<producer>>(std::move(request.data)));
    else
      channel->push(std::get<std::string>(request.data));
    // The push may have finished (and closed) the transfer already.
    if (session.data_channel == channel) channel->close_when_done();
  } catch (const ExitRequest&) {
    // ExitRequest passes through; any other failure ends the transfer through the channel's error
    // path.
    throw;
  } catch (...) {
    channel->handle_error();
  }
}

}  // namespace

void FTPHandler::push_dtp_data(std::variant<std::string, std::shared_ptr<producer>> data,
                               bool isproducer, std::shared_ptr<File> file,
                               const std::string& cmd) {
  OutDTPRequest request{std::move(data), isproducer, std::move(file), cmd};
  // With a channel already open the transfer starts at once after 125; otherwise 150 is sent and
  // the request waits for _on_dtp_connection().
  if (const auto channel = std::dynamic_pointer_cast<DTPHandler>(data_channel)) {
    respond("125 Data connection already open. Transfer starting.");
    start_sending(*this, channel, std::move(request));
    return;
  }
  respond("150 File status okay. About to open data connection.");
  // Only one outgoing request waits: a newer one replaces it, and the replaced request's file is
  // closed.
  if (_out_dtp_queue && _out_dtp_queue->file) _out_dtp_queue->file->close();
  _out_dtp_queue = std::move(request);
}

// Runs when a data connection comes up: the listener is closed, the connector is only forgotten,
// and a waiting outgoing request is served before a waiting upload.
void FTPHandler::_on_dtp_connection() {
  if (auto acceptor = std::move(_dtp_acceptor)) acceptor->close();
  _dtp_acceptor.reset();
  // Not closed: the connection it made is now the data channel's.
  _dtp_connector.reset();
  // The control connection has no idle time-out while a data channel is open.
  if (_idler && !_idler->cancelled()) _idler->cancel();

  const auto channel = std::dynamic_pointer_cast<DTPHandler>(data_channel);
  if (!channel) return;
  if (_out_dtp_queue) {
    OutDTPRequest request = std::move(*_out_dtp_queue);
    _out_dtp_queue.reset();
    start_sending(*this, channel, std::move(request));
  } else if (_in_dtp_queue) {
    channel->file_obj = std::move(_in_dtp_queue->file);
    const std::string cmd = std::move(_in_dtp_queue->cmd);
    _in_dtp_queue.reset();
    // `_current_type` must be "a" or "i", otherwise enable_receiving() throws
    // std::invalid_argument.
    channel->enable_receiving(_current_type, cmd);
  }
}

}  // namespace quaywire
