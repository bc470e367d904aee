// The connector of an active data connection (PORT, EPRT): connects to the client from the
// control connection's address and hands the connection to a new data channel.
#pragma once

#include <memory>
#include <string>

#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/ioloop/connector.hpp"

namespace quaywire {

// Registered in the session's loop while connecting; the session holds it as `_dtp_connector`.
// Once the connection is made the socket belongs to the data channel and the connector never
// touches it again. Loop thread only (the session's).
class ActiveDTP : public Connector {
 public:
  // Seconds allowed for the connection; 0: no limit. Written before serving starts.
  static inline double timeout = 30;

  // Starts a non-blocking connect to (`ip`, `port`); the outcome is a reply on the control
  // connection: 200 (connected), 425 (failed) or 421 (timed out).
  static std::shared_ptr<ActiveDTP> create(const std::string& ip, int port,
                                           const std::shared_ptr<FTPHandler>& cmd_channel);

  // The connector never reads, nor writes.
  bool readable() override { return false; }
  void handle_write() override {}
  void handle_connect() override;
  virtual void handle_timeout();
  void handle_close() override;
  void handle_error() override;
  void close() override;

  // The session; checked at every use.
  std::weak_ptr<FTPHandler> cmd_channel;

 protected:
  explicit ActiveDTP(const std::shared_ptr<FTPHandler>& cmd_channel);
  void setup(const std::string& ip, int port);

  std::shared_ptr<detail::CallLater> _idler;
  // "PORT" for a dotted IPv4 target, else "EPRT"; the name used in log_cmd lines.
  std::string _cmd;
  // "ip:port" or "[ip]:port".
  std::string _normalized_addr;
};

// The `active_dtp` setting for class `A` (ActiveDTP or a class derived from it).
template <class A>
ActiveDTPFactory active_dtp_class() {
  return [](const std::string& ip, int port,
            const std::shared_ptr<FTPHandler>& session) -> std::shared_ptr<Connector> {
    return A::create(ip, port, session);
  };
}

}  // namespace quaywire
