// FTPHandler: RETR, STOR, APPE, STOU, REST and TYPE. Files are opened under the user's identity
// and handed to the data channel at once or queued until a data connection comes up.
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>

#include "quaywire/filesystems/filesystem_error.hpp"
#include "quaywire/filesystems/posix_path.hpp"
#include "quaywire/handlers/dtp_handler.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/handlers/producers.hpp"
#include "quaywire/text/encoding.hpp"

namespace quaywire {
namespace {

// Closes `file` when an unexpected failure leaves the command before the file is handed on.
class FileGuard {
 public:
  // Holds the file until release(); if the command leaves early the destructor closes it, ignoring
  // any std::exception from close.
  explicit FileGuard(std::shared_ptr<File> file) : file_(std::move(file)) {}
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() {
    if (!file_) return;
    try {
      file_->close();
    } catch (const std::exception&) {
    }
  }
  // Moving the pointer out leaves the guard empty, so its destructor no longer closes the file.
  std::shared_ptr<File> release() { return std::move(file_); }

 private:
  std::shared_ptr<File> file_;
};

// Moves `file` to `offset`, which must not lie beyond its end; on refusal sends the 554 reply
// and returns false.
bool seek_to_restart(FTPHandler& session, File& file, std::int64_t offset) {
  std::string failure;
  try {
    // The size is read by name under the user's identity.
    const std::int64_t size =
        session.run_as_current_user([&] { return session.fs->getsize(file.name()); });
    // An offset equal to the size is allowed; 100 on an 80-byte file gives "554 REST position
    // (100) > file size (80)".
    if (offset > size) {
      session.respond("554 REST position (" + std::to_string(offset) + ") > file size (" +
                      std::to_string(size) + ")");
      return false;
    }
    file.seek(offset);
    return true;
  } catch (const std::system_error& err) {
    failure = _strerror(err);
  } catch (const FilesystemError& err) {
    failure = _strerror(err);
  }
  session.respond("554 " + failure);
  return false;
}

// Opens the file as the logged-in user; a failure is answered with 550 and gives null.
std::shared_ptr<File> open_for_transfer(FTPHandler& h, const std::string& file,
                                        const std::string& mode) {
  try {
    // Filesystem and system errors become a 550 reply with their text; other exceptions pass on to
    // the caller.
    return h.run_as_current_user([&] { return std::shared_ptr<File>(h.fs->open(file, mode)); });
  } catch (const std::system_error& err) {
    h.respond("550 " + _strerror(err) + ".");
  } catch (const FilesystemError& err) {
    h.respond("550 " + _strerror(err) + ".");
  }
  return nullptr;
}

}  // namespace

void FTPHandler::ftp_RETR(const std::string& file) {
  // The restart position is consumed before opening, so a failed open still clears a pending REST.
  const std::int64_t rest_pos = _restart_position;
  _restart_position = 0;
  std::shared_ptr<File> fd = open_for_transfer(*this, file, "rb");
  if (!fd) return;
  FileGuard guard(fd);
  if (rest_pos != 0 && !seek_to_restart(*this, *fd, rest_pos)) return;
  auto producer = std::make_shared<FileProducer>(fd, _current_type);
  // From here the file belongs to the producer and to push_dtp_data, which also receives fd.
  guard.release();
  push_dtp_data(std::shared_ptr<quaywire::producer>(std::move(producer)), true, std::move(fd),
                "RETR");
}

void FTPHandler::ftp_STOR(const std::string& file, const std::string& mode_arg) {
  // APPE reaches here with mode_arg "a"; the command name used in replies and logs follows it.
  const bool append = mode_arg == "a";
  const std::string cmd = append ? "APPE" : "STOR";
  const std::int64_t rest_pos = _restart_position;
  _restart_position = 0;
  // With an offset the file is updated in place, not truncated.
  const std::string mode = rest_pos != 0 ? "r+b" : append ? "ab" : "wb";
  std::shared_ptr<File> fd = open_for_transfer(*this, file, mode);
  if (!fd) return;
  FileGuard guard(fd);
  if (rest_pos != 0 && !seek_to_restart(*this, *fd, rest_pos)) return;

  // With a data connection up the upload starts now with 125; otherwise 150 is sent and the file
  // waits in _in_dtp_queue for the connection.
  if (const auto channel = std::dynamic_pointer_cast<DTPHandler>(data_channel)) {
    respond("125 Data connection already open. Transfer starting.");
    channel->file_obj = guard.release();
    channel->enable_receiving(_current_type, cmd);
  } else {
    respond("150 File status okay. About to open data connection.");
    // A newer upload replaces one still queued, closing that one's file first.
    if (_in_dtp_queue && _in_dtp_queue->file) _in_dtp_queue->file->close();
    _in_dtp_queue = InDTPRequest{guard.release(), cmd};
  }
}

void FTPHandler::ftp_APPE(const std::string& file) {
  // Refused while REST is pending, leaving the restart position in place.
  if (_restart_position != 0) {
    respond("450 Can't APPE while REST request is pending.");
    return;
  }
  ftp_STOR(file, "a");
}

void FTPHandler::ftp_STOU(const std::string& line) {
  if (_restart_position != 0) {
    respond("450 Can't STOU while REST request is pending.");
    return;
  }
  std::string basedir;
  std::string prefix;
  // An argument gives both directory and name prefix: "docs/report" creates a file named "report."
  // plus a unique part in the directory of docs/report; without one the current directory and
  // prefix "ftpd." are used.
  if (!line.empty()) {
    const std::string path = fs->ftp2fs(line);
    auto [head, tail] = detail::split(path);
    basedir = std::move(head);
    prefix = tail + ".";
  } else {
    basedir = fs->ftp2fs(fs->cwd);
    prefix = "ftpd.";
  }
  if (!fs->validpath(basedir)) {
    const std::string msg = quoted(fs->fs2ftp(basedir)) +
                            " points to a path which is outside the user's root directory";
    respond("550 " + msg + ".");
    return;
  }

  std::shared_ptr<File> fd;
  try {
    fd = run_as_current_user(
        [&] { return std::shared_ptr<File>(fs->mkstemp("", prefix, basedir, "wb")); });
  } catch (const std::system_error& err) {
    // EEXIST from mkstemp means no free unique name was found.
    if (err.code() == std::error_code(EEXIST, std::generic_category()))
      respond("450 No usable unique file name found.");
    else
      respond("450 " + _strerror(err) + ".");
    return;
  } catch (const FilesystemError& err) {
    respond("450 " + _strerror(err) + ".");
    return;
  }
  FileGuard guard(fd);
  const std::string filename = fd->name();
  // Write permission is checked on the created file's real name; when refused the file is closed
  // and removed, and a failed removal is ignored.
  if (!authorizer->has_perm(username, 'w', filename)) {
    guard.release()->close();
    try {
      run_as_current_user([&] { fs->remove(filename); });
    } catch (const std::exception&) {
    }
    respond("550 Not enough privileges.");
    return;
  }

  // Replies name only the final component of the created file.
  const std::string name = detail::split(filename).second;
  if (const auto channel = std::dynamic_pointer_cast<DTPHandler>(data_channel)) {
    respond("125 FILE: " + name);
    channel->file_obj = guard.release();
    channel->enable_receiving(_current_type, "STOU");
  } else {
    respond("150 FILE: " + name);
    if (_in_dtp_queue && _in_dtp_queue->file) _in_dtp_queue->file->close();
    _in_dtp_queue = InDTPRequest{guard.release(), "STOU"};
  }
}

void FTPHandler::ftp_REST(const std::string& line) {
  // Offsets are only accepted in binary mode.
  if (_current_type == "a") {
    respond("501 Resuming transfers not allowed in ASCII mode.");
    return;
  }
  std::int64_t marker = -1;
  {
    constexpr std::string_view kBlanks = " \t\n\r\f\v";
    std::string_view text = line;
    // Accepts blanks around an optional sign and decimal digits only: " +300 " gives 300 and "-0"
    // gives 0, while "-5", "12abc", "+-1" and values too large for int64 leave -1 and are refused.
    const std::size_t b = text.find_first_not_of(kBlanks);
    if (b != std::string_view::npos) {
      text = text.substr(b, text.find_last_not_of(kBlanks) - b + 1);
      const bool negative = text.front() == '-';
      if (text.front() == '+' || negative) text.remove_prefix(1);
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // "-0" is zero, not negative.
      if (!text.empty() && text.front() >= '0' && text.front() <= '9' && ec == std::errc() &&
          end == text.data() + text.size() && (!negative || v == 0))
        marker = v;
    }
  }
  if (marker < 0) {
    respond("501 Invalid parameter.");
    return;
  }
  respond("350 Restarting at position " + std::to_string(marker) + ".");
  // The next RETR or STOR reads and clears it; APPE and STOU refuse to run while it is set.
  _restart_position = marker;
}

void FTPHandler::ftp_TYPE(const std::string& line) {
  std::string type;
  // Blanks are dropped and letters upper-cased, so "l 8" becomes "L8" and is taken as binary.
  for (char c : line) {
    if (c == ' ') continue;
    type += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (type == "A" || type == "L7") {
    respond("200 Type set to: ASCII.");
    _current_type = 'a';
  } else if (type == "I" || type == "L8") {
    respond("200 Type set to: Binary.");
    _current_type = 'i';
  } else {
    // The refusal echoes the argument as sent, not the normalized form.
    respond("504 Unsupported type \"" + line + "\".");
  }
}

}  // namespace quaywire
