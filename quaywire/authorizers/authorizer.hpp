// What a session asks of its accounts: login, home directory, permission letters, messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quaywire/authorizers/errors.hpp"

namespace quaywire {

class FTPHandler;

// The interpreter's `authorizer` setting. Once configured, the read operations may be called from
// many session threads at once.
class Authorizer {
 public:
  virtual ~Authorizer() = default;

  // Returns when the login is accepted; throws AuthenticationFailed otherwise. `handler` is the
  // session asking (may be null), for authorizers that inspect it.
  virtual void validate_authentication(std::string_view username, std::string_view password,
                                       FTPHandler* handler) const = 0;
  virtual std::string get_home_dir(std::string_view username) const = 0;
  virtual std::string get_perms(std::string_view username) const = 0;
  virtual std::string get_msg_login(std::string_view username) const = 0;
  virtual std::string get_msg_quit(std::string_view username) const = 0;
  virtual bool has_user(std::string_view username) const = 0;
  // Whether the user holds permission letter `perm`, in general or for `path` (an absolute real
  // path on the host).
  virtual bool has_perm(std::string_view username, char perm,
                        std::optional<std::string_view> path = std::nullopt) const = 0;
  // Around every filesystem access of a logged-in session.
  virtual void impersonate_user(std::string_view username, std::string_view password) const = 0;
  virtual void terminate_impersonation(std::string_view username) const = 0;
};

// The account name an operation works with: `anonymous_user` in place of "anonymous" when that
// setting is present and not empty, otherwise `username` itself.
inline std::string_view replace_anonymous(std::string_view username,
                                          const std::optional<std::string>& anonymous_user) {
  if (username == "anonymous" && anonymous_user && !anonymous_user->empty()) return *anonymous_user;
  return username;
}

// Adapts an operation whose first argument is a user name, as above. `anonymous_user` must outlive
// the returned callable.
template <class Op>
  requires(!std::is_convertible_v<Op, std::string_view>)
auto replace_anonymous(Op op, const std::optional<std::string>& anonymous_user) {
  return [op = std::move(op), &anonymous_user](std::string_view username, auto&&... args) {
    return op(replace_anonymous(username, anonymous_user), std::forward<decltype(args)>(args)...);
  };
}

}  // namespace quaywire
