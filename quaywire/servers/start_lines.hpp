// The start-up lines of the servers and the small formatting helpers they share.
#pragma once

#include <cstddef>
#include <string>
#include <typeinfo>

namespace quaywire {
class HandlerFactory;
namespace detail {
class IOLoopBase;

// Shortest decimal form: 5 -> "5", 0.25 -> "0.25".
std::string format_number(double v);
// The demangled, qualified name of a type: "quaywire::Epoll".
std::string qualified_name(const std::type_info& type);

// Information lines (model, masquerade address, passive ports), then the debug lines about the
// poller, the interpreter class and its settings.
void write_start_lines(const HandlerFactory& handler, const IOLoopBase& loop,
                       const std::string& model, bool prefork, std::size_t max_cons,
                       std::size_t max_cons_per_ip);

}  // namespace detail
}  // namespace quaywire
