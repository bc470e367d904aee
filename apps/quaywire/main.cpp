// The `quaywire` command: serves one directory over FTP until SIGINT or SIGTERM.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "apps/quaywire/options.hpp"
#include "quaywire/authorizers/dummy_authorizer.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/handlers/handler_factory.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/log/log.hpp"
#include "quaywire/servers/ftp_server.hpp"
#include "quaywire/servers/multiprocess_ftp_server.hpp"
#include "quaywire/servers/threaded_ftp_server.hpp"
#include "quaywire/text/encoding.hpp"
#include "quaywire/version.hpp"

namespace {

// Returned for every command-line or setup problem the user has to fix; a failure to listen or to
// serve returns 1 instead.
constexpr int kUsageError = 2;

int usage_error(const std::string& message) {
  std::cerr << "quaywire: error: " << message << "\n";
  return kUsageError;
}

// Only "async" and "process" are matched by name, so any other model string gets the threaded
// server; parse_options accepts only these three values and defaults to "thread".
std::shared_ptr<quaywire::FTPServer> make_server(const std::string& model,
                                                 const quaywire::Address& address,
                                                 std::shared_ptr<quaywire::HandlerFactory> h) {
  using namespace quaywire;
  if (model == "async") return FTPServer::create(address, std::move(h));
  if (model == "process") return MultiprocessFTPServer::create(address, std::move(h));
  return ThreadedFTPServer::create(address, std::move(h));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quaywire;
  app::Options o;
  try {
    // The environment password is only the fallback; parse_options lets --password or
    // --password-file take precedence over it.
    const char* env = std::getenv("QUAYWIRE_PASSWORD");
    o = app::parse_options(std::vector<std::string>(argv + 1, argv + argc),
                           env ? std::optional<std::string>(env) : std::nullopt);
  } catch (const app::UsageError& e) {
    return usage_error(std::string(e.what()) + " (see --help)");
  }
  if (o.help) {
    std::cout << app::help_text();
    return 0;
  }
  if (o.version) {
    std::cout << "quaywire " << version() << "\n";
    return 0;
  }

  std::error_code ec;
  // With no -d the current directory is served; a relative -d is made absolute so the authorizer
  // gets a full path. If either call fails, `ec` is set and the check below reports the error.
  std::filesystem::path dir = o.directory.empty() ? std::filesystem::current_path(ec)
                                                  : std::filesystem::absolute(o.directory, ec);
  if (ec || !std::filesystem::is_directory(dir, ec))
    return usage_error("argument -d/--directory: no such directory: '" + dir.string() + "'");
  // This check comes before any user or server setup, so an unsupported model exits with status 2
  // and nothing is bound.
  if (o.model == "process" && !MultiprocessFTPServer::available())
    return usage_error("argument --model: process is not available on this system");

  auto authorizer = std::make_shared<DummyAuthorizer>();
  // --write selects the longer permission string; without it the three-letter one is used, which
  // the log line below calls read-only.
  const std::string perm = o.write ? "elradfmwMT" : "elr";
  try {
    // parse_options refuses a user name without a password, so dereferencing `password` here does
    // not hit an empty optional.
    if (o.username)
      authorizer->add_user(*o.username, *o.password, dir.string(), perm);
    else
      authorizer->add_anonymous(dir.string(), perm);
  } catch (const std::exception& e) {
    return usage_error(e.what());
  }

  for (const auto& w : o.warnings) std::cerr << "quaywire: warning: " << w << "\n";
  config_logging(o.debug ? LogLevel::DEBUG : LEVEL);
  install_signal_handlers();

  // These are static settings shared by all handlers and servers, so they are assigned before the
  // server is created and starts serving.
  FTPHandler::authorizer = authorizer;
  FTPHandler::encoding = o.encoding;
  if (o.timeout) FTPHandler::timeout = *o.timeout;
  if (o.masquerade_address) FTPHandler::masquerade_address = *o.masquerade_address;
  if (o.passive_ports) {
    std::vector<int> ports;
    // The range is inclusive: 60000-60002 yields the three ports 60000, 60001 and 60002. The
    // parser guarantees from <= to <= 65535, so the loop ends.
    for (int p = o.passive_ports->first; p <= o.passive_ports->second; ++p) ports.push_back(p);
    FTPHandler::passive_ports = ports;
  }
  if (o.max_cons) FTPServer::max_cons = *o.max_cons;
  if (o.max_cons_per_ip) FTPServer::max_cons_per_ip = *o.max_cons_per_ip;

  std::shared_ptr<FTPServer> server;
  try {
    server = make_server(o.model, Address{o.interface, o.port},
                         std::make_shared<HandlerClass<FTPHandler>>());
  } catch (const std::exception& e) {
    std::cerr << "quaywire: error: cannot listen on " << o.interface << ":" << o.port << ": "
              << e.what() << "\n";
    return 1;
  }
  // The address is read back from the server rather than taken from the options, so the log line
  // reports what the server itself gives.
  Address where = server->address();
  logger().info("serving " + quaywire::quoted(dir.string()) + (o.write ? " read-write" : " read-only") +
                (o.username ? " to user " + quaywire::quoted(*o.username) : " to anonymous users") +
                " on " + where.host + ":" + std::to_string(where.port));
  try {
    server->serve_forever();
  } catch (const std::exception& e) {
    // Only a failure of the wait itself gets here; the sessions' own failures are logged.
    std::cerr << "quaywire: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
