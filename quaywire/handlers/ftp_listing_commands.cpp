// FTPHandler: LIST, NLST and MLSD over the data connection, MLST on the control connection.
// LIST and MLSD lines are made lazily while the data channel sends them.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quaywire/filesystems/posix_path.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/handlers/list_lines.hpp"
#include "quaywire/handlers/producers.hpp"
#include "quaywire/handlers/view_failure.hpp"
#include "quaywire/text/encoding.hpp"

namespace quaywire {

using detail::answer_view_failure;

std::unique_ptr<LineIterator> detail::list_lines(FTPHandler& session, const std::string& path) {
  const std::shared_ptr<AbstractedFS>& fs = session.fs;
  if (fs->isdir(path)) {
    std::vector<std::string> listing =
        session.run_as_current_user([&] { return fs->listdir(path); });
    // std::string compares its chars as unsigned, so UTF-8 names sort by code point.
    std::sort(listing.begin(), listing.end());
    return fs->format_list(path, std::move(listing));
  }
  // A missing path fails here rather than giving an empty listing.
  fs->lstat(path);
  auto [basedir, filename] = detail::split(path);
  return fs->format_list(std::move(basedir), {std::move(filename)});
}

void FTPHandler::ftp_LIST(const std::string& path) {
  std::unique_ptr<LineIterator> lines;
  if (!answer_view_failure(*this, [&] { lines = detail::list_lines(*this, path); })) return;
  push_dtp_data(std::make_shared<BufferedIteratorProducer>(std::move(lines)), true, nullptr,
                "LIST");
}

void FTPHandler::ftp_NLST(const std::string& path) {
  std::vector<std::string> listing;
  if (!answer_view_failure(*this, [&] {
        if (fs->isdir(path)) {
          listing = run_as_current_user([&] { return fs->listdir(path); });
        } else {
          fs->lstat(path);
          listing.push_back(detail::split(path).second);
        }
      }))
    return;
  std::sort(listing.begin(), listing.end());
  std::string data;
  for (const std::string& name : listing) {
    data += name;
    data += "\r\n";
  }
  push_dtp_data(quaywire::encode(data, encoding, errors_from_name(unicode_errors)), false, nullptr,
                "NLST");
}

void FTPHandler::ftp_MLSD(const std::string& path) {
  if (!fs->isdir(path)) {
    respond("501 No such directory.");
    return;
  }
  std::vector<std::string> listing;
  if (!answer_view_failure(
          *this, [&] { listing = run_as_current_user([&] { return fs->listdir(path); }); }))
    return;
  // The host's order: clients of MLSD sort for themselves.
  auto lines =
      fs->format_mlsx(path, std::move(listing), authorizer->get_perms(username), _current_facts);
  push_dtp_data(std::make_shared<BufferedIteratorProducer>(std::move(lines)), true, nullptr,
                "MLSD");
}

void FTPHandler::ftp_MLST(const std::string& path) {
  const std::string line = fs->fs2ftp(path);
  auto [basedir, basename] = detail::split(path);
  const std::string perms = authorizer->get_perms(username);
  std::string data;
  if (!answer_view_failure(*this, [&] {
        data = run_as_current_user([&] {
          auto lines = fs->format_mlsx(basedir, {basename}, perms, _current_facts, false);
          std::string out;
          while (auto l = lines->next()) out += *l;
          return out;
        });
      }))
    return;
  data = decode(data);
  // The entry names the whole virtual path, not only the last component.
  data = data.substr(0, data.find(' ')) + " " + line + "\r\n";
  push("250-Listing \"" + line + "\":\r\n");
  push(" " + data);
  respond("250 End MLST.");
}

}  // namespace quaywire
