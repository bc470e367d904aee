/*
 * Unit tests for the text layer. They cover conversion between UTF-8 and GBK under the strict and
 * replace error rules, the encoding and position carried by UnicodeError, lookup of encoding names
 * and error rules, UTF-8 validation, conversion on several threads at once, and the quoted literal
 * formatter. Table tests loop over Case arrays under SCOPED_TRACE, so a failing row names its
 * input.
 */
#include "quaywire/text/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quaywire {
namespace {

// The UTF-8 bytes of U+FFFD, which decode writes for each bad sequence under Errors::replace.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Repeats the replacement n times, so fffd(2) is six bytes. Expected outputs count bad sequences
// with it.
std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

TEST(Encoding, GbkRoundTripOfChineseNames) {
  const std::string name = "中文目录 文件.txt";
  const std::string gbk = "\xd6\xd0\xce\xc4\xc4\xbf\xc2\xbc \xce\xc4\xbc\xfe.txt";
  EXPECT_EQ(encode(name, "gbk"), gbk);
  EXPECT_EQ(decode(gbk, "gbk"), name);
  // Encoding names ignore case, and cp936 is accepted as the same encoding as gbk, so mixed
  // spellings still round-trip.
  EXPECT_EQ(decode(encode(name, "GBK"), "cp936"), name);
  EXPECT_EQ(encode(name, "utf8"), name);
  EXPECT_EQ(decode(name, "UTF-8"), name);
}

TEST(Encoding, DecodeReplaceWritesOneReplacementPerBadSequence) {
  struct Case {
    std::string_view encoding, bytes;
    std::string want;
  };
  // A truncated sequence yields one replacement, but each stray continuation byte yields its own.
  // The first row gives 1, then "a", then 2.
  const Case kCases[] = {
      {"utf8", "\xe4\xb8" "a\x80\x80", fffd(1) + "a" + fffd(2)},  // truncated, then two strays
      {"utf8", "\xc0\xaf", fffd(2)},                               // overlong "/"
      {"utf8", "\xed\xa0\x80", fffd(3)},                           // surrogate
      {"utf8", "\xf4\x90\x80\x80", fffd(4)},                       // past U+10FFFF
      {"utf8", "ok\xf0\x9f\x98", "ok" + fffd(1)},                  // truncated at the end
      {"gbk", "a\x81 x", "a" + fffd(1) + " x"},                    // bad trail byte read again
      {"gbk", "\xff\xfe", fffd(2)},
      {"gbk", "\xd6\xd0\xd6", "中" + fffd(1)},                     // incomplete at the end
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.encoding) + ": " + quoted(c.bytes));
    EXPECT_EQ(decode(c.bytes, c.encoding, Errors::replace), c.want);
    // Every row that replace repairs must make strict decoding throw.
    EXPECT_THROW(decode(c.bytes, c.encoding, Errors::strict), UnicodeError);
  }
}

TEST(Encoding, StrictDecodeNamesEncodingAndPosition) {
  try {
    // Bytes 0 to 3 are accepted, so the error is reported at byte index 4 of the input.
    decode("ab\xd6\xd0\xff", "gbk");
    FAIL() << "no exception";
  } catch (const UnicodeError& e) {
    EXPECT_EQ(e.encoding(), "gbk");
    EXPECT_EQ(e.position(), 4u);
    EXPECT_NE(std::string(e.what()).find("gbk"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("position 4"), std::string::npos) << e.what();
  }
}

TEST(Encoding, EncodeReplaceWritesQuestionMarkPerUnencodableCharacter) {
  struct Case {
    std::string_view encoding, text, want;
  };
  const Case kCases[] = {
      {"gbk", "a😀b", "a?b"},
      {"gbk", "é中😀😀", "\xa8\xa6\xd6\xd0??"},
      // A host name that is not UTF-8 is carried as bytes: one "?" per invalid byte.
      {"gbk", "\xff\xfe中", "??\xd6\xd0"},
      {"utf8", "x\xff\xe4\xb8y", "x???y"},
      {"utf8", "😀", "😀"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.encoding) + ": " + quoted(c.text));
    EXPECT_EQ(encode(c.text, c.encoding, Errors::replace), c.want);
  }
}

TEST(Encoding, StrictEncodeNamesTheCharacterAndPosition) {
  try {
    encode("ab😀", "gbk", Errors::strict);
    FAIL() << "no exception";
  } catch (const UnicodeError& e) {
    // Position 2 follows the two characters before the emoji, and the message names the emoji by
    // code point.
    EXPECT_EQ(e.position(), 2u);
    EXPECT_NE(std::string(e.what()).find("U+1F600"), std::string::npos) << e.what();
  }
  // Input that is not UTF-8 fails strict encoding whichever the target encoding.
  EXPECT_THROW(encode("a\x80", "utf8", Errors::strict), UnicodeError);
  EXPECT_THROW(encode("a\x80", "gbk", Errors::strict), UnicodeError);
}

TEST(Encoding, NamesAndErrorRules) {
  for (auto name : {"utf8", "UTF-8", "utf_8", "u8", "gbk", "GBK", "cp936"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_known_encoding(name));
  }
  EXPECT_FALSE(is_known_encoding("latin1"));
  EXPECT_THROW(decode("x", "latin1"), std::invalid_argument);
  EXPECT_THROW(encode("x", "ebcdic"), std::invalid_argument);
  EXPECT_EQ(errors_from_name("strict"), Errors::strict);
  EXPECT_EQ(errors_from_name("replace"), Errors::replace);
  // "ignore" is not an accepted rule name and throws like an unknown encoding.
  EXPECT_THROW(errors_from_name("ignore"), std::invalid_argument);
}

TEST(Encoding, ValidUtf8) {
  EXPECT_TRUE(is_valid_utf8("plain 中文 😀"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_FALSE(is_valid_utf8("a\xe4\xb8"));
}

TEST(Encoding, ThreadsConvertIndependently) {
  // Each thread alternates directions mid-stream; a shared iconv state would garble results.
  std::vector<std::thread> threads;
  // Each thread writes only its own counter, so the counts are read without locking after join.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      // The emoji has no GBK form, so the round trip must give back the name with "?" in its
      // place.
      const std::string name = "文件" + std::to_string(t) + "😀名";
      for (int i = 0; i < 2000; ++i) {
        std::string bytes = encode(name, "gbk", Errors::replace);
        if (decode(bytes, "gbk", Errors::replace) != "文件" + std::to_string(t) + "?名") ++failures[t];
        // A lone lead byte between round trips checks that a failed decode leaves nothing behind
        // for later calls.
        if (decode("\xd6", "gbk", Errors::replace) != kFffd) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(Quoted, PythonLikeLiteral) {
  struct Case {
    std::string_view text, want;
  };
  // Single quotes are used unless the text holds a single quote and no double quote. Backslashes,
  // control bytes and U+0085 are escaped, invalid bytes become \xNN, and printable non-ASCII such
  // as é stays as it is.
  constexpr Case kCases[] = {
      {"/home/user", "'/home/user'"},
      {"a\\b", "'a\\\\b'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"x\n\t\r\x01\x7f\xc2\x85é", "'x\\n\\t\\r\\x01\\x7f\\x85é'"},
      {"bad\xff", "'bad\\xff'"},
      {"", "''"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoted(c.text), c.want);
  }
}

}  // namespace
}  // namespace quaywire
