/*
 * Checks the helpers behind the settings form: validation of port text with its reset message, the
 * decimal integer parser, and the ordering of the recent-directory list. None of them touch files
 * or servers, so each case states its inputs and the exact result.
 */
#include "desktop/setting_vars.hpp"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

TEST(CheckPort, AcceptsOneTo65535WithBlanksAround) {
  struct Case {
    const char* text;
    int port;
  };
  // Surrounding whitespace, a leading plus sign and leading zeros are accepted, so "0021" parses
  // to 21; both ends of the range pass.
  constexpr Case cases[] = {{"21", 21},       {" 990 ", 990}, {"\t2121\n", 2121}, {"1", 1},
                            {"65535", 65535}, {"+80", 80},    {"0021", 21}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PortCheck check = checkPort("IPv4", c.text);
    EXPECT_EQ(check.port, c.port);
    EXPECT_FALSE(check.message);
  }
}

TEST(CheckPort, RefusedTextIsReportedAndResetTo21) {
  for (const char* text :
       {"0", "65536", "abc", "", " ", "-21", "21.0", "2 1", "0x15", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    const PortCheck v4 = checkPort("IPv4", text);
    EXPECT_EQ(v4.port, 21);
    EXPECT_EQ(v4.message, "\n\n!!! 当前 IPv4 设置端口：" + std::string(text) +
                              " 错误，正常范围: 1 ~ 65535，已重设为: 21\n\n");
    EXPECT_EQ(checkPort("IPv6", text).message, "\n\n!!! 当前 IPv6 设置端口：" + std::string(text) +
                                                   " 错误，正常范围: 1 ~ 65535，已重设为: 21\n\n");
  }
}

TEST(ParseDecimalInteger, HandlesSignsAndTheEdgesOf64Bits) {
  EXPECT_EQ(parseDecimalInteger("-9223372036854775808"), std::numeric_limits<long long>::min());
  EXPECT_EQ(parseDecimalInteger("9223372036854775807"), std::numeric_limits<long long>::max());
  // One past the long long maximum is refused instead of wrapping.
  EXPECT_EQ(parseDecimalInteger("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseDecimalInteger(" -5 "), -5);
  EXPECT_EQ(parseDecimalInteger("+-5"), std::nullopt);
  EXPECT_EQ(parseDecimalInteger("5-"), std::nullopt);
}

TEST(DirectoryList, ShownEntryMovesToTheFront) {
  std::vector<std::string> list{"/a", "/b", "/c"};
  orderDirectoryList(list, "/c", "/app");
  EXPECT_EQ(list, (std::vector<std::string>{"/c", "/a", "/b"}));
  // A shown entry that is not in the list leaves the order unchanged, while an empty list instead
  // receives the third argument.
  orderDirectoryList(list, "/elsewhere", "/app");
  EXPECT_EQ(list, (std::vector<std::string>{"/c", "/a", "/b"}));
  std::vector<std::string> empty;
  orderDirectoryList(empty, "", "/app");
  EXPECT_EQ(empty, std::vector<std::string>{"/app"});
}

TEST(DirectoryList, KeepsTheLastTwentyChosen) {
  std::vector<std::string> list;
  // The list is built newest first, so the oldest entry sits at the back.
  for (int i = 20; i >= 1; --i) list.push_back("/d" + std::to_string(i));  // "/d20" newest
  std::vector<std::string> before = list;

  pushRecentDirectory(list, "/d5");  // already listed: only moves
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), "/d5");
  before.erase(std::find(before.begin(), before.end(), "/d5"));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), list.begin() + 1));

  // With twenty entries, a new one goes in front and the back entry is dropped, keeping the size
  // at 20.
  pushRecentDirectory(list, "/new");  // the oldest, "/d1", drops
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), "/new");
  EXPECT_EQ(list[1], "/d5");
  EXPECT_EQ(list.back(), "/d2");
}

}  // namespace
}  // namespace brimlet
