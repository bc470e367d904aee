// Command-line options of the `quaywire` command: parsing and the help text.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quaywire::app {

struct Options {
  std::string directory;  // empty: the current directory
  std::string interface = "0.0.0.0";
  int port = 2121;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool write = false;
  std::string encoding = "utf8";
  std::string model = "thread";
  std::optional<std::size_t> max_cons;
  std::optional<std::size_t> max_cons_per_ip;
  std::optional<double> timeout;
  std::optional<std::string> masquerade_address;
  std::optional<std::pair<int, int>> passive_ports;
  bool debug = false;
  bool version = false;
  bool help = false;
  // Printed before serving, e.g. about a password given on the command line.
  std::vector<std::string> warnings;
};

// A bad command line; the message is one line without the program name.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses argv[1..]. `env_password` is the value of QUAYWIRE_PASSWORD, if set.
// Throws UsageError for anything the user has to fix.
Options parse_options(const std::vector<std::string>& args,
                      const std::optional<std::string>& env_password);

std::string help_text();

}  // namespace quaywire::app
