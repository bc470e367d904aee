/*
 * Checks the address helpers against fixed tables: dotted IPv4 parsing into a 32-bit value, the
 * label chosen for each address, the FTP link built from an address and port, and the combined
 * tips text and link list. The last test runs on the real machine, so its checks hold for whatever
 * addresses the host has rather than for fixed values.
 */
#include "desktop/address_list.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace brimlet {
namespace {

TEST(IpIntoInt, ReadsFourDottedParts) {
  EXPECT_EQ(ip_into_int("0.0.0.0"), 0u);
  EXPECT_EQ(ip_into_int("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(ip_into_int("255.255.255.255"), 0xFFFFFFFFu);
  // Each rejected form breaks one rule: exactly four parts, each a non-empty run of digits no
  // greater than 255, with no blank or sign anywhere, so a trailing space or a leading minus is
  // refused too.
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1..3.4", "a.b.c.d", "1.2.3.4 ", "-1.2.3.4"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ip_into_int(bad), std::invalid_argument);
  }
}

TEST(AddressLabel, LocalRangesAndCarriers) {
  struct Case {
    const char* address;
    const char* label;
  };
  constexpr Case cases[] = {
      {"10.1.2.3", "[IPv4 局域网] "},        {"172.16.0.1", "[IPv4 局域网] "},
      {"172.31.255.255", "[IPv4 局域网] "},  {"100.64.0.1", "[IPv4 局域网] "},
      {"100.127.255.254", "[IPv4 局域网] "}, {"169.254.3.4", "[IPv4 局域网] "},
      {"192.168.0.1", "[IPv4 局域网] "},     {"172.15.255.255", "[IPv4 公网] "},
      {"172.32.0.1", "[IPv4 公网] "},        {"100.128.0.1", "[IPv4 公网] "},
      {"100.63.255.255", "[IPv4 公网] "},    {"11.0.0.1", "[IPv4 公网] "},
      {"9.255.255.255", "[IPv4 公网] "},     {"127.0.0.1", "[IPv4 公网] "},
      {"192.169.0.1", "[IPv4 公网] "},       {"169.255.0.1", "[IPv4 公网] "},
      {"fe80::1%12", "[IPv6 局域网] "},      {"240e:3a1::1", "[IPv6 电信公网] "},
      {"2408:8000::1", "[IPv6 联通公网] "},  {"2409:8a00::1", "[IPv6 移动/铁通网] "},
      {"2400:cb00::1", "[IPv6 公网] "},      {"FE80::1", "[IPv6 公网] "},
      {"fd00::2", "[IPv6 公网] "},           {"::1", "[IPv6 公网] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(addressLabel(c.address), c.label);
    // is_internal_ip is only checked for IPv4 (no colon), and it must agree exactly with the IPv4
    // local-network label.
    if (std::string_view(c.address).find(':') == std::string_view::npos) {
      EXPECT_EQ(is_internal_ip(c.address), std::string_view(c.label) == "[IPv4 局域网] ");
    }
  }
}

TEST(FtpLink, PortOnlyWhenNot21AndBracketsForIPv6) {
  struct Case {
    const char* address;
    int port;
    const char* link;
  };
  // Port 21 is left out of the link; an IPv6 address goes in brackets, with its zone (%12 or
  // %eth0) kept as written inside them.
  constexpr Case cases[] = {
      {"192.168.1.10", 21, "ftp://192.168.1.10"},
      {"192.168.1.10", 2121, "ftp://192.168.1.10:2121"},
      {"fe80::1%12", 21, "ftp://[fe80::1%12]"},
      {"fe80::1%eth0", 2121, "ftp://[fe80::1%eth0]:2121"},
      {"2001:db8::5", 65535, "ftp://[2001:db8::5]:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(ftpLink(c.address, c.port), c.link);
  }
}

TEST(TipsAndLinks, IPv4FirstThenIPv6EachInOrder) {
  const TipsAndLinks r = buildTipsAndLinks(
      {"fe80::1%12", "192.168.1.10", "240e::2", "8.8.8.8", "192.168.1.10"}, 2121, 21);
  EXPECT_EQ(r.tips, std::string(tipsTitle) +
                        "\n[IPv4 局域网] ftp://192.168.1.10:2121"
                        "\n[IPv4 公网] ftp://8.8.8.8:2121"
                        "\n[IPv4 局域网] ftp://192.168.1.10:2121"
                        "\n[IPv6 局域网] ftp://[fe80::1%12]"
                        "\n[IPv6 电信公网] ftp://[240e::2]");
  EXPECT_EQ(r.links, (std::vector<std::string>{"ftp://192.168.1.10:2121", "ftp://8.8.8.8:2121",
                                               "ftp://192.168.1.10:2121", "ftp://[fe80::1%12]",
                                               "ftp://[240e::2]"}));
  EXPECT_TRUE(r.hasIPv6);
}

TEST(TipsAndLinks, OnlyIPv4MeansNoIPv6) {
  // The ports are swapped here: IPv4 gets 21 and drops it from the link, and the IPv6 port is
  // never used.
  const TipsAndLinks r = buildTipsAndLinks({"10.0.0.2"}, 21, 2121);
  EXPECT_EQ(r.tips, std::string(tipsTitle) + "\n[IPv4 局域网] ftp://10.0.0.2");
  EXPECT_EQ(r.links, std::vector<std::string>{"ftp://10.0.0.2"});
  EXPECT_FALSE(r.hasIPv6);

  const TipsAndLinks none = buildTipsAndLinks({}, 21, 21);
  // With no addresses, the tips are the title alone, with no newline after it.
  EXPECT_EQ(none.tips, tipsTitle);
  EXPECT_TRUE(none.links.empty());
  EXPECT_FALSE(none.hasIPv6);
}

TEST(HostAddresses, NumericAndWithoutLoopback) {
  for (const std::string& address : hostAddresses()) {
    SCOPED_TRACE(address);
    EXPECT_NE(address, "127.0.0.1");
    EXPECT_NE(address, "::1");
    // Sixteen bytes are enough for either an IPv4 or an IPv6 result of inet_pton.
    unsigned char buffer[16];
    if (address.find(':') == std::string::npos) {
      EXPECT_EQ(inet_pton(AF_INET, address.c_str(), buffer), 1);
      EXPECT_NO_THROW(ip_into_int(address));
    } else {
      // The zone after % is cut off first, because inet_pton does not accept it.
      const std::string bare = address.substr(0, address.find('%'));
      EXPECT_EQ(inet_pton(AF_INET6, bare.c_str(), buffer), 1);
      // A link-local address is useless in a link without its zone.
      if (address.starts_with("fe80")) {
        EXPECT_NE(address.find('%'), std::string::npos);
      }
    }
  }
  const TipsAndLinks info = getTipsAnd_IP_Info(21, 21);
  EXPECT_TRUE(info.error.empty());
  // Expects one link per host address, which assumes the host's addresses do not change between
  // the two calls.
  EXPECT_EQ(info.links.size(), hostAddresses().size());
}

}  // namespace
}  // namespace brimlet
