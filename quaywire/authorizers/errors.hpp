// The error types of authorizers.
#pragma once

#include <stdexcept>

namespace quaywire {

// The library's general error; the authorizers' errors derive from it.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A general authorizer failure: bad options, an account that does not exist.
class AuthorizerError : public Error {
 public:
  using Error::Error;
};

// A refused login; what() is the text the client is shown.
class AuthenticationFailed : public Error {
 public:
  using Error::Error;
};

}  // namespace quaywire
