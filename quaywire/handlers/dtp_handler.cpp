// DTPHandler: sending (plain or zero-copy), receiving with the ASCII conversion, the stall check,
// and the close that reports the transfer's outcome.
#include "quaywire/handlers/dtp_handler.hpp"

#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "quaywire/channels/errors.hpp"
#include "quaywire/handlers/contain_close_failure.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/ioloop/ioloop_base.hpp"
#include "quaywire/ioloop/timer.hpp"
#include "quaywire/log/logger.hpp"

namespace quaywire {
namespace {

// Reports whether a new IPv6 socket accepts IPv4-mapped peers by default (IPV6_V6ONLY reads 0).
// Any failure to create or query the socket counts as no.
bool probe_hybrid_ipv6() noexcept {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int v6only = 1;
  socklen_t len = sizeof v6only;
  const bool ok = ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) == 0;
  ::close(fd);
  return ok && v6only == 0;
}

// Drops the namespaces before any template arguments. "quaywire::DTPHandler" gives "DTPHandler",
// and "a::F<b::G>" gives "F<b::G>".
std::string short_class_name(const std::string& qualified) {
  const std::size_t angle = qualified.find('<');
  const std::size_t colons = qualified.rfind("::", angle);
  return colons == std::string::npos ? qualified : qualified.substr(colons + 2);
}

}  // namespace

const bool SUPPORTS_HYBRID_IPV6 = probe_hybrid_ipv6();

void detail::debug_repr(std::string_view message, const dispatcher& who) {
  // repr() is built only when DEBUG records would be written.
  if (logger().is_enabled_for(LogLevel::DEBUG)) debug(message, who.repr());
}

DTPHandlerFactory FTPHandler::dtp_handler = dtp_handler_class<DTPHandler>();

std::string _strerror(const std::exception& err) { return strerror_text(err); }

std::string _strerror(const std::exception_ptr& err) { return strerror_text(err); }

// The caller's offset is advanced only when bytes were sent. On 0 or an error it keeps its value.
ssize_t sendfile(int out_fd, int in_fd, std::int64_t* offset, std::size_t count) noexcept {
  off_t off = static_cast<off_t>(*offset);
  const ssize_t n = ::sendfile(out_fd, in_fd, &off, count);
  if (n > 0) *offset = off;
  return n;
}

DTPHandler::DTPHandler(const std::shared_ptr<FTPHandler>& session)
    : AsyncChat(session->ioloop), cmd_channel(session), _start_time(timer()) {}

std::shared_ptr<DTPHandler> DTPHandler::create(Socket sock,
                                               const std::shared_ptr<FTPHandler>& cmd_channel) {
  // Two steps, as for ActiveDTP: setup binds weak callbacks through shared_from_this.
  std::shared_ptr<DTPHandler> self(new DTPHandler(cmd_channel));
  self->setup(std::move(sock));
  return self;
}

void DTPHandler::setup(Socket sock) {
  try {
    attach_socket(std::move(sock));
  } catch (const std::system_error& err) {
    close();
    // An EINVAL from attaching closes silently. Any other attach error also goes to handle_error,
    // which logs it.
    if (err.code().value() != EINVAL) handle_error();
    return;
  }
  if (!connected) {
    close();
    return;
  }
  if (timeout != 0) {
    auto self = std::static_pointer_cast<DTPHandler>(shared_from_this());
    // A repeating timer: every `timeout` seconds handle_timeout compares progress against the
    // previous tick.
    _idler = ioloop->call_every(timeout, bind_weak(self, &DTPHandler::handle_timeout),
                                bind_weak(self, &DTPHandler::handle_error));
  }
}

std::string DTPHandler::repr() const {
  const auto session = cmd_channel.lock();
  std::string out = "<";
  out += short_class_name(detail::demangle(typeid(*this).name()));
  out += '(';
  if (session) out += session->get_repr_info_str();
  out += ")>";
  return out;
}

bool DTPHandler::use_sendfile() {
  const auto session = cmd_channel.lock();
  // Zero-copy sending needs the session's use_sendfile setting, an open file with a real
  // descriptor, and type "i". ASCII data must pass through the producer's conversion instead.
  return session && session->use_sendfile && file_obj && !file_obj->closed() &&
         file_obj->fileno() >= 0 && session->_current_type == "i";
}

void DTPHandler::set_interest(unsigned events) {
  // The loop's mask is changed first, so `_wanted_io_events` records only a mask the loop has
  // accepted.
  modify_ioloop_events(events);
  _wanted_io_events = events;
}

void DTPHandler::push(std::string_view data) {
  _initialized = true;
  set_interest(ioloop->WRITE);
  async_chat::push(data);
}

void DTPHandler::push_with_producer(std::shared_ptr<producer> p) {
  _initialized = true;
  set_interest(ioloop->WRITE);
  if (use_sendfile()) {
    // Sending starts at the file's current position, so a resumed download begins at its offset.
    _offset = file_obj->tell();
    _filefd = file_obj->fileno();
    try {
      initiate_sendfile();
      sendfile_active_ = true;
      return;
    } catch (const detail::GiveUpOnSendfile&) {
    }
  }
  detail::debug_repr("starting transfer using send()", *this);
  async_chat::push_with_producer(std::move(p));
}

void DTPHandler::close_when_done() { async_chat::close_when_done(); }

void DTPHandler::initiate_send() {
  // The loop's interest was set once by push(): no mask bookkeeping per chunk.
  if (sendfile_active_) {
    // Once sendfile is active the producer queue is bypassed; the file descriptor is read
    // directly.
    initiate_sendfile();
    return;
  }
  gather_producer_output();
  async_chat::initiate_send();
}

void DTPHandler::gather_producer_output() {
  // A listing batch is about 20 lines (a kilobyte or two): sent one by one they would cost a
  // send and a loop pass each, and a wake-up of the client. Several batches up to one send's
  // worth go out together; memory stays bounded by that one send.
  if (producer_fifo.empty()) return;
  auto* front = std::get_if<std::shared_ptr<producer>>(&producer_fifo.front());
  // Only a producer at the front is gathered. A string already queued goes out as it is.
  if (!front) return;
  const std::shared_ptr<producer> source = *front;
  std::string gathered;
  // Example: with a 65,536-byte send size and 2 KB batches, about 32 batches go out in one send.
  // An unfinished producer stays queued behind the gathered string.
  while (gathered.size() < ac_out_buffer_size) {
    std::string piece = source->more();
    if (piece.empty()) {
      producer_fifo.pop_front();
      break;
    }
    gathered += piece;
  }
  if (!gathered.empty()) producer_fifo.emplace_front(std::move(gathered));
}

void DTPHandler::initiate_sendfile() {
  // Each call moves at most one buffer; a short one is usually the end of the file, which the
  // next call then finds without waiting for another write event.
  for (std::size_t call = 0; call < std::max<std::size_t>(io_calls_per_event, 1); ++call) {
    const ssize_t sent = sendfile(socket.fileno(), _filefd, &_offset, ac_out_buffer_size);
    if (sent < 0) {
      const int err = errno;
      // A retryable error or EBUSY ends this event. The next write event tries again from the same
      // offset.
      if (detail::is_retry(err) || err == EBUSY) return;
      if (detail::is_disconnected(err)) {
        handle_close();
        return;
      }
      // Once bytes have reached the client, switching to send() would not fit the bytes already
      // written, so the error propagates instead.
      if (tot_bytes_sent == 0) {
        logger().warning("sendfile() failed; falling back on using plain send");
        throw detail::GiveUpOnSendfile();
      }
      throw std::system_error(err, std::generic_category(), "sendfile");
    }
    if (sent == 0) {
      // End of file: the end marker goes too, so handle_close() sees an empty queue.
      discard_buffers();
      // With the queue emptied, handle_close counts the download as complete and replies 226.
      handle_close();
      return;
    }
    tot_bytes_sent += sent;
  }
}

// Turns CR LF into LF. A CR that ends the chunk is held back because its LF may begin the next
// chunk. Example: "a\r" then "\nb" gives "a", then "\r\nb", which becomes "\nb". A lone CR is
// kept.
std::string DTPHandler::_posix_ascii_data_wrapper(std::string chunk) {
  if (_had_cr) chunk.insert(chunk.begin(), CR_BYTE);
  _had_cr = !chunk.empty() && chunk.back() == CR_BYTE;
  if (_had_cr) chunk.pop_back();
  std::size_t out = 0;
  for (std::size_t in = 0; in < chunk.size(); ++in) {
    if (chunk[in] == CR_BYTE && in + 1 < chunk.size() && chunk[in + 1] == '\n') continue;
    chunk[out++] = chunk[in];
  }
  chunk.resize(out);
  return chunk;
}

void DTPHandler::enable_receiving(const std::string& type, const std::string& command) {
  _initialized = true;
  set_interest(ioloop->READ);
  cmd = command;
  if (type == "a") {
    // On a host whose line end is not LF, ASCII uploads are written unconverted.
    _data_wrapper = kHostLineEndIsLF ? &DTPHandler::_posix_ascii_data_wrapper : nullptr;
  } else if (type == "i") {
    _data_wrapper = nullptr;
  } else {
    throw std::invalid_argument("unsupported type '" + type + "'");
  }
  receive = true;
}

double DTPHandler::get_elapsed_time() const { return timer() - _start_time; }

std::size_t DTPHandler::send(std::string_view data) {
  const std::size_t n = AsyncChat::send(data);
  tot_bytes_sent += static_cast<std::int64_t>(n);
  return n;
}

void DTPHandler::handle_read() {
  // At most io_calls_per_event reads per readiness event, and at least one.
  for (std::size_t call = 0; call < std::max<std::size_t>(io_calls_per_event, 1); ++call) {
    if (!receive_chunk()) return;
  }
}

bool DTPHandler::receive_chunk() {
  // A binary upload goes from the receive area to the file without a copy of its own.
  std::string_view chunk;
  try {
    chunk = recv_view(ac_in_buffer_size);
  } catch (const RetryError&) {
    return false;
  } catch (const std::system_error&) {
    handle_error();
    return false;
  }
  // Bytes are counted before conversion, so the total is what crossed the wire. An empty read is
  // the client's end of the upload.
  tot_bytes_received += static_cast<std::int64_t>(chunk.size());
  if (chunk.empty()) {
    transfer_finished = true;
    return false;
  }
  // Less than asked for: the socket is drained, and asking again would only block.
  const bool more = chunk.size() == ac_in_buffer_size && connected && receive;
  std::string converted;
  if (_data_wrapper) {
    converted = (this->*_data_wrapper)(std::string(chunk));
    chunk = converted;
  }
  // With no file the received data is discarded, though still counted.
  if (!file_obj) return more;
  try {
    file_obj->write(chunk);
  } catch (const std::system_error& err) {
    // Wrapped so handle_error can tell a disk failure apart and reply with its reason rather than
    // "Internal error".
    throw detail::FileReadWriteError(err);
  }
  return more;
}

bool DTPHandler::readable() {
  // Before any transfer command has set this channel up, readiness means stray data or an early
  // close from the client.
  if (!receive && !_initialized) {
    // Data or a close before any transfer command: drop the connection without a word.
    close();
    return false;
  }
  return receive;
}

bool DTPHandler::writable() {
  if (receive) return false;
  // Not receiving: write interest while data is queued, and also while not yet connected.
  return !producer_fifo.empty() || !connected;
}

void DTPHandler::handle_timeout() {
  const std::int64_t moved = get_transmitted_bytes();
  // Any bytes moved since the last tick reset the check. A full period with none gives 421 and
  // ends the session once its output is sent.
  if (moved > _lastdata) {
    _lastdata = moved;
    return;
  }
  _resp = {"421 Data connection timed out.", LogLevel::INFO};
  close();
  if (const auto session = cmd_channel.lock()) session->close_when_done();
}

void DTPHandler::handle_error() {
  std::string reason = "Internal error";
  if (const std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const detail::FileReadWriteError& err) {
      reason = _strerror(err);
    } catch (...) {
      if (const auto session = cmd_channel.lock()) session->log_exception(*this);
    }
  }
  _resp = {"426 " + reason + "; transfer aborted.", LogLevel::WARNING};
  detail::contain_close_failure("closing the data channel failed", [&] { close(); });
}

void DTPHandler::handle_close() {
  if (_closed) return;
  // An upload ends normally when the client closes. A download is complete only if nothing is left
  // queued; otherwise the reply is 426 with the byte count.
  transfer_finished = receive || producer_fifo.empty();
  if (transfer_finished) {
    _resp = {"226 Transfer complete.", LogLevel::DEBUG};
  } else {
    _resp = {
        "426 Transfer aborted; " + std::to_string(get_transmitted_bytes()) + " bytes transmitted.",
        LogLevel::DEBUG};
  }
  close();
}

// Called only from close(), after the last chunk, when no LF can follow any more.
void DTPHandler::flush_held_cr() {
  if (!_had_cr) return;
  _had_cr = false;
  try {
    file_obj->write(std::string_view(&CR_BYTE, 1));
  } catch (const std::system_error& err) {
    throw detail::FileReadWriteError(err);
  }
}

void DTPHandler::close() {
  detail::debug_repr("call: close()", *this);
  if (_closed) return;
  // The loop's map may hold the last reference.
  const auto keep = shared_from_this();
  std::exception_ptr failure;
  try {
    // A failure here is kept rather than thrown, so the file, the reply and the session are still
    // dealt with. It is rethrown at the end.
    AsyncChat::close();
  } catch (...) {
    failure = std::current_exception();
  }

  if (file_obj && !file_obj->closed()) {
    try {
      // The client's last byte is a CR that was held back waiting for an LF: it is data.
      if (receive) flush_held_cr();
      file_obj->close();
    } catch (const std::exception& err) {
      // A failed final write or close turns the planned 226 into 426 with the system's reason. A
      // second close is tried, and its own failure is ignored.
      transfer_finished = false;
      _resp = {"426 " + _strerror(err) + "; transfer aborted.", LogLevel::WARNING};
      try {
        file_obj->close();
      } catch (const std::exception&) {
      }
    }
  }

  const auto session = cmd_channel.lock();
  // Whatever the reply, the log line or a hook throws, the session still hears of the close.
  auto step = [&](auto&& fn) {
    try {
      fn();
    } catch (...) {
      // Only the first failure is kept for the rethrow below.
      if (!failure) failure = std::current_exception();
    }
  };
  step([&] {
    if (_resp && session) session->respond(_resp->first, _resp->second);
  });
  if (_idler && !_idler->cancelled()) _idler->cancel();
  step([&] {
    if (file_obj && session) report_file(*session);
  });
  // Outside step(): the session hears of the close even when the reply or the report threw.
  if (session) session->_on_dtp_close();
  if (failure) std::rethrow_exception(failure);
}

void DTPHandler::report_file(FTPHandler& session) {
  const std::string& filename = file_obj->name();
  // Elapsed time rounded to milliseconds, so 1.23456 s becomes 1.235.
  const double elapsed = std::round(get_elapsed_time() * 1000.0) / 1000.0;
  session.log_transfer(cmd, filename, receive, transfer_finished, elapsed, get_transmitted_bytes());
  // Exactly one of the four hooks runs, chosen by direction and completion.
  if (transfer_finished) {
    if (receive)
      session.on_file_received(filename);
    else
      session.on_file_sent(filename);
  } else {
    if (receive)
      session.on_incomplete_file_received(filename);
    else
      session.on_incomplete_file_sent(filename);
  }
}

void DTPHandler::add_repr_info(ReprInfo& info) const {
  if (!file_obj) return;
  info.emplace_back(receive ? "receiving-file" : "sending-file", file_obj->name());
  // The sendfile marker appears only for downloads that actually switched to sendfile.
  if (!receive && sendfile_active_) info.emplace_back("use-sendfile(2)", true);
  info.emplace_back("bytes-trans", get_transmitted_bytes());
}

}  // namespace quaywire
