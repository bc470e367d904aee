// Virtual and real paths coincide: the mapping operations become identities.
#include "quaywire/filesystems/unix_filesystem.hpp"

namespace quaywire {

UnixFilesystem::UnixFilesystem(std::string root, ViewOwner* cmd_channel, std::string encoding)
    : AbstractedFS(std::move(root), cmd_channel, std::move(encoding)) {
  cwd = this->root;
}

std::string UnixFilesystem::ftp2fs(std::string_view ftppath) const { return ftpnorm(ftppath); }

std::string UnixFilesystem::fs2ftp(std::string_view fspath) const { return std::string(fspath); }

bool UnixFilesystem::validpath(std::string_view) const { return true; }

}  // namespace quaywire
