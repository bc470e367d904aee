// FTPHandler: the checks every command line passes before its handler runs, and the dispatch
// through the member-pointer table.
#include <string>

#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/text/ascii_case.hpp"
#include "quaywire/text/encoding.hpp"

namespace quaywire {
namespace {

// Reads the first three characters as a decimal reply code, so "226 Transfer complete." gives 226;
// any non-digit among them gives 0, and a reply shorter than three characters yields only the
// digits it has.
int reply_code(std::string_view reply) {
  int code = 0;
  for (std::size_t i = 0; i < 3 && i < reply.size(); ++i) {
    if (reply[i] < '0' || reply[i] > '9') return 0;
    code = code * 10 + (reply[i] - '0');
  }
  return code;
}

}  // namespace

// Rows of `base` are copied first and `handlers` then add to or replace them, so a derived table
// can override one handler while keeping the rest; keys absent from `cmds` are dropped from both
// sources, so no handler can exist for a command the table does not know.
DispatchTable FTPHandler::make_dispatch_table(
    const CommandTable& cmds,
    std::initializer_list<std::pair<std::string_view, CommandHandler>> handlers,
    const DispatchTable* base) {
  DispatchTable table;
  if (base) {
    for (const auto& [key, h] : *base)
      if (cmds.contains(key)) table.emplace(key, h);
  }
  for (const auto& [key, h] : handlers)
    if (cmds.contains(key)) table.insert_or_assign(std::string(key), h);
  return table;
}

// Built once, on the first call, and shared by every session that uses it.
const DispatchTable& FTPHandler::plain_dispatch_table() {
  // Handlers of command families that are not written yet are simply absent: their rows answer
  // "502 Command not implemented.".
  static const DispatchTable table = make_dispatch_table(
      proto_cmds, {
                      {"USER", handler_of(&FTPHandler::ftp_USER)},
                      {"PASS", handler_of(&FTPHandler::ftp_PASS)},
                      {"REIN", handler_of(&FTPHandler::ftp_REIN)},
                      {"QUIT", handler_of(&FTPHandler::ftp_QUIT)},
                      {"NOOP", handler_of(&FTPHandler::ftp_NOOP)},
                      {"SYST", handler_of(&FTPHandler::ftp_SYST)},
                      {"PWD", handler_of(&FTPHandler::ftp_PWD)},
                      {"XPWD", handler_of(&FTPHandler::ftp_XPWD)},
                      {"PORT", handler_of(&FTPHandler::ftp_PORT)},
                      {"EPRT", handler_of(&FTPHandler::ftp_EPRT)},
                      {"PASV", handler_of(&FTPHandler::ftp_PASV)},
                      {"EPSV", handler_of(&FTPHandler::ftp_EPSV)},
                      {"ABOR", handler_of(&FTPHandler::ftp_ABOR)},
                      {"RETR", handler_of(&FTPHandler::ftp_RETR)},
                      {"STOR", handler_of(&FTPHandler::ftp_STOR)},
                      {"APPE", handler_of(&FTPHandler::ftp_APPE)},
                      {"STOU", handler_of(&FTPHandler::ftp_STOU)},
                      {"REST", handler_of(&FTPHandler::ftp_REST)},
                      {"TYPE", handler_of(&FTPHandler::ftp_TYPE)},
                      {"CWD", handler_of(&FTPHandler::ftp_CWD)},
                      {"XCWD", handler_of(&FTPHandler::ftp_XCWD)},
                      {"CDUP", handler_of(&FTPHandler::ftp_CDUP)},
                      {"XCUP", handler_of(&FTPHandler::ftp_XCUP)},
                      {"MKD", handler_of(&FTPHandler::ftp_MKD)},
                      {"XMKD", handler_of(&FTPHandler::ftp_XMKD)},
                      {"RMD", handler_of(&FTPHandler::ftp_RMD)},
                      {"XRMD", handler_of(&FTPHandler::ftp_XRMD)},
                      {"DELE", handler_of(&FTPHandler::ftp_DELE)},
                      {"RNFR", handler_of(&FTPHandler::ftp_RNFR)},
                      {"RNTO", handler_of(&FTPHandler::ftp_RNTO)},
                      {"SIZE", handler_of(&FTPHandler::ftp_SIZE)},
                      {"MDTM", handler_of(&FTPHandler::ftp_MDTM)},
                      {"MFMT", handler_of(&FTPHandler::ftp_MFMT)},
                      {"SITE CHMOD", handler_of(&FTPHandler::ftp_SITE_CHMOD)},
                      {"LIST", handler_of(&FTPHandler::ftp_LIST)},
                      {"NLST", handler_of(&FTPHandler::ftp_NLST)},
                      {"MLSD", handler_of(&FTPHandler::ftp_MLSD)},
                      {"MLST", handler_of(&FTPHandler::ftp_MLST)},
                      {"STAT", handler_of(&FTPHandler::ftp_STAT)},
                      {"FEAT", handler_of(&FTPHandler::ftp_FEAT)},
                      {"OPTS", handler_of(&FTPHandler::ftp_OPTS)},
                      {"HELP", handler_of(&FTPHandler::ftp_HELP)},
                      {"SITE HELP", handler_of(&FTPHandler::ftp_SITE_HELP)},
                      {"ALLO", handler_of(&FTPHandler::ftp_ALLO)},
                      {"STRU", handler_of(&FTPHandler::ftp_STRU)},
                      {"MODE", handler_of(&FTPHandler::ftp_MODE)},
                  });
  return table;
}

// `cmd` is the command word and `arg` the rest of the line; each check below answers and logs its
// own refusal and returns, so at most one reply is sent before the handler runs.
void FTPHandler::pre_process_command(const std::string& line, std::string cmd, std::string arg) {
  std::optional<std::string> value;
  if (cmd == "SITE" && !arg.empty()) {
    // For "site chmod 755 f", `cmd` becomes "SITE CHMOD" and `arg` is cut from the raw `line` just
    // past that length plus one blank, giving "755 f".
    cmd = "SITE " + ascii_upper(arg.substr(0, arg.find(' ')));
    arg = line.size() > cmd.size() + 1 ? line.substr(cmd.size() + 1) : std::string();
  }

  // The PASS argument is masked in the debug log so the password is never written.
  if (_log_debug) {
    if (cmd != "PASS")
      logline("<- " + line);
    else
      logline("<- " + line.substr(0, line.find(' ')) + " ******");
  }

  const CommandTable& cmds = get_proto_cmds();
  const CommandRow* row = cmds.find(cmd);
  if (!row) {
    // Clients that do not send the Telnet IP/Synch sequence properly leave bytes before the
    // word: look at its last four letters only.
    const std::string tail = cmd.size() >= 4 ? cmd.substr(cmd.size() - 4) : std::string();
    // Only these three commands are recovered this way; for "xxABOR" the row of ABOR is used and
    // the command continues as "ABOR".
    if (tail == "ABOR" || tail == "STAT" || tail == "QUIT") row = cmds.find(tail);
    if (!row) {
      const std::string msg = "Command \"" + cmd + "\" not understood.";
      respond("500 " + msg);
      // An empty command word is answered but not logged.
      if (!cmd.empty()) log_cmd(cmd, arg, 500, msg);
      return;
    }
    cmd = tail;
  }

  // An argument is checked against the row's rule before login state, so a malformed command gets
  // 501 even before USER and PASS.
  if (arg.empty() && row->arg == Arg::required) {
    const std::string msg = "Syntax error: command needs an argument.";
    respond("501 " + msg);
    log_cmd(cmd, "", 501, msg);
    return;
  }
  if (!arg.empty() && row->arg == Arg::forbidden) {
    const std::string msg = "Syntax error: command does not accept arguments.";
    respond("501 " + msg);
    log_cmd(cmd, arg, 501, msg);
    return;
  }

  // Before login, rows that need authentication are refused, and so is STAT with a path (a bare
  // STAT is allowed); other commands run without the path and permission steps below.
  if (!authenticated) {
    if (row->auth || (cmd == "STAT" && !arg.empty())) {
      const std::string msg = "Log in with USER and PASS first.";
      respond("530 " + msg);
      log_cmd(cmd, arg, 530, msg);
    } else {
      process_command(cmd, arg);
    }
    return;
  }

  // A bare STAT after login goes straight to its handler: no path check, no `_closed` test and no
  // log_cmd from process_command.
  if (cmd == "STAT" && arg.empty()) {
    call_handler("STAT", "", std::nullopt);
    return;
  }

  // Rows with a permission letter get `arg` turned into a filesystem path, checked to be inside
  // the user's root and checked against the authorizer; STOU is left out since it takes no path to
  // check.
  if (row->perm && cmd != "STOU") {
    if (cmd == "CWD" || cmd == "XCWD") {
      arg = fs->ftp2fs(arg.empty() ? "/" : arg);
    } else if (cmd == "CDUP" || cmd == "XCUP") {
      arg = fs->ftp2fs("..");
    } else if (cmd == "LIST") {
      const std::string lower = ascii_lower(arg);
      // These option words are treated as a listing of the current directory, not as a file name.
      if (lower == "-a" || lower == "-l" || lower == "-al" || lower == "-la")
        arg = fs->ftp2fs(fs->cwd);
      else
        arg = fs->ftp2fs(arg.empty() ? fs->cwd : arg);
    } else if (cmd == "STAT") {
      if (arg.find_first_of("*?[") != std::string::npos) {
        const std::string msg = "Globbing not supported.";
        respond("550 " + msg);
        log_cmd(cmd, arg, 550, msg);
        return;
      }
      arg = fs->ftp2fs(arg);
    } else if (cmd == "SITE CHMOD" || cmd == "MFMT") {
      const std::size_t blank = arg.find(' ');
      if (blank == std::string::npos) {
        const std::string msg = "Syntax error: command needs two arguments.";
        respond("501 " + msg);
        log_cmd(cmd, "", 501, msg);
        return;
      }
      value = arg.substr(0, blank);
      arg = fs->ftp2fs(arg.substr(blank + 1));
    } else {
      arg = fs->ftp2fs(arg.empty() ? fs->cwd : arg);
    }

    // The 550 reply shows the path in client form, the log gets the filesystem form.
    if (!fs->validpath(arg)) {
      const std::string msg =
          quoted(fs->fs2ftp(arg)) + " points to a path which is outside the user's root directory";
      respond("550 " + msg + ".");
      log_cmd(cmd, arg, 550, msg);
      return;
    }

    if (!authorizer->has_perm(username, *row->perm, arg)) {
      const std::string msg = "Not enough privileges.";
      respond("550 " + msg);
      log_cmd(cmd, arg, 550, msg);
      return;
    }
  }

  process_command(cmd, arg, value);
}

// `_last_response` is cleared first so that, after the handler, a non-empty value belongs to this
// command and is logged with its code and the text after "NNN "; nothing runs once the session is
// closed.
void FTPHandler::process_command(const std::string& cmd, const std::string& arg,
                                 const std::optional<std::string>& value) {
  if (_closed) return;
  _last_response.clear();
  call_handler(cmd, arg, value);
  if (!_last_response.empty()) {
    log_cmd(cmd, arg, reply_code(_last_response),
            _last_response.size() > 4 ? _last_response.substr(4) : std::string());
  }
}

void FTPHandler::call_handler(const std::string& cmd, const std::string& arg,
                              const std::optional<std::string>& value) {
  // A missing row or an empty handler both answer 502.
  const DispatchTable& table = dispatch_table();
  const auto it = table.find(cmd);
  if (it == table.end() || !it->second) {
    respond("502 Command not implemented.");
    return;
  }
  const CommandHandler& h = it->second;
  // Handlers taking a value get the one split off by pre_process_command, or an empty string when
  // there is none.
  if (h.with_value)
    (this->*h.with_value)(arg, value.value_or(std::string()));
  else
    (this->*h.plain)(arg);
}

}  // namespace quaywire
