// FTPHandler: USER, PASS, REIN and QUIT, the two outcomes of a login attempt and the account
// flush.
#include <string>

#include "quaywire/authorizers/errors.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/ioloop/ioloop_base.hpp"

namespace quaywire {
namespace {

// The refusal as the client sees it: first letter upper-case, the rest lower-case.
std::string capitalize(std::string msg) {
  for (std::size_t i = 0; i < msg.size(); ++i) {
    char& c = msg[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return msg;
}

}  // namespace

void FTPHandler::ftp_USER(const std::string& line) {
  if (!authenticated) {
    respond("331 Username ok, send password.");
  } else {
    flush_account();
    respond("331 Previous account information was flushed, send password.", LogLevel::INFO);
  }
  username = line;
}

void FTPHandler::ftp_PASS(const std::string& line) {
  if (authenticated) {
    respond("503 User already authenticated.");
    return;
  }
  if (username.empty()) {
    respond("503 Login with USER first.");
    return;
  }
  std::string home;
  std::string msg_login;
  try {
    authorizer->validate_authentication(username, line, this);
    home = authorizer->get_home_dir(username);
    msg_login = authorizer->get_msg_login(username);
  } catch (const AuthenticationFailed& err) {
    handle_auth_failed(err.what(), line);
    return;
  } catch (const AuthorizerError& err) {
    handle_auth_failed(err.what(), line);
    return;
  }
  handle_auth_success(home, line, msg_login);
}

void FTPHandler::handle_auth_failed(std::string msg, const std::string& pass) {
  // Nothing more is read from the client until the refusal is sent.
  del_channel();
  if (msg.empty())
    msg = username == "anonymous" ? "Anonymous access not allowed." : "Authentication failed.";
  else
    msg = capitalize(std::move(msg));
  // The timer keeps the session alive while it is out of the loop's map.
  auto self = std::static_pointer_cast<FTPHandler>(shared_from_this());
  ioloop->call_later(
      auth_failed_timeout,
      [self, user = username, pass, msg] { self->after_auth_delay(user, pass, msg); },
      [self] { self->handle_error(); });
  username.clear();
}

void FTPHandler::after_auth_delay(const std::string& user, const std::string& pass,
                                  const std::string& msg) {
  if (!_closed) {
    add_channel();
    ++attempted_logins;
    if (attempted_logins >= max_login_attempts) {
      respond("530 " + msg + " Disconnecting.");
      close_when_done();
    } else {
      respond("530 " + msg);
    }
    log("USER '" + user + "' failed login.");
  }
  on_login_failed(user, pass);
}

void FTPHandler::handle_auth_success(const std::string& home, const std::string& pass,
                                     const std::string& msg_login) {
  respond_75("230", msg_login);
  log("USER '" + username + "' logged in.");
  authenticated = true;
  password = pass;
  attempted_logins = 0;
  fs = abstracted_fs(home, this, encoding);
  on_login(username);
}

void FTPHandler::flush_account() {
  _shutdown_connecting_dtp();
  // A transfer under way is let finish; its outcome is reported as usual.
  if (data_channel && !data_channel->transfer_in_progress()) {
    auto dc = std::move(data_channel);
    data_channel.reset();
    dc->close();
  }
  if (authenticated && !username.empty()) on_logout(username);
  authenticated = false;
  username.clear();
  password.clear();
  attempted_logins = 0;
  _current_type = "a";
  _restart_position = 0;
  _quit_pending = false;
  drop_dtp_queues();
  _rnfr.reset();
}

void FTPHandler::ftp_REIN(const std::string&) {
  flush_account();
  respond("230 Ready for new user.");
}

void FTPHandler::ftp_QUIT(const std::string&) {
  const std::string msg_quit = authenticated ? authorizer->get_msg_quit(username) : "Goodbye.";
  respond_75("221", msg_quit);
  if (data_channel) {
    // The transfer goes on; its close ends the session (_on_dtp_close). Until then the session
    // is out of its loop's map, so it keeps itself.
    _quit_pending = true;
    del_channel();
    quit_keepalive_ = std::static_pointer_cast<FTPHandler>(shared_from_this());
  } else {
    _shutdown_connecting_dtp();
    close_when_done();
  }
  if (authenticated && !username.empty()) on_logout(username);
}

}  // namespace quaywire
