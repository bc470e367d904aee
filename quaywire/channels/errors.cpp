// Reason texts and the compact description of the error being handled.
#include "quaywire/channels/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace quaywire {

// strerrorname_np() is a GNU extension that returns null for an unknown number; that case becomes
// "".
std::string errno_name(int err) {
  const char* name = ::strerrorname_np(err);
  return name ? name : "";
}

// Tries three sources in turn: the host description, then the symbolic name, then "Unknown error
// N".
std::string strerror_text(int err) {
  if (const char* desc = ::strerrordesc_np(err)) return desc;
  if (std::string name = errno_name(err); !name.empty()) return name;
  return "Unknown error " + std::to_string(err);
}

std::string strerror_text(const std::exception& e) {
  // Only generic and system category codes are errno numbers; other categories, such as
  // getaddrinfo codes, fall back to what().
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    const auto& cat = se->code().category();
    if (cat == std::generic_category() || cat == std::system_category())
      return strerror_text(se->code().value());
  }
  return e.what();
}

std::string strerror_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return strerror_text(ex);
  } catch (...) {
    return exception_type_name(e);
  }
}

namespace detail {

std::string demangle(const char* mangled) {
  int status = 0;
  // The unique_ptr frees the buffer that __cxa_demangle() allocates with malloc.
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  // On any demangling failure the mangled name is returned unchanged.
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

}  // namespace detail

std::string exception_type_name(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (...) {
    // Inside the catch, this reports the dynamic type of the rethrown exception, including non-std
    // types.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? detail::demangle(type->name()) : "unknown";
  }
}

CompactTraceback compact_traceback() {
  const std::exception_ptr current = std::current_exception();
  if (!current) throw std::logic_error("traceback does not exist");
  CompactTraceback tb;
  tb.type = exception_type_name(current);
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    // `value` stays empty for a thrown value that is not a std::exception.
    tb.value = e.what();
  } catch (...) {
  }
  return tb;
}

}  // namespace quaywire
