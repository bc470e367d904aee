// Reason texts of failures and the compact description of the error being handled.
#pragma once

#include <array>
#include <cerrno>
#include <exception>
#include <string>

namespace quaywire {

// `_strerror` of the system: the host's message for an error number; where it has none, the
// number's symbolic name; failing that "Unknown error N". Any thread.
std::string strerror_text(int err);
// The reason text of a failure: strerror_text() of an operating-system error's number, or the
// message of any other error.
std::string strerror_text(const std::exception& e);
std::string strerror_text(const std::exception_ptr& e);

// The symbolic name of an error number ("ECONNREFUSED"), or "" when unknown.
std::string errno_name(int err);

// The demangled type name of the exception held by `e` ("std::system_error").
std::string exception_type_name(const std::exception_ptr& e);

// What is known of the error being handled. C++ keeps no frames, so the innermost entry
// (file, function, line) and `info` are empty; `type` and `value` are the exception's
// demangled type and message.
struct CompactTraceback {
  std::string file;
  std::string function;
  std::string line;
  std::string type;
  std::string value;
  std::string info;
};

// Call from inside a catch block; without an error being handled it throws
// std::logic_error("traceback does not exist").
CompactTraceback compact_traceback();

namespace detail {

// A demangled type name ("quaywire::AsyncChat").
std::string demangle(const char* mangled);

// The numbers that the base channel's own send() and recv() treat as a lost peer.
inline constexpr std::array<int, 6> DISCONNECTED = {ECONNRESET, ENOTCONN,  ESHUTDOWN,
                                                    ECONNABORTED, EPIPE, EBADF};

inline bool in_disconnected(int err) {
  for (int e : DISCONNECTED)
    if (e == err) return true;
  return false;
}

}  // namespace detail
}  // namespace quaywire
