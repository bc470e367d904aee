// ASCII-only JSON string escaping for the settings file.
#include "desktop/settings_json.hpp"

#include <utility>

namespace brimlet {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendEscape(std::string& out, unsigned unit) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[unit >> shift & 0xF];
  }
}

// Decodes one code point at `i` and advances past it; malformed input yields U+FFFD for its
// first byte only, so that what follows still decodes.
char32_t decodeOne(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length; a smaller result is an overlong
    // form, such as C0 80 for U+0000, and is rejected below.
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text: only its lead byte is replaced, and each following
  // byte is then decoded on its own.
  if (i + length > s.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

const char* shortEscape(char32_t cp) {
  constexpr std::pair<char32_t, const char*> kEscapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"},
      {'\t', "\\t"}, {'\b', "\\b"},   {'\f', "\\f"}};
  for (const auto& [c, escape] : kEscapes) {
    if (c == cp) return escape;
  }
  return nullptr;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view utf8) {
  out += '"';
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = decodeOne(utf8, i);
    // Short escapes are tried first, so the printable '"' and '\\' are escaped rather than copied.
    if (const char* escape = shortEscape(cp)) {
      out += escape;
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      appendEscape(out, static_cast<unsigned>(cp));
    } else {
      const auto v = static_cast<unsigned>(cp - 0x10000);
      appendEscape(out, 0xD800 | v >> 10);
      appendEscape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

}  // namespace brimlet
