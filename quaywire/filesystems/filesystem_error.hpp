// The refusal a view (or a view derived from it) raises with a message of its own; the interpreter
// answers it like an operating-system failure, with the message as the reason.
#pragma once

#include <stdexcept>

namespace quaywire {

class FilesystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quaywire
