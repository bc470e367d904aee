// FTPHandler: the commands that need nothing but the session itself: NOOP, SYST, PWD, XPWD.
#include <string>

#include "quaywire/handlers/ftp_handler.hpp"

namespace quaywire {

void FTPHandler::ftp_NOOP(const std::string&) { respond("200 I successfully did nothing'."); }

void FTPHandler::ftp_SYST(const std::string&) { respond("215 UNIX Type: L8"); }

void FTPHandler::ftp_PWD(const std::string&) {
  std::string cwd;
  for (char c : fs->cwd) {
    cwd += c;
    if (c == '"') cwd += '"';
  }
  respond("257 \"" + cwd + "\" is the current directory.");
}

void FTPHandler::ftp_XPWD(const std::string& line) { ftp_PWD(line); }

}  // namespace quaywire
