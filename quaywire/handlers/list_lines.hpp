// The LIST lines of a path, shared by LIST (over the data connection) and STAT with a path (over
// the control connection).
#pragma once

#include <memory>
#include <string>

#include "quaywire/filesystems/listing.hpp"

namespace quaywire {

class FTPHandler;

namespace detail {

// A directory's names, read as the session's user and sorted by code point, or the path's own
// entry when it is not a directory (a missing path fails). The lines are made lazily; the view
// fails with std::system_error or FilesystemError.
std::unique_ptr<LineIterator> list_lines(FTPHandler& session, const std::string& path);

}  // namespace detail
}  // namespace quaywire
