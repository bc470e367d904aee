// The interpreter class passed as a value: the server front creates sessions through it and reads
// the class-wide settings it logs at start-up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "quaywire/authorizers/authorizer.hpp"
#include "quaywire/channels/errors.hpp"
#include "quaywire/channels/socket.hpp"
#include "quaywire/handlers/ftp_handler.hpp"

namespace quaywire {

class FTPServer;
namespace detail {
class IOLoopBase;
}

// Any thread for the getters (the settings are written before serving starts); create() on the
// thread of `ioloop`.
class HandlerFactory {
 public:
  virtual ~HandlerFactory() = default;

  // A new session on the accepted socket; check its `connected` flag before using it.
  virtual std::shared_ptr<FTPHandler> create(Socket sock, std::shared_ptr<FTPServer> server,
                                             detail::IOLoopBase* ioloop) const = 0;
  // The interpreter class's qualified name ("quaywire::FTPHandler").
  virtual std::string class_name() const = 0;

  virtual std::optional<std::vector<int>> passive_ports() const = 0;
  virtual std::optional<std::string> masquerade_address() const = 0;
  virtual std::shared_ptr<Authorizer> authorizer() const = 0;
  virtual std::string authorizer_class_name() const = 0;
  virtual bool use_sendfile() const = 0;
  virtual double timeout() const = 0;
  virtual std::string banner() const = 0;
  virtual int max_login_attempts() const = 0;
  // Set only on a TLS interpreter.
  virtual std::optional<std::string> certfile() const = 0;
  virtual std::optional<std::string> keyfile() const = 0;
  virtual bool has_ssl_protocol() const = 0;
  // Builds the TLS interpreter's context once, so a bad certificate fails the server's
  // construction; nothing for a plain interpreter.
  virtual void get_ssl_context() const = 0;
};

// The factory of interpreter class `H` (FTPHandler or a class derived from it, with its own
// static create()). Reads H's settings, so a derived class's own settings win.
template <class H>
class HandlerClass final : public HandlerFactory {
  static_assert(std::is_base_of_v<FTPHandler, H>);

 public:
  std::shared_ptr<FTPHandler> create(Socket sock, std::shared_ptr<FTPServer> server,
                                     detail::IOLoopBase* ioloop) const override {
    static_assert(std::is_same_v<decltype(H::create(std::move(sock), server, ioloop)),
                                 std::shared_ptr<H>>,
                  "the interpreter class needs its own static create()");
    return H::create(std::move(sock), std::move(server), ioloop);
  }
  std::string class_name() const override { return detail::demangle(typeid(H).name()); }

  std::optional<std::vector<int>> passive_ports() const override { return H::passive_ports; }
  std::optional<std::string> masquerade_address() const override {
    return H::masquerade_address;
  }
  std::shared_ptr<Authorizer> authorizer() const override { return H::authorizer; }
  std::string authorizer_class_name() const override {
    const auto auth = H::authorizer;
    return auth ? detail::demangle(typeid(*auth).name()) : "None";
  }
  bool use_sendfile() const override { return H::use_sendfile; }
  double timeout() const override { return H::timeout; }
  std::string banner() const override { return H::banner; }
  int max_login_attempts() const override { return H::max_login_attempts; }
  std::optional<std::string> certfile() const override {
    if constexpr (requires { H::certfile; }) {
      return to_optional(H::certfile);
    } else {
      return std::nullopt;
    }
  }
  std::optional<std::string> keyfile() const override {
    if constexpr (requires { H::keyfile; }) {
      return to_optional(H::keyfile);
    } else {
      return std::nullopt;
    }
  }
  bool has_ssl_protocol() const override { return requires { H::ssl_protocol; }; }
  void get_ssl_context() const override {
    if constexpr (requires { H::get_ssl_context(); }) H::get_ssl_context();
  }

 private:
  template <class T>
  static std::optional<std::string> to_optional(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string>) {
      std::string s = v;
      if (s.empty()) return std::nullopt;
      return s;
    } else {
      return v;
    }
  }
};

// The factory object for interpreter class `H`: FTPServer::create(addr, handler_class<H>()).
template <class H = FTPHandler>
std::shared_ptr<HandlerFactory> handler_class() {
  return std::make_shared<HandlerClass<H>>();
}

}  // namespace quaywire
