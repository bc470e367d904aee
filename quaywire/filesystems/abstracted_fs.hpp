// A session's view of the host filesystem: virtual paths ("/" is the user's home) mapped to real
// paths under `root`, the file and directory operations the commands use, and the listings.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quaywire/filesystems/file.hpp"
#include "quaywire/filesystems/filesystem_error.hpp"
#include "quaywire/filesystems/listing.hpp"

namespace quaywire {

using StatResult = struct ::stat;

// What a view reads from the session that owns it (its `cmd_channel`). The interpreter implements
// this; `listing_settings()` is read once at the first line of each listing.
class ViewOwner {
 public:
  virtual ListingSettings listing_settings() const = 0;

 protected:
  ~ViewOwner() = default;
};

class AbstractedFS;

// The interpreter's `abstracted_fs` setting: makes the view of a session at login.
using AbstractedFSFactory = std::function<std::shared_ptr<AbstractedFS>(
    const std::string& root, ViewOwner* cmd_channel, const std::string& encoding)>;

template <class FS>
AbstractedFSFactory make_fs_factory() {
  return [](const std::string& root, ViewOwner* cmd_channel, const std::string& encoding) {
    return std::make_shared<FS>(root, cmd_channel, encoding);
  };
}

// One per session, used only from the session's thread; no process-wide state (never chdir).
// Views live in a std::shared_ptr (the factory makes them so): a listing keeps its view alive.
// Every operation taking a real path fails with std::system_error(EINVAL) when the path holds a
// NUL, and with the host's errno (generic_category) when the host refuses.
class AbstractedFS : public std::enable_shared_from_this<AbstractedFS> {
 public:
  // `root`: the home's real path, absolute, normalised, links resolved (the authorizer's job).
  // `cmd_channel`: the owning session, not owned; the interpreter sets it to nullptr when the
  // session closes (listings then use the ListingSettings defaults).
  AbstractedFS(std::string root, ViewOwner* cmd_channel, std::string encoding);
  virtual ~AbstractedFS() = default;
  AbstractedFS(const AbstractedFS&) = delete;
  AbstractedFS& operator=(const AbstractedFS&) = delete;

  std::string root;
  std::string cwd = "/";  // virtual; trusted, never checked for existence
  ViewOwner* cmd_channel;
  std::string encoding;  // "utf8", "gbk": turns listing lines into bytes

  // --- Path mapping (text only, except where links are resolved); none of these fail except
  // validpath and realpath for a NUL.
  virtual std::string ftpnorm(std::string_view ftppath) const;
  virtual std::string ftp2fs(std::string_view ftppath) const;
  virtual std::string fs2ftp(std::string_view fspath) const;
  virtual bool validpath(std::string_view path) const;
  virtual std::string realpath(std::string_view path) const;

  // --- Operations on real paths.
  // Mode as in open_flags_for_mode ("rb", "wb", "ab", "r+b"); new files get 0666 less the umask.
  virtual std::unique_ptr<File> open(const std::string& filename, std::string_view mode);
  // At most kMkstempAttempts names prefix + 8 random [a-z0-9_] + suffix, created exclusively with
  // 0600 and no final link followed; EEXIST when all of them exist. No `dir`: $TMPDIR or /tmp.
  virtual std::unique_ptr<FileWrapper> mkstemp(std::string_view suffix = "",
                                               std::string_view prefix = "",
                                               std::optional<std::string> dir = std::nullopt,
                                               std::string_view mode = "wb");
  // Checks that `path` may be entered (exists, is a directory, search permission for the
  // effective user) without changing the process's directory; then cwd = fs2ftp(path).
  virtual void chdir(const std::string& path);
  virtual void mkdir(const std::string& path);
  virtual std::vector<std::string> listdir(const std::string& path);  // no "." and ".."
  virtual void rmdir(const std::string& path);
  virtual void remove(const std::string& path);
  virtual void rename(const std::string& src, const std::string& dst);
  virtual void chmod(const std::string& path, mode_t mode);
  virtual StatResult stat(const std::string& path);
  virtual StatResult lstat(const std::string& path);
  virtual std::string readlink(const std::string& path);
  virtual void utime(const std::string& path, double timeval);  // atime = mtime = timeval

  // Never fail: false when the host cannot tell (or the path holds a NUL).
  virtual bool isfile(const std::string& path);
  virtual bool isdir(const std::string& path);
  virtual bool islink(const std::string& path);
  virtual bool lexists(const std::string& path);

  virtual std::int64_t getsize(const std::string& path);
  virtual double getmtime(const std::string& path);
  // The login or group name, or the number as text when the database has no entry.
  virtual std::string get_user_by_uid(uid_t uid);
  virtual std::string get_group_by_gid(gid_t gid);

  // --- Listings (see listing.hpp): lazy cursors over `listing`, each entry examined only when
  // its line is taken. The view must be owned by a std::shared_ptr.
  virtual std::unique_ptr<LineIterator> format_list(std::string basedir,
                                                    std::vector<std::string> listing,
                                                    bool ignore_err = true);
  virtual std::unique_ptr<LineIterator> format_mlsx(std::string basedir,
                                                    std::vector<std::string> listing,
                                                    std::string perms,
                                                    std::vector<std::string> facts,
                                                    bool ignore_err = true);

  // --- Injection points for tests and embedders.
  static constexpr int kMkstempAttempts = 50;
  // Source of the 8-character candidates of mkstemp; default: a per-thread generator seeded
  // from std::random_device.
  void set_tempname_source(std::function<std::string()> source);
  // Wall clock in seconds since the epoch, read once per LIST listing ("now").
  void set_wall_clock(std::function<double()> clock);
  double wall_clock() const;

 private:
  std::function<std::string()> tempname_source_;
  std::function<double()> wall_clock_;
};

}  // namespace quaywire
