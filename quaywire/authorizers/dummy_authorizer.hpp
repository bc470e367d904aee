// Virtual users kept in memory, each with a home directory, permission letters (with per-directory
// overrides) and login and quit messages.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quaywire/authorizers/authorizer.hpp"

namespace quaywire {

// Letters for one directory, and whether they also hold for everything below it.
struct PermOverride {
  std::string perm;
  bool recursive = false;
};

// One virtual user. The password is not kept: only a salted digest of it.
struct User {
  std::string pwd_digest;
  bool has_pwd = false;    // the password is not empty
  std::string home;        // real path
  std::string perm;        // exactly as passed
  // Keyed by the case-normal real path of the directory, in order of first addition.
  std::vector<std::pair<std::string, PermOverride>> operms;
  std::string msg_login;
  std::string msg_quit;
};

// Thread-safe: changes take an exclusive lock, the read operations a shared one.
class DummyAuthorizer : public Authorizer {
 public:
  static constexpr std::string_view read_perms = "elr";
  static constexpr std::string_view write_perms = "adfmwMT";

  DummyAuthorizer();
  ~DummyAuthorizer() override;

  // Throws std::invalid_argument: "user %r already exists", "no such directory: %r",
  // "no such permission %r", checked in that order.
  virtual void add_user(std::string_view username, std::string_view password,
                        std::string_view homedir, std::string_view perm = "elr",
                        std::string_view msg_login = "Login successful.",
                        std::string_view msg_quit = "Goodbye.");
  // The user "anonymous" with an empty password, through this class's own add_user.
  void add_anonymous(std::string_view homedir, std::string_view perm = "elr",
                     std::string_view msg_login = "Login successful.",
                     std::string_view msg_quit = "Goodbye.");
  // Throws std::out_of_range for an unknown name.
  void remove_user(std::string_view username);
  // Other letters for `directory` (and, when `recursive`, everything below it). Throws
  // std::invalid_argument for a bad letter, a missing directory, the home itself or a directory
  // outside the home; std::out_of_range for an unknown name.
  void override_perm(std::string_view username, std::string_view directory, std::string_view perm,
                     bool recursive = false);

  void validate_authentication(std::string_view username, std::string_view password,
                               FTPHandler* handler) const override;
  // These three throw std::out_of_range for an unknown name.
  std::string get_home_dir(std::string_view username) const override;
  std::string get_perms(std::string_view username) const override;
  std::string get_msg_login(std::string_view username) const override;
  // "Goodbye." for an unknown name.
  std::string get_msg_quit(std::string_view username) const override;
  bool has_user(std::string_view username) const override;
  // Throws std::out_of_range for an unknown name.
  bool has_perm(std::string_view username, char perm,
                std::optional<std::string_view> path = std::nullopt) const override;
  void impersonate_user(std::string_view username, std::string_view password) const override;
  void terminate_impersonation(std::string_view username) const override;

  // Whether the user has a password of their own, and whether `password` is it (constant time).
  bool has_password(std::string_view username) const;
  bool check_password(std::string_view username, std::string_view password) const;
  // A copy of the user's record, or nothing for an unknown name.
  std::optional<User> user(std::string_view username) const;
  // Changes the user's record under the exclusive lock; throws std::out_of_range for an unknown
  // name.
  void update_user(std::string_view username, const std::function<void(User&)>& change);

  // The letter scan: throws std::invalid_argument "no such permission %r" for a letter outside
  // "elradfmwMT"; for the user "anonymous", writes the warning about write letters to standard
  // output at most once, possibly before a later letter fails.
  void _check_permissions(std::string_view username, std::string_view perm) const;
  // Whether path `a` is `b` or lies below it, comparing whole components.
  static bool _issubpath(std::string_view a, std::string_view b);

 private:
  const User& find_locked(std::string_view username) const;  // needs mutex_ held
  std::string digest(std::string_view password) const;

  std::string salt_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, User, std::less<>> user_table;  // guarded by mutex_
};

}  // namespace quaywire
