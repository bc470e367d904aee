// Start-up lines of the servers.
#include "quaywire/servers/start_lines.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "quaywire/handlers/handler_factory.hpp"
#include "quaywire/ioloop/ioloop_base.hpp"
#include "quaywire/log/log.hpp"
#include "quaywire/text/encoding.hpp"

namespace quaywire::detail {
namespace {

// Zero means no limit: 0 gives "unlimited", 5 gives "5".
std::string limit_text(std::size_t n) { return n == 0 ? "unlimited" : std::to_string(n); }

// Accepts a string-like value, or anything testable and dereferenceable to a string (an optional
// or a pointer). Empty and null both give nullopt, which callers print as "None".
template <class T>
std::optional<std::string> optional_text(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view s = v;
    if (s.empty()) return std::nullopt;
    return std::string(s);
  } else {
    if (!v || v->empty()) return std::nullopt;
    return std::string(*v);
  }
}

}  // namespace

// Whole values below 1e15 in magnitude print as integers; the bound keeps the long long cast in
// range. Anything else uses to_chars' shortest round-trip form. Examples: 5.0 gives "5", 2.5 gives
// "2.5", and 1e16 goes through to_chars.
std::string format_number(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return std::to_string(static_cast<long long>(v));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string qualified_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free as the deleter. A failed demangle
  // (status not 0) falls back to the mangled name.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void write_start_lines(const HandlerFactory& handler, const IOLoopBase& loop,
                       const std::string& model, bool prefork, std::size_t max_cons,
                       std::size_t max_cons_per_ip) {
  Logger& log = logger();
  log.info("concurrency model: " + std::string(prefork ? "prefork + " : "") + model);
  auto masquerade = optional_text(handler.masquerade_address());
  log.info("masquerade (NAT) address: " + masquerade.value_or("None"));
  auto ports = handler.passive_ports();
  std::string ports_text = "None";
  // Only the first and last ports are shown. Example: a list running from 60000 to 60100 prints
  // "60000->60100".
  if (ports && !ports->empty())
    ports_text = std::to_string(ports->front()) + "->" + std::to_string(ports->back());
  log.info("passive ports: " + ports_text);

  // Everything below is built only when DEBUG is enabled, which avoids the string work otherwise.
  if (!log.is_enabled_for(LogLevel::DEBUG)) return;
  log.debug("poller: " + quoted(qualified_name(typeid(loop))));
  auto auth = handler.authorizer_class_name();
  // The "None" sentinel is printed bare; real class names are quoted.
  log.debug("authorizer: " + (auth == "None" ? auth : quoted(auth)));
  log.debug(std::string("use sendfile(2): ") + (handler.use_sendfile() ? "True" : "False"));
  log.debug("handler: " + quoted(handler.class_name()));
  log.debug("max connections: " + limit_text(max_cons));
  log.debug("max connections per ip: " + limit_text(max_cons_per_ip));
  double timeout = handler.timeout();
  // A zero or negative timeout prints as "unlimited".
  log.debug("timeout: " + (timeout > 0 ? format_number(timeout) : "unlimited"));
  log.debug("banner: " + quoted(handler.banner()));
  log.debug("max login attempts: " + std::to_string(handler.max_login_attempts()));
  if (auto cert = optional_text(handler.certfile())) log.debug("SSL certfile: " + quoted(*cert));
  if (auto key = optional_text(handler.keyfile())) log.debug("SSL keyfile: " + quoted(*key));
}

}  // namespace quaywire::detail
