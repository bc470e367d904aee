// A view without mapping: the client sees the host's real tree, starting in its home, as far as
// the host's own permissions allow.
#pragma once

#include "quaywire/filesystems/abstracted_fs.hpp"

namespace quaywire {

class UnixFilesystem : public AbstractedFS {
 public:
  // Same arguments as AbstractedFS; `cwd` starts at `root` (a real path).
  UnixFilesystem(std::string root, ViewOwner* cmd_channel, std::string encoding);

  std::string ftp2fs(std::string_view ftppath) const override;  // ftpnorm(ftppath)
  std::string fs2ftp(std::string_view fspath) const override;   // unchanged
  bool validpath(std::string_view path) const override;        // always true
};

}  // namespace quaywire
