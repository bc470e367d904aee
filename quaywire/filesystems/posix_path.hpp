// Lexical POSIX path rules (normalise, join, split) and symbolic-link resolution that never
// changes the process's working directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quaywire::detail {

bool isabs(std::string_view path) noexcept;

// Lexical normalisation: "//" kept at the start (exactly two), "." and empty components dropped,
// ".." removes its predecessor (and is dropped at the root), no trailing "/", "" becomes ".".
std::string normpath(std::string_view path);

// `b` when it is absolute, otherwise `a` and `b` with one "/" between them.
std::string join(std::string_view a, std::string_view b);

// {head, tail} around the last "/", trailing slashes of head removed unless head is all slashes.
std::pair<std::string, std::string> split(std::string_view path);

// normpath of `path`, joined first to the process's working directory when relative.
std::string abspath(std::string_view path);

// Throws std::system_error(EINVAL) when `path` holds a NUL: such a path must never reach the host.
void check_path(std::string_view path);

// Throws std::system_error with the generic category, `err` and "`op` 'path'" as context.
[[noreturn]] void throw_os_error(int err, std::string_view op, std::string_view path);

// The absolute, normalised path with every symbolic link resolved; components that do not exist
// (and links that loop or cannot be read) are kept as written. Fails only for a NUL in `path`.
std::string realpath(std::string_view path);

}  // namespace quaywire::detail
