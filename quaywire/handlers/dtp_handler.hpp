// The server side of one data connection: sends bytes, producers or (zero-copy) a file, or
// receives an upload into a file, then sends the transfer's final reply on the control
// connection. Also the small shared pieces of the transfer layer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "quaywire/filesystems/file.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/ioloop/async_chat.hpp"
#include "quaywire/log/log_defs.hpp"

namespace quaywire {

// CR, for the ASCII line-end conversions.
inline constexpr char CR_BYTE = '\r';

// Whether the host's text line end is a single LF (the ASCII conversions exist only there).
#ifdef _WIN32
inline constexpr bool kHostLineEndIsLF = false;
#else
inline constexpr bool kHostLineEndIsLF = true;
#endif

// True when a new IPv6 socket also carries IPv4 by default. Computed once, at start-up.
extern const bool SUPPORTS_HYBRID_IPV6;

// The reason text of a failure: the system's message for an operating-system error number, or
// the message of any other error (FilesystemError included).
std::string _strerror(const std::exception& err);
std::string _strerror(const std::exception_ptr& err);

// Zero-copy send of up to `count` bytes of `in_fd` from `*offset` to the socket `out_fd`;
// advances `*offset`, not the file's position. Returns the bytes sent (0 at end of file) or -1
// with errno set.
ssize_t sendfile(int out_fd, int in_fd, std::int64_t* offset, std::size_t count) noexcept;

namespace detail {

// debug() with `who`'s description, which is built only when debug lines are written: a
// session's description is not cheap, and every transfer closes a listener or connector and a
// channel.
void debug_repr(std::string_view message, const dispatcher& who);

// A failure to read or write the transferred file; keeps the operating-system error.
class FileReadWriteError : public std::system_error {
 public:
  explicit FileReadWriteError(const std::system_error& wrapped)
      : std::system_error(wrapped.code(), wrapped.what()) {}
};

// The zero-copy send is abandoned for plain sends.
class GiveUpOnSendfile : public std::exception {
 public:
  const char* what() const noexcept override { return "giving up on sendfile()"; }
};

}  // namespace detail

// One data connection carrying exactly one transfer. Created by PassiveDTP or ActiveDTP through
// the session's `dtp_handler` setting; registered in the session's loop, which owns it, and held
// by the session as its `data_channel` until it closes.
//
// Loop thread only (the session's). A derived class writes its create() like this one's.
class DTPHandler : public AsyncChat, public DataChannel {
 public:
  // Seconds of the stall check; 0 turns it off. Written before serving starts.
  static inline double timeout = 300;
  // Receives, or zero-copy sends, that one loop event may make, each of at most the buffer
  // size: a transfer needs fewer loop passes while one event still moves at most half a
  // megabyte, so sessions sharing a loop keep their turns. 1 is one call per event.
  static inline std::size_t io_calls_per_event = 8;

  // May return a closed channel (peer already gone): check `connected` before handing it over.
  static std::shared_ptr<DTPHandler> create(Socket sock,
                                            const std::shared_ptr<FTPHandler>& cmd_channel);

  std::string repr() const override;
  // True for a binary download of a file with a descriptor when the session allows it.
  virtual bool use_sendfile();
  void push(std::string_view data) override;
  void push_with_producer(std::shared_ptr<producer> p) override;
  // Only queues the end marker (also on an empty queue): the zero-copy send relies on it.
  void close_when_done() override;
  void initiate_send() override;
  virtual void initiate_sendfile();
  virtual std::string _posix_ascii_data_wrapper(std::string chunk);
  // `type` "a" or "i"; anything else throws std::invalid_argument.
  virtual void enable_receiving(const std::string& type, const std::string& cmd);
  std::int64_t get_transmitted_bytes() const { return tot_bytes_sent + tot_bytes_received; }
  // Seconds since the connection was made.
  double get_elapsed_time() const;
  bool transfer_in_progress() const override { return get_transmitted_bytes() != 0; }
  std::size_t send(std::string_view data) override;
  void handle_read() override;
  bool readable() override;
  bool writable() override;
  // The stall check.
  virtual void handle_timeout();
  void handle_error() override;
  void handle_close() override;
  // Sends the final reply, logs the transfer, calls one file hook and the session's
  // _on_dtp_close(); only the first call does anything.
  void close() override;
  void add_repr_info(ReprInfo& info) const override;

  // The owning session; checked at every use.
  std::weak_ptr<FTPHandler> cmd_channel;
  // The transferred file, closed by close(); null for listings.
  std::shared_ptr<File> file_obj;
  bool receive = false;
  bool transfer_finished = false;
  std::int64_t tot_bytes_sent = 0;
  std::int64_t tot_bytes_received = 0;
  // "RETR", "STOR", "APPE", "STOU", "LIST", "NLST" or "MLSD".
  std::string cmd;

 protected:
  explicit DTPHandler(const std::shared_ptr<FTPHandler>& cmd_channel);
  // Construction steps on `sock`: registration, peer address, stall timer.
  void setup(Socket sock);

  std::string (DTPHandler::*_data_wrapper)(std::string) = nullptr;
  std::int64_t _lastdata = 0;
  bool _had_cr = false;
  double _start_time;
  std::optional<std::pair<std::string, LogLevel>> _resp;
  std::int64_t _offset = 0;
  int _filefd = -1;
  std::shared_ptr<detail::CallEvery> _idler;
  bool _initialized = false;

 private:
  void set_interest(unsigned events);
  // One receive and the write of what it brought; false when the event has nothing more to
  // give (would block, end of stream, a short receive, or the channel closed).
  bool receive_chunk();
  // Replaces a producer at the front of the queue by up to one send's worth of its output.
  void gather_producer_output();
  // Writes a CR held back from the last chunk of an ASCII upload.
  void flush_held_cr();
  // The transfer log line and the one file hook that fits the outcome.
  void report_file(FTPHandler& session);

  // The sending step is initiate_sendfile() from the first successful zero-copy call on.
  bool sendfile_active_ = false;
};

// The `dtp_handler` setting for class `D` (DTPHandler or a class derived from it).
template <class D>
DTPHandlerFactory dtp_handler_class() {
  return
      [](Socket sock, const std::shared_ptr<FTPHandler>& session) -> std::shared_ptr<DTPHandler> {
        return D::create(std::move(sock), session);
      };
}

}  // namespace quaywire
