// Command-line parsing for the `quaywire` command. Long options take "--name value" or
// "--name=value"; short ones "-p 21" or "-p21", and flags may be grouped ("-wD").
#include "apps/quaywire/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quaywire::app {
namespace {

// One value per option, used by the switch in parse_options so short and long spellings share one
// code path.
enum class Opt {
  directory, interface, port, username, password, password_file, write, encoding, model,
  max_cons, max_cons_per_ip, timeout, masquerade, passive_ports, debug, version, help
};

struct Spec {
  char short_name;  // 0: long form only
  const char* long_name;
  bool takes_value;
  Opt opt;
};

// Long names are matched exactly and short names by character; entries with short_name 0 are never
// found by find_short, because argv strings contain no NUL.
constexpr Spec kSpecs[] = {
    {'d', "directory", true, Opt::directory},
    {'i', "interface", true, Opt::interface},
    {'p', "port", true, Opt::port},
    {'u', "username", true, Opt::username},
    {'P', "password", true, Opt::password},
    {0, "password-file", true, Opt::password_file},
    {'w', "write", false, Opt::write},
    {0, "encoding", true, Opt::encoding},
    {0, "model", true, Opt::model},
    {0, "max-cons", true, Opt::max_cons},
    {0, "max-cons-per-ip", true, Opt::max_cons_per_ip},
    {0, "timeout", true, Opt::timeout},
    {'n', "masquerade-address", true, Opt::masquerade},
    {'r', "passive-ports", true, Opt::passive_ports},
    {'D', "debug", false, Opt::debug},
    {'V', "version", false, Opt::version},
    {'h', "help", false, Opt::help},
};

const Spec* find_long(const std::string& name) {
  for (const auto& s : kSpecs)
    if (name == s.long_name) return &s;
  return nullptr;
}

const Spec* find_short(char c) {
  for (const auto& s : kSpecs)
    if (s.short_name == c) return &s;
  return nullptr;
}

// Used in error messages: "-p/--port" for an option with both forms, "--timeout" for a long-only
// one.
std::string spelled(const Spec& s) {
  std::string out;
  if (s.short_name) out = std::string("-") + s.short_name + "/";
  return out + "--" + s.long_name;
}

// Only ASCII digits pass, so signs, blanks and hex are rejected before strtoll runs. For example,
// "70000" for --port fails with "70000 is not between 0 and 65535", and a value too large for long
// long is caught through ERANGE.
long long parse_integer(const Spec& s, const std::string& v, long long lo, long long hi) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError("argument " + spelled(s) + ": invalid number '" + v + "'");
  errno = 0;
  long long n = std::strtoll(v.c_str(), nullptr, 10);
  if (errno == ERANGE || n < lo || n > hi)
    throw UsageError("argument " + spelled(s) + ": " + v + " is not between " +
                     std::to_string(lo) + " and " + std::to_string(hi));
  return n;
}

// Accepts fractions such as "2.5" and rejects "5s", "inf", "nan" and negatives. For empty input
// `end` stays null, so `v.empty()` must be tested first, before `*end` is read.
double parse_seconds(const Spec& s, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  double d = v.empty() ? -1 : std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(d) || d < 0)
    throw UsageError("argument " + spelled(s) + ": invalid number of seconds '" + v + "'");
  return d;
}

// The split is at the first dash: "60000-60010" gives (60000, 60010), "-5" fails on its empty left
// side, and "5-3" is rejected as an empty range. Both ends must be between 1 and 65535.
std::pair<int, int> parse_port_range(const Spec& s, const std::string& v) {
  auto dash = v.find('-');
  if (dash == std::string::npos)
    throw UsageError("argument " + spelled(s) + ": expected FROM-TO, got '" + v + "'");
  int from = static_cast<int>(parse_integer(s, v.substr(0, dash), 1, 65535));
  int to = static_cast<int>(parse_integer(s, v.substr(dash + 1), 1, 65535));
  if (from > to)
    throw UsageError("argument " + spelled(s) + ": the range " + v + " is empty");
  return {from, to};
}

// Only the first line is used, and a trailing CR is removed so CR LF files work. An empty file
// yields an empty password, which still counts as given.
std::string read_password_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read the password file '" + path + "'");
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Options parse_options(const std::vector<std::string>& args,
                      const std::optional<std::string>& env_password) {
  Options o;
  // Password sources are collected separately during the scan and resolved only afterwards, so
  // their order on the command line does not matter.
  std::optional<std::string> cli_password, password_file;

  // Flags get an empty value, which they ignore. A repeated option overwrites the earlier value,
  // so the last occurrence wins.
  auto apply = [&](const Spec& s, const std::string& v) {
    switch (s.opt) {
      case Opt::directory: o.directory = v; break;
      case Opt::interface: o.interface = v; break;
      case Opt::port: o.port = static_cast<int>(parse_integer(s, v, 0, 65535)); break;
      case Opt::username: o.username = v; break;
      case Opt::password: cli_password = v; break;
      case Opt::password_file: password_file = v; break;
      case Opt::write: o.write = true; break;
      case Opt::encoding:
        if (v != "utf8" && v != "gbk")
          throw UsageError("argument --encoding: invalid choice '" + v + "' (choose utf8 or gbk)");
        o.encoding = v;
        break;
      case Opt::model:
        if (v != "async" && v != "thread" && v != "process")
          throw UsageError("argument --model: invalid choice '" + v +
                           "' (choose async, thread or process)");
        o.model = v;
        break;
      case Opt::max_cons:
        // 0 is accepted here; the help text describes it as no limit.
        o.max_cons = static_cast<std::size_t>(parse_integer(s, v, 0, 1'000'000'000));
        break;
      case Opt::max_cons_per_ip:
        o.max_cons_per_ip = static_cast<std::size_t>(parse_integer(s, v, 0, 1'000'000'000));
        break;
      case Opt::timeout: o.timeout = parse_seconds(s, v); break;
      case Opt::masquerade: o.masquerade_address = v; break;
      case Opt::passive_ports: o.passive_ports = parse_port_range(s, v); break;
      case Opt::debug: o.debug = true; break;
      case Opt::version: o.version = true; break;
      case Opt::help: o.help = true; break;
    }
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the following argument even if it starts with '-', so "-P -x" takes "-x" as the
    // password. Advancing `i` here makes the outer loop skip that argument.
    auto next_value = [&](const Spec& s) -> std::string {
      if (i + 1 >= args.size()) throw UsageError("argument " + spelled(s) + ": expected a value");
      return args[++i];
    };
    // "--port=21" splits at the first '=' into name "port" and value "21"; "--port 21" takes the
    // value from the next argument. "--port=" passes an empty value, which parse_integer then
    // rejects.
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      auto eq = a.find('=');
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const Spec* s = find_long(name);
      if (!s) throw UsageError("unrecognized option '--" + name + "'");
      if (!s->takes_value) {
        if (eq != std::string::npos)
          throw UsageError("argument " + spelled(*s) + ": takes no value");
        apply(*s, "");
      } else {
        apply(*s, eq != std::string::npos ? a.substr(eq + 1) : next_value(*s));
      }
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // Flags in a group are applied in turn; the first option that takes a value takes the rest
      // of the token or the next argument, and ends the group. So "-wp21" means write plus port
      // 21, and "-wD -p 21" works as well.
      for (std::size_t k = 1; k < a.size(); ++k) {
        const Spec* s = find_short(a[k]);
        if (!s) throw UsageError(std::string("unrecognized option '-") + a[k] + "'");
        if (!s->takes_value) {
          apply(*s, "");
          continue;
        }
        apply(*s, k + 1 < a.size() ? a.substr(k + 1) : next_value(*s));
        break;
      }
    } else {
      // Positional arguments are rejected, as are a bare "-" and a bare "--", which match neither
      // branch above.
      throw UsageError("unexpected argument '" + a + "'");
    }
  }
  // Help and version return before the password checks, so "-h" still works with an incomplete
  // user setup, and no password file is read in that case.
  if (o.help || o.version) return o;

  if (cli_password && password_file)
    throw UsageError("give the password with only one of --password and --password-file");
  // Precedence is command line, then file, then environment; giving both of the first two is an
  // error, while the environment value is silently overridden.
  if (cli_password) {
    o.password = cli_password;
    o.warnings.emplace_back(
        "a password given with -P/--password can be seen by other users in the process list; "
        "prefer --password-file or the QUAYWIRE_PASSWORD environment variable");
  } else if (password_file) {
    o.password = read_password_file(*password_file);
  } else if (env_password) {
    o.password = env_password;
  }
  if (o.username) {
    if (o.username->empty()) throw UsageError("argument -u/--username: empty user name");
    if (!o.password)
      throw UsageError("user '" + *o.username +
                       "' needs a password: --password-file FILE or QUAYWIRE_PASSWORD");
  } else if (cli_password || password_file) {
    throw UsageError("a password needs a user name (-u/--username)");
  }
  return o;
}

std::string help_text() {
  return R"(usage: quaywire [options]

Serves a directory over FTP.

options:
  -d, --directory DIR          directory to serve (default: the current directory)
  -i, --interface ADDR         address to listen on (default: 0.0.0.0, all IPv4
                               addresses; :: for IPv6)
  -p, --port N                 port to listen on (default: 2121)
  -u, --username NAME          the one user allowed in (default: anonymous access)
      --password-file FILE     read that user's password from the first line of FILE
  -P, --password PW            the password on the command line (visible to other
                               users in the process list; prefer the two other ways)
                               the password may also come from QUAYWIRE_PASSWORD
  -w, --write                  read-write access (default: read-only)
      --encoding utf8|gbk      text encoding of the control connection (default: utf8)
      --model async|thread|process
                               one thread for all, a thread per session or a process
                               per session (default: thread)
      --max-cons N             most connections at once (default: 512, 0: no limit)
      --max-cons-per-ip N      most connections from one address (default: 0, no limit)
      --timeout SECONDS        idle time-out of a session (default: 300, 0: none)
  -n, --masquerade-address ADDR
                               address announced in passive-mode replies
  -r, --passive-ports FROM-TO  ports to use for passive data connections
  -D, --debug                  log every command and reply
  -V, --version                print the version and exit
  -h, --help                   print this help and exit
)";
}

}  // namespace quaywire::app
