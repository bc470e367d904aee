// The listener of a passive data connection (PASV, EPSV): announces its port on the control
// connection, accepts the session's client once and hands the connection to a new data channel.
#pragma once

#include <memory>
#include <optional>

#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/ioloop/acceptor.hpp"

namespace quaywire {

// Registered in the session's loop, which owns it; the session holds it as `_dtp_acceptor`.
// Loop thread only (the session's).
class PassiveDTP : public Acceptor {
 public:
  // Seconds to wait for the client; 0 waits without limit. Written before serving starts.
  static inline double timeout = 30;
  // Listen queue length; nothing (or 0) means the server's backlog.
  static inline std::optional<int> backlog;

  // Binds, listens and sends the 227 (PASV) or 229 (EPSV, `extmode`) reply. A failure throws
  // and leaves nothing registered.
  static std::shared_ptr<PassiveDTP> create(const std::shared_ptr<FTPHandler>& cmd_channel,
                                            bool extmode);

  void handle_accepted(Socket sock, Address addr) override;
  virtual void handle_timeout();
  void handle_error() override;
  void close() override;

  // The session; checked at every use.
  std::weak_ptr<FTPHandler> cmd_channel;

 protected:
  explicit PassiveDTP(const std::shared_ptr<FTPHandler>& cmd_channel);
  void setup(bool extmode);

 private:
  // Binds to `ip` on a port of `passive_ports`, or one the system chooses.
  void bind_passive_port(const std::string& ip, FTPHandler& session);
  // Binds to `ip` on a free port of the system's own ephemeral range.
  void bind_system_range_port(const std::string& ip);
};

// The `passive_dtp` setting for class `P` (PassiveDTP or a class derived from it).
template <class P>
PassiveDTPFactory passive_dtp_class() {
  return [](const std::shared_ptr<FTPHandler>& session, bool extmode) -> std::shared_ptr<Acceptor> {
    return P::create(session, extmode);
  };
}

}  // namespace quaywire
