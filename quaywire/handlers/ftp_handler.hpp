// The FTP protocol interpreter of one control connection: class-wide settings, session state,
// line collection and checks, dispatch, replies, session logging and the orderly close. The
// command handlers live in one file per command family (ftp_login_commands.cpp, ...).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quaywire/authorizers/authorizer.hpp"
#include "quaywire/authorizers/dummy_authorizer.hpp"
#include "quaywire/channels/simple_producer.hpp"
#include "quaywire/filesystems/abstracted_fs.hpp"
#include "quaywire/filesystems/file.hpp"
#include "quaywire/handlers/proto_cmds.hpp"
#include "quaywire/ioloop/acceptor.hpp"
#include "quaywire/ioloop/async_chat.hpp"
#include "quaywire/ioloop/connector.hpp"
#include "quaywire/log/log.hpp"
#include "quaywire/version.hpp"

namespace quaywire {

class FTPServer;
class FTPHandler;
class DTPHandler;

// The `dtp_handler`, `active_dtp` and `passive_dtp` settings, classes passed as values: they make
// a session's data channel on a connected socket, its active connector and its passive listener
// (dtp_handler.hpp, active_dtp.hpp, passive_dtp.hpp).
using DTPHandlerFactory =
    std::function<std::shared_ptr<DTPHandler>(Socket sock, const std::shared_ptr<FTPHandler>&)>;
using ActiveDTPFactory = std::function<std::shared_ptr<Connector>(
    const std::string& ip, int port, const std::shared_ptr<FTPHandler>&)>;
using PassiveDTPFactory =
    std::function<std::shared_ptr<Acceptor>(const std::shared_ptr<FTPHandler>&, bool extmode)>;

// A session's description: ordered key/value pairs (get_repr_info()).
using ReprValue = std::variant<std::string, bool, std::int64_t>;
using ReprInfo = std::vector<std::pair<std::string, ReprValue>>;

// What the session asks of its data channel; the data channel class implements it. The session
// owns the channel, and the channel calls the session's _on_dtp_close() when it closes.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual void close() = 0;
  // True once any byte has moved on the channel.
  virtual bool transfer_in_progress() const = 0;
  // The channel's pairs of the session description ("ssl-data", "sending-file", ...).
  virtual void add_repr_info(ReprInfo& info) const { (void)info; }
};

// A download or listing waiting for its data connection.
struct OutDTPRequest {
  std::variant<std::string, std::shared_ptr<producer>> data;
  bool isproducer = false;
  std::shared_ptr<File> file;  // the file being sent, or null
  std::string cmd;
};

// An upload waiting for its data connection.
struct InDTPRequest {
  std::shared_ptr<File> file;
  std::string cmd;
};

// A command handler: ftp_XXX(arg), or for SITE CHMOD and MFMT ftp_XXX(path, value) where the
// value (`mode`, `timeval`) was split off the argument before the path was mapped.
struct CommandHandler {
  void (FTPHandler::*plain)(const std::string& arg) = nullptr;
  void (FTPHandler::*with_value)(const std::string& path, const std::string& value) = nullptr;
  explicit operator bool() const { return plain || with_value; }
};

// Command key ("RETR", "SITE CHMOD") to handler, built once per interpreter class.
using DispatchTable = std::map<std::string, CommandHandler, std::less<>>;

// One control session. Created by the server front through a HandlerFactory (handler_factory.hpp)
// on the accepted socket; lives in its loop's socket_map (and, while a failed login waits for its
// delayed answer or a QUIT waits for the data channel, in the timer or itself).
//
// Threads: everything runs on the thread of the session's loop. Class-wide settings are written
// before serving starts and only read afterwards.
//
// A derived class adds handlers by overriding dispatch_table() (see make_dispatch_table()) and
// defines its own create():
//   static std::shared_ptr<MyHandler> create(Socket s, std::shared_ptr<FTPServer> srv,
//                                            detail::IOLoopBase* loop) {
//     return setup(std::shared_ptr<MyHandler>(new MyHandler(std::move(srv), loop)), std::move(s));
//   }
class FTPHandler : public AsyncChat, public ViewOwner {
 public:
  // --- Class-wide settings.
  static inline std::shared_ptr<Authorizer> authorizer = std::make_shared<DummyAuthorizer>();
  static inline AbstractedFSFactory abstracted_fs = make_fs_factory<AbstractedFS>();
  static inline CommandTable proto_cmds = ::quaywire::proto_cmds();
  // Idle time-out of the control connection in seconds; 0 turns it off.
  static inline double timeout = 300;
  static inline std::string banner = std::string("quaywire ") + kVersion + " ready.";
  static inline int max_login_attempts = 3;
  static inline bool permit_foreign_addresses = false;
  static inline bool permit_privileged_ports = false;
  static inline std::optional<std::string> masquerade_address;
  static inline std::map<std::string, std::string> masquerade_address_map;
  static inline std::optional<std::vector<int>> passive_ports;
  static inline bool use_gmt_times = true;
  static inline bool use_sendfile = true;
  static inline bool tcp_no_delay = true;
  // "replace" or "strict".
  static inline std::string unicode_errors = "replace";
  // "%(name)s" placeholders name session fields: remote_ip, remote_port, username, started.
  static inline std::string log_prefix = "%(remote_ip)s:%(remote_port)s-[%(username)s]";
  static inline double auth_failed_timeout = 3;
  // "utf8" or "gbk": decodes command lines, encodes replies, handed to the view at login.
  static inline std::string encoding = "utf8";
  static inline std::vector<std::string> log_cmds_list = {
      "DELE", "RNFR", "RNTO", "MKD", "RMD", "CWD", "XMKD", "XRMD", "XCWD", "REIN", "SITE CHMOD",
      "MFMT"};
  // Defined with the data-connection classes.
  static DTPHandlerFactory dtp_handler;
  static ActiveDTPFactory active_dtp;
  static PassiveDTPFactory passive_dtp;

  // The host filesystem's encoding, named in the reply to an unencodable reply.
  static constexpr const char* kFilesystemEncoding = "utf-8";
  // The longest command line collected, in bytes.
  static constexpr std::size_t kMaxLineLength = 2048;

  // Construction steps 1 to 8 on `sock`. `ioloop` nothing: IOLoop::instance(). The session may be
  // closed (not `connected`) on return; the server then drops it.
  static std::shared_ptr<FTPHandler> create(Socket sock, std::shared_ptr<FTPServer> server,
                                            detail::IOLoopBase* ioloop = nullptr);
  ~FTPHandler() override;

  // --- Session state.
  std::weak_ptr<FTPServer> server;
  std::shared_ptr<AbstractedFS> fs;
  bool authenticated = false;
  std::string username;
  // The accepted password, for the authorizer's impersonation; never logged.
  std::string password;
  int attempted_logins = 0;
  std::shared_ptr<DataChannel> data_channel;
  std::string remote_ip;
  int remote_port = 0;
  // The control connection's own address (asked of the system once: every PASV needs it).
  const Address& local_address();
  // Wall-clock seconds since the epoch at construction.
  double started = 0;
  std::string _last_response;
  std::string _current_type = "a";
  std::int64_t _restart_position = 0;
  bool _quit_pending = false;
  std::string _in_buffer;
  std::size_t _in_buffer_len = 0;
  bool _epsvall = false;
  std::shared_ptr<Acceptor> _dtp_acceptor;
  std::shared_ptr<Connector> _dtp_connector;
  std::optional<InDTPRequest> _in_dtp_queue;
  std::optional<OutDTPRequest> _out_dtp_queue;
  std::vector<std::string> _extra_feats;
  std::vector<std::string> _current_facts;
  std::vector<std::string> _available_facts;
  std::optional<std::string> _rnfr;
  std::shared_ptr<detail::CallLater> _idler;
  bool _log_debug = false;
  std::optional<Address> _local_address;

  // --- Called by the server front.
  // The greeting (after on_connect()).
  virtual void handle();
  virtual void handle_max_cons();
  virtual void handle_max_cons_per_ip();
  // Hand-over to another loop. On the current loop's thread: cancels a running idle timer and
  // returns the seconds it had left. On the new loop's thread: starts an idle timer of
  // `remaining` seconds; the next complete line restarts it with the full `timeout`.
  std::optional<double> suspend_idle_timer();
  void resume_idle_timer(double remaining);

  // --- Channel hooks.
  void collect_incoming_data(std::string_view data) override;
  void found_terminator() override;
  bool readable() override;
  bool writable() override;
  void handle_close() override;
  // Inside a catch block: logs the failure with the session's description and closes.
  void handle_error() override;
  virtual void handle_timeout();
  // The orderly close; only the first call does anything.
  void close() override;
  std::string repr() const override;

  // --- Command processing.
  virtual void pre_process_command(const std::string& line, std::string cmd, std::string arg);
  // Runs the handler of `cmd` and logs the outcome with log_cmd(). `value` is the named value of
  // SITE CHMOD and MFMT.
  virtual void process_command(const std::string& cmd, const std::string& arg,
                               const std::optional<std::string>& value = std::nullopt);
  // The command table of this class (TLS_FTPHandler has its own).
  virtual const CommandTable& get_proto_cmds() const { return proto_cmds; }
  // The handlers of this class by table key, built once per class.
  virtual const DispatchTable& dispatch_table() const { return plain_dispatch_table(); }
  // FTPHandler's own handlers.
  static const DispatchTable& plain_dispatch_table();

  // --- Replies. `resp` is one line without CR LF.
  virtual void respond(const std::string& resp, LogLevel logfun = LogLevel::DEBUG);
  void respond_w_warning(const std::string& resp) { respond(resp, LogLevel::WARNING); }
  // Text: encoded strictly with the session encoding (UnicodeError when it cannot be), then
  // queued without logging. Everything pushed on the control connection goes through here.
  void push(std::string_view text) override;
  // `code` and `text` by the 75-character rule: one line, or "code-text" and then "code ".
  void respond_75(std::string_view code, const std::string& text);
  // Bytes in the session encoding to UTF-8 text, by `unicode_errors`.
  std::string decode(std::string_view bytes) const;

  // --- Session log lines: the prefix, a blank and the message.
  void log(std::string_view message) override { log(message, LogLevel::INFO); }
  virtual void log(std::string_view message, LogLevel logfun);
  // Only in debug style (_log_debug).
  virtual void logline(std::string_view message, LogLevel logfun = LogLevel::DEBUG);
  virtual void logerror(std::string_view message);
  // "unhandled exception in instance %r" at error level, with the trace of the failure being
  // handled; `instance` is the session or its data channel.
  virtual void log_exception(const dispatcher& instance);
  virtual void log_cmd(const std::string& cmd, const std::string& arg, int respcode,
                       const std::string& respstr);
  virtual void log_transfer(const std::string& cmd, const std::string& filename, bool receive,
                            bool completed, double elapsed, std::int64_t bytes);
  std::string log_prefix_text() const;

  // The session's description; `extra_info` replaces pairs of the same key or is appended.
  virtual ReprInfo get_repr_info(const ReprInfo& extra_info = {}) const;
  // As text: key=value joined by ", ", texts as quoted literals.
  std::string get_repr_info_str(const ReprInfo& extra_info = {}) const;

  // ViewOwner: what the view's listings read from the session.
  ListingSettings listing_settings() const override;

  // --- Hooks for derived classes; empty here.
  virtual void on_connect() {}
  virtual void on_disconnect() {}
  virtual void on_login(const std::string& username) { (void)username; }
  virtual void on_login_failed(const std::string& username, const std::string& password) {
    (void)username;
    (void)password;
  }
  virtual void on_logout(const std::string& username) { (void)username; }
  virtual void on_file_sent(const std::string& file) { (void)file; }
  virtual void on_file_received(const std::string& file) { (void)file; }
  virtual void on_incomplete_file_sent(const std::string& file) { (void)file; }
  virtual void on_incomplete_file_received(const std::string& file) { (void)file; }

  // --- Login and session (ftp_login_commands.cpp).
  virtual void handle_auth_failed(std::string msg, const std::string& password);
  virtual void handle_auth_success(const std::string& home, const std::string& password,
                                   const std::string& msg_login);
  virtual void flush_account();
  // Runs `fn` under the logged-in user's identity and returns what it returns; whatever it
  // throws passes on. The impersonation always ends.
  template <class F>
  std::invoke_result_t<F> run_as_current_user(F&& fn);

  // --- Data connections.
  // Closes and forgets a pending passive listener and active connector.
  virtual void _shutdown_connecting_dtp();
  // Called by the data channel whenever it closes, after its final reply.
  virtual void _on_dtp_close();
  // The `dtp_handler` of this class (a derived class may have its own).
  virtual const DTPHandlerFactory& get_dtp_handler() const { return dtp_handler; }
  // ftp_data_commands.cpp: starts the connector after the target checks.
  virtual void _make_eport(const std::string& ip, int port);
  virtual void _make_epasv(bool extmode);
  // Sends `data` (bytes or a producer) over the data channel, or queues it until one exists.
  // `file` is the open file being sent (RETR) or null; `cmd` names the transfer in its log line.
  virtual void push_dtp_data(std::variant<std::string, std::shared_ptr<producer>> data,
                             bool isproducer, std::shared_ptr<File> file, const std::string& cmd);
  // Called by the listener or connector once `data_channel` is set.
  virtual void _on_dtp_connection();

  // --- Command handlers.
  void ftp_USER(const std::string& line);
  void ftp_PASS(const std::string& line);
  void ftp_REIN(const std::string& line);
  void ftp_QUIT(const std::string& line);
  void ftp_NOOP(const std::string& line);
  void ftp_SYST(const std::string& line);
  void ftp_PWD(const std::string& line);
  void ftp_XPWD(const std::string& line);
  // ftp_data_commands.cpp.
  void ftp_PORT(const std::string& line);
  void ftp_EPRT(const std::string& line);
  void ftp_PASV(const std::string& line);
  void ftp_EPSV(const std::string& line);
  void ftp_ABOR(const std::string& line);
  // ftp_transfer_commands.cpp; the path arguments are real paths.
  void ftp_RETR(const std::string& file);
  // `mode` "w" (or empty) replaces, "a" appends (APPE).
  void ftp_STOR(const std::string& file, const std::string& mode = "w");
  void ftp_APPE(const std::string& file);
  void ftp_STOU(const std::string& line);
  void ftp_REST(const std::string& line);
  void ftp_TYPE(const std::string& line);
  // ftp_directory_commands.cpp; the path arguments are real paths.
  void ftp_CWD(const std::string& path);
  void ftp_XCWD(const std::string& path);
  void ftp_CDUP(const std::string& path);
  void ftp_XCUP(const std::string& path);
  void ftp_MKD(const std::string& path);
  void ftp_XMKD(const std::string& path);
  void ftp_RMD(const std::string& path);
  void ftp_XRMD(const std::string& path);
  void ftp_DELE(const std::string& path);
  void ftp_RNFR(const std::string& path);
  void ftp_RNTO(const std::string& path);
  void ftp_SIZE(const std::string& path);
  void ftp_MDTM(const std::string& path);
  void ftp_MFMT(const std::string& path, const std::string& timeval);
  void ftp_SITE_CHMOD(const std::string& path, const std::string& mode);
  // ftp_listing_commands.cpp.
  void ftp_LIST(const std::string& path);
  void ftp_NLST(const std::string& path);
  void ftp_MLSD(const std::string& path);
  void ftp_MLST(const std::string& path);
  // ftp_status_commands.cpp; `path` of STAT is empty or a real path.
  void ftp_STAT(const std::string& path);
  void ftp_FEAT(const std::string& line);
  void ftp_OPTS(const std::string& line);
  void ftp_HELP(const std::string& line);
  void ftp_SITE_HELP(const std::string& line);
  void ftp_ALLO(const std::string& line);
  void ftp_STRU(const std::string& line);
  void ftp_MODE(const std::string& line);

 protected:
  FTPHandler(std::shared_ptr<FTPServer> server, detail::IOLoopBase* ioloop);

  // Runs the construction steps on `sock` and returns `self`.
  template <class H>
  static std::shared_ptr<H> setup(std::shared_ptr<H> self, Socket sock) {
    static_cast<FTPHandler&>(*self).start_session(std::move(sock));
    return self;
  }

  // `handlers` as a member-pointer table, keeping the keys of `cmds` only, on top of `base`.
  // A derived class's handlers convert with handler_of():
  //   static const DispatchTable t = make_dispatch_table(tls_table,
  //       {{"AUTH", handler_of(&TLS_FTPHandler::ftp_AUTH)}}, &plain_dispatch_table());
  static DispatchTable make_dispatch_table(
      const CommandTable& cmds, std::initializer_list<std::pair<std::string_view, CommandHandler>> handlers,
      const DispatchTable* base = nullptr);
  template <class D>
  static CommandHandler handler_of(void (D::*fn)(const std::string&)) {
    static_assert(std::is_base_of_v<FTPHandler, D>);
    return {static_cast<void (FTPHandler::*)(const std::string&)>(fn), nullptr};
  }
  template <class D>
  static CommandHandler handler_of(void (D::*fn)(const std::string&, const std::string&)) {
    static_assert(std::is_base_of_v<FTPHandler, D>);
    return {nullptr, static_cast<void (FTPHandler::*)(const std::string&, const std::string&)>(fn)};
  }

  // True when the control connection is secured (the TLS layer answers).
  virtual bool secured() const { return false; }
  // Replaces the idle timer by one of `seconds`.
  void start_idle_timer(double seconds);

 private:
  void start_session(Socket sock);
  // Calls the handler of `cmd` from the dispatch table; "502 Command not implemented." without.
  void call_handler(const std::string& cmd, const std::string& arg,
                    const std::optional<std::string>& value);
  void after_auth_delay(const std::string& username, const std::string& password,
                        const std::string& msg);
  // Closes the files of queued transfers and drops both queues.
  void drop_dtp_queues();

  // Seconds the running idle timer was created with (a resumed one counts down less).
  double idle_delay_ = 0;
  // Keeps the session alive while it is out of its loop after QUIT, until close().
  std::shared_ptr<FTPHandler> quit_keepalive_;
};

template <class F>
std::invoke_result_t<F> FTPHandler::run_as_current_user(F&& fn) {
  using R = std::invoke_result_t<F>;
  const std::shared_ptr<Authorizer> auth = authorizer;
  const std::string user = username;
  auth->impersonate_user(user, password);
  if constexpr (std::is_void_v<R>) {
    try {
      std::invoke(std::forward<F>(fn));
    } catch (...) {
      auth->terminate_impersonation(user);
      throw;
    }
    auth->terminate_impersonation(user);
  } else {
    R result = [&]() -> R {
      try {
        return std::invoke(std::forward<F>(fn));
      } catch (...) {
        auth->terminate_impersonation(user);
        throw;
      }
    }();
    auth->terminate_impersonation(user);
    return result;
  }
}

}  // namespace quaywire
