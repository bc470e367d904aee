// UTF-8 is validated here; GBK goes through glibc iconv with one descriptor per thread and
// direction, since a descriptor carries conversion state and is not safe to share.
#include "quaywire/text/encoding.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace quaywire {

namespace {

// Appended once for each undecodable sequence under Errors::replace.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

enum class Codec { utf8, gbk, unknown };

// Hyphens, underscores and spaces are dropped and ASCII capitals lowered before matching. Example:
// "UTF-8" becomes "utf8" and "CP_936" becomes "cp936". An empty or unmatched name is
// Codec::unknown.
Codec codec_of(std::string_view name) noexcept {
  std::string key;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (key == "utf8" || key == "u8" || key == "utf") return Codec::utf8;
  if (key == "gbk" || key == "cp936" || key == "936" || key == "ms936") return Codec::gbk;
  return Codec::unknown;
}

// Both decode() and encode() go through here, so an unknown name throws std::invalid_argument
// before any byte is read.
Codec require_codec(std::string_view name) {
  Codec codec = codec_of(name);
  if (codec == Codec::unknown) throw std::invalid_argument("unknown encoding: " + std::string(name));
  return codec;
}

// One step of UTF-8: the length of the well-formed sequence at s[i], or, when it is ill-formed,
// the length of its maximal invalid subpart (at least 1) with `valid` false.
struct Utf8Step {
  std::size_t length;
  bool valid;
};

// Precondition: i < s.size(). The following give {1, false}: bare continuation bytes (0x80..0xBF),
// the overlong leads 0xC0 and 0xC1, and 0xF5..0xFF. Example: "\xE0\x80" stops at k=1 because 0x80
// is below lo=0xA0, giving {1, false}.
Utf8Step utf8_step(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true};
  std::size_t need;
  // Only the first continuation byte's range is narrowed: 0xE0 and 0xF0 reject overlong forms,
  // 0xED rejects surrogates, and 0xF4 rejects values past the maximum.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Running out of input after k bytes reports those k bytes as one truncated subpart. Example:
    // "\xE2\x82" at the end gives {2, false}.
    if (i + k >= s.size()) return {k, false};
    unsigned char b = byte(i + k);
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {k, false};
  }
  return {need + 1, true};
}

std::string hex_byte(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// Rebuilds the code point. The mask keeps the lead byte's payload bits (0x7F >> 3 = 0x0F for three
// bytes), then each continuation byte adds 6 bits. Example: E4 B8 AD gives (4<<12)|(0x38<<6)|0x2D
// = 0x4E2D, printed "U+4E2D". `length` must be a valid step length.
std::string describe_char(std::string_view s, std::size_t i, std::size_t length) {
  std::uint32_t cp = static_cast<unsigned char>(s[i]);
  if (length > 1) {
    cp &= 0x7Fu >> length;
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

[[noreturn]] void throw_undecodable(std::string_view encoding, std::string_view bytes,
                                    std::size_t pos, const char* reason) {
  // Position is the index in `bytes` of the first bad byte, and the message names that byte in
  // hex.
  throw UnicodeError(std::string(encoding), pos,
                     std::string(encoding) + " codec can't decode byte " +
                         hex_byte(static_cast<unsigned char>(bytes[pos])) + " in position " +
                         std::to_string(pos) + ": " + reason);
}

[[noreturn]] void throw_unencodable(std::string_view encoding, std::string_view text,
                                    std::size_t pos, std::size_t length, bool valid_utf8) {
  // For well-formed input the message names the code point. For invalid UTF-8 it names the single
  // raw byte, since there is no code point to name.
  std::string what = valid_utf8 ? "character " + describe_char(text, pos, length)
                                : "byte " + hex_byte(static_cast<unsigned char>(text[pos])) +
                                      " (invalid UTF-8)";
  throw UnicodeError(std::string(encoding), pos,
                     std::string(encoding) + " codec can't encode " + what + " in position " +
                         std::to_string(pos));
}

// Per-thread iconv descriptors for GBK, opened on first use and closed when the thread ends.
class GbkConverters {
 public:
  // Runs when the owning thread ends, because the object is thread_local.
  ~GbkConverters() {
    if (to_utf8_ != kNone) iconv_close(to_utf8_);
    if (from_utf8_ != kNone) iconv_close(from_utf8_);
  }
  iconv_t to_utf8() { return get(to_utf8_, "UTF-8", "GBK"); }
  iconv_t from_utf8() { return get(from_utf8_, "GBK", "UTF-8"); }

 private:
  // The value iconv_open returns on failure doubles as "not opened yet".
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  static iconv_t get(iconv_t& cd, const char* to, const char* from) {
    if (cd == kNone) {
      cd = iconv_open(to, from);
      if (cd == kNone) throw std::system_error(errno, std::generic_category(), "iconv_open GBK");
    }
    // Each fetch resets the shift state, so an earlier conversion that stopped midway cannot
    // affect this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return cd;
  }
  iconv_t to_utf8_ = kNone;
  iconv_t from_utf8_ = kNone;
};

GbkConverters& gbk_converters() {
  thread_local GbkConverters converters;
  return converters;
}

// Runs `cd` over `in`, appending to `out`. Returns the offset of the first byte iconv refused
// (with errno-style `err` EILSEQ or EINVAL), or in.size() when everything converted.
std::size_t run_iconv(iconv_t cd, std::string_view in, std::string& out, int& err) {
  char* src = const_cast<char*>(in.data());  // iconv's signature; it never writes the input
  std::size_t left = in.size();
  char buf[4096];
  for (;;) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    std::size_t r = iconv(cd, &src, &left, &dst, &room);
    int e = errno;
    // Output produced before a failure is kept. It is appended before errno is examined.
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (r != static_cast<std::size_t>(-1)) {
      err = 0;
      return in.size();
    }
    // E2BIG only means the local buffer filled up. src and left are already advanced, so the loop
    // continues with an empty buffer.
    if (e == E2BIG) continue;
    if (e != EILSEQ && e != EINVAL) throw std::system_error(e, std::generic_category(), "iconv");
    err = e;
    // The offset is relative to `in`, so callers add it to their own position.
    return static_cast<std::size_t>(src - in.data());
  }
}

bool is_ascii(std::string_view s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Valid sequences are copied unchanged. Each maximal invalid subpart becomes one U+FFFD, or a
// throw under strict. Example: "a\xE2\x82" gives "a" followed by a single U+FFFD, not two.
std::string decode_utf8(std::string_view bytes, std::string_view encoding, Errors errors) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Step step = utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      // "unexpected end of data" is used only when a multi-byte prefix runs to the end of the
      // input. A single bad byte at the end still counts as invalid UTF-8.
      if (errors == Errors::strict)
        throw_undecodable(encoding, bytes, i,
                          i + step.length >= bytes.size() && step.length > 1 ? "unexpected end of data"
                                                                              : "invalid UTF-8");
      out.append(kReplacementChar);
    }
    i += step.length;
  }
  return out;
}

std::string decode_gbk(std::string_view bytes, std::string_view encoding, Errors errors) {
  // ASCII bytes are the same in GBK and UTF-8, so iconv is skipped entirely.
  if (is_ascii(bytes)) return std::string(bytes);
  iconv_t cd = gbk_converters().to_utf8();
  std::string out;
  // A double-byte GBK character usually becomes three UTF-8 bytes, hence the 3/2 estimate.
  out.reserve(bytes.size() * 3 / 2);
  std::size_t i = 0;
  while (i < bytes.size()) {
    int err = 0;
    i += run_iconv(cd, bytes.substr(i), out, err);
    if (err == 0) break;
    if (errors == Errors::strict)
      throw_undecodable(encoding, bytes, i,
                        err == EINVAL ? "incomplete multibyte sequence" : "illegal multibyte sequence");
    out.append(kReplacementChar);
    // A truncated sequence at the end is one bad sequence; otherwise only the lead byte is bad
    // and its follower is read again on its own.
    i = err == EINVAL ? bytes.size() : i + 1;
    // Clears the shift state iconv kept from the refused sequence before the next run.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

// Calls `segment` for each maximal run of well-formed UTF-8 and `bad` for each invalid byte.
template <class Segment, class Bad>
void split_utf8(std::string_view text, Segment segment, Bad bad) {
  // Unlike decode_utf8, bad bytes are reported one at a time (start = ++i), so a truncated
  // two-byte prefix gives two bad() calls. Example: "ab\xFFc" gives segment(0,2), bad(2),
  // segment(3,4).
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    Utf8Step step = utf8_step(text, i);
    if (step.valid) {
      i += step.length;
      continue;
    }
    if (i > start) segment(start, i);
    bad(i);
    start = ++i;
  }
  if (i > start) segment(start, i);
}

// With UTF-8 as target, the output is the input with each invalid byte replaced by '?'.
std::string encode_utf8(std::string_view text, std::string_view encoding, Errors errors) {
  std::string out;
  out.reserve(text.size());
  split_utf8(
      text, [&](std::size_t b, std::size_t e) { out.append(text.substr(b, e - b)); },
      [&](std::size_t i) {
        if (errors == Errors::strict) throw_unencodable(encoding, text, i, 1, false);
        out += '?';
      });
  return out;
}

std::string encode_gbk(std::string_view text, std::string_view encoding, Errors errors) {
  // Pure ASCII is encoded identically in GBK, so it is returned as is.
  if (is_ascii(text)) return std::string(text);
  iconv_t cd = gbk_converters().from_utf8();
  std::string out;
  out.reserve(text.size());
  auto segment = [&](std::size_t b, std::size_t e) {
    while (b < e) {
      int err = 0;
      b += run_iconv(cd, text.substr(b, e - b), out, err);
      if (err == 0) break;
      // The run is well-formed UTF-8, so a refusal means GBK has no such character.
      std::size_t length = utf8_step(text, b).length;
      if (errors == Errors::strict) throw_unencodable(encoding, text, b, length, true);
      out += '?';
      // Skips the whole unmappable character, so one character yields one '?' whatever its UTF-8
      // length.
      b += length;
      // Resets the converter's state after the refused character before the rest of the segment is
      // converted.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  };
  split_utf8(text, segment, [&](std::size_t i) {
    if (errors == Errors::strict) throw_unencodable(encoding, text, i, 1, false);
    out += '?';
  });
  return out;
}

}  // namespace

UnicodeError::UnicodeError(std::string encoding, std::size_t position, const std::string& what)
    : std::runtime_error(what), encoding_(std::move(encoding)), position_(position) {}

// Only these two names are accepted; anything else throws std::invalid_argument.
Errors errors_from_name(std::string_view name) {
  if (name == "strict") return Errors::strict;
  if (name == "replace") return Errors::replace;
  throw std::invalid_argument("unknown error handler name: " + std::string(name));
}

bool is_known_encoding(std::string_view encoding) noexcept {
  return codec_of(encoding) != Codec::unknown;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = utf8_step(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string decode(std::string_view bytes, std::string_view encoding, Errors errors) {
  // Only two codecs exist past require_codec, so anything not UTF-8 is GBK.
  return require_codec(encoding) == Codec::utf8 ? decode_utf8(bytes, encoding, errors)
                                                : decode_gbk(bytes, encoding, errors);
}

std::string encode(std::string_view utf8, std::string_view encoding, Errors errors) {
  return require_codec(encoding) == Codec::utf8 ? encode_utf8(utf8, encoding, errors)
                                                : encode_gbk(utf8, encoding, errors);
}

std::string quoted(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  // Double quotes are used only when the text has a single quote and no double quote; otherwise
  // single quotes. Example: it's gives "it's", while a'b"c gives 'a\'b"c'.
  char quote = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  auto hex = [&](unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    Utf8Step step = utf8_step(text, i);
    // Invalid bytes are escaped one at a time as \xNN, and scanning resumes at the next byte.
    if (!step.valid) {
      hex(c);
      ++i;
      continue;
    }
    if (step.length == 1) {
      // Only the backslash and the chosen quote character are escaped; the other quote stays
      // literal.
      if (c == '\\' || c == static_cast<unsigned char>(quote)) {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        hex(c);
      } else {
        out += static_cast<char>(c);
      }
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      hex(static_cast<unsigned char>(text[i + 1]));  // C1 control U+0080..U+009F
    } else {
      // All other well-formed multi-byte characters are copied unescaped.
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  out += quote;
  return out;
}

}  // namespace quaywire
