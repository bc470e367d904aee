// The answer every command handler gives when the session's filesystem view refuses an
// operation: "550 <reason>." with the reason text of the failure.
#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "quaywire/channels/errors.hpp"
#include "quaywire/filesystems/filesystem_error.hpp"

namespace quaywire::detail {

// Runs `fn`. An operating-system error or a FilesystemError is answered on `session` and gives
// false; any other failure passes on (to the session's handle_error()).
template <class Session, class F>
bool answer_view_failure(Session& session, F&& fn) {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (const std::system_error& err) {
    session.respond("550 " + strerror_text(err) + ".");
  } catch (const FilesystemError& err) {
    session.respond("550 " + std::string(err.what()) + ".");
  }
  return false;
}

}  // namespace quaywire::detail
