// Text encodings at the system's edges: bytes <-> UTF-8 text for "utf8" and "gbk", with the
// "strict" and "replace" error rules, and the quoted literal used in messages.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quaywire {

enum class Errors { strict, replace };

// "strict" or "replace" (the `unicode_errors` setting); anything else throws std::invalid_argument.
Errors errors_from_name(std::string_view name);

// Raised by the "strict" rule. `position` is a byte offset into the input of decode/encode.
class UnicodeError : public std::runtime_error {
 public:
  UnicodeError(std::string encoding, std::size_t position, const std::string& what);
  const std::string& encoding() const noexcept { return encoding_; }
  std::size_t position() const noexcept { return position_; }

 private:
  std::string encoding_;
  std::size_t position_;
};

// Encoding names are matched case-insensitively, ignoring "-", "_" and blanks: "utf8", "UTF-8",
// "u8"; "gbk", "cp936", "936". decode and encode throw std::invalid_argument for other names.
bool is_known_encoding(std::string_view encoding) noexcept;

// Bytes in `encoding` to UTF-8 text. "replace" writes U+FFFD for each invalid or truncated
// sequence (for UTF-8, per maximal invalid subpart; for GBK, per bad lead byte).
std::string decode(std::string_view bytes, std::string_view encoding,
                   Errors errors = Errors::strict);

// UTF-8 text to bytes in `encoding`. "replace" writes "?" for each character the encoding cannot
// represent. Input that is not valid UTF-8 (host names are carried as their bytes) counts as one
// unencodable character per invalid byte, for every encoding including "utf8".
std::string encode(std::string_view utf8, std::string_view encoding,
                   Errors errors = Errors::strict);

// True when `text` is well-formed UTF-8 (no surrogates, overlongs or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// The quoted literal of messages (Python-repr-like). Single quotes around the text, or double
// quotes when the text holds a ' and no "; inside, a backslash is doubled, the chosen quote is
// written \' (or \"), tab, LF and CR as \t \n \r, other control characters (C0, DEL, C1) as \xNN,
// and each byte of invalid UTF-8 as \xNN. Printable non-ASCII characters are kept.
//   quoted("a\\b") == "'a\\\\b'"    quoted("it's") == "\"it's\""    quoted("x\n") == "'x\\n'"
std::string quoted(std::string_view text);

}  // namespace quaywire
