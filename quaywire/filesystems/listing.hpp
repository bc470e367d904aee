// The two listing formats as lazy cursors: the "ls -l" lines of LIST and STAT, and the fact lines
// of MLSD and MLST. Each line is ended by CR LF and encoded in the view's encoding.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quaywire/text/encoding.hpp"

namespace quaywire {

class AbstractedFS;

// A lazy sequence of byte lines; next() gives std::nullopt at the end (and from then on).
class LineIterator {
 public:
  virtual ~LineIterator() = default;
  virtual std::optional<std::string> next() = 0;
};

// The session settings a listing reads through the view's cmd_channel.
struct ListingSettings {
  bool use_gmt_times = true;                 // false: local time
  Errors unicode_errors = Errors::replace;   // for names the encoding cannot represent
};

// The ten-character mode text of "ls -l" ("drwxr-sr-t", "-rwSr--r--", ...).
std::string filemode(mode_t mode);

// Both cursors read settings, encoding and clock at the first next(); a failure to examine an
// entry (std::system_error or FilesystemError) leaves it out when `ignore_err`, else propagates.
// Encoding failures under Errors::strict always propagate.
class ListFormatter final : public LineIterator {
 public:
  ListFormatter(std::shared_ptr<AbstractedFS> fs, std::string basedir,
                std::vector<std::string> listing, bool ignore_err);
  std::optional<std::string> next() override;

 private:
  void start();
  const std::string& user_name(uid_t uid);
  const std::string& group_name(gid_t gid);

  std::shared_ptr<AbstractedFS> fs_;
  std::string basedir_;
  std::vector<std::string> listing_;
  std::size_t index_ = 0;
  bool ignore_err_;
  bool started_ = false;
  ListingSettings settings_;
  std::string encoding_;
  double now_ = 0;
  // Fresh per listing, so each distinct id is looked up once and nothing outlives the listing.
  std::unordered_map<uid_t, std::string> users_;
  std::unordered_map<gid_t, std::string> groups_;
};

class MlsxFormatter final : public LineIterator {
 public:
  MlsxFormatter(std::shared_ptr<AbstractedFS> fs, std::string basedir,
                std::vector<std::string> listing, std::string perms,
                std::vector<std::string> facts, bool ignore_err);
  std::optional<std::string> next() override;

 private:
  void start();

  std::shared_ptr<AbstractedFS> fs_;
  std::string basedir_;
  std::vector<std::string> listing_;
  std::size_t index_ = 0;
  std::string perms_;
  std::vector<std::string> facts_;
  bool ignore_err_;
  bool started_ = false;
  ListingSettings settings_;
  std::string encoding_;
  std::string permdir_, permfile_;
  unsigned wanted_ = 0;  // bit set of the requested facts
};

}  // namespace quaywire
