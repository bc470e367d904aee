// Where the server can be reached: the host's addresses as labelled ftp:// links.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

inline constexpr std::string_view tipsTitle =
    "若用户名空白则默认匿名访问(anonymous)。"
    "若中文乱码则需更换编码方式，再重启服务。请设置完后再开启服务。"
    "以下为本机所有IP地址，右键可复制。\n";

// a.b.c.d as a·2^24 + b·2^16 + c·2^8 + d. Throws std::invalid_argument unless four dotted
// decimal parts of 0 to 255.
std::uint32_t ip_into_int(std::string_view address);

// True for 10/8, 172.16/12, 192.168/16, 100.64/10 and 169.254/16.
bool is_internal_ip(std::string_view address);

// The label in front of a link, its trailing blank included. An address with a colon is IPv6.
std::string addressLabel(std::string_view address);

// ftp://a.b.c.d[:port] or ftp://[v6][:port]; the port is left out when it is 21.
std::string ftpLink(std::string_view address, int port);

struct TipsAndLinks {
  std::string tips;                // tipsTitle, then one line per address, IPv4 first
  std::vector<std::string> links;  // IPv4 links, then IPv6 links, each in the given order
  bool hasIPv6 = false;            // the caller sets isSupportdIPv6 from it and never clears it
  std::string error;  // why the host's addresses could not be listed, if they could not
};

// Builds the tips text and the links from address texts; no de-duplication.
TipsAndLinks buildTipsAndLinks(const std::vector<std::string>& addresses, int IPv4Port,
                               int IPv6Port);

// The host's IPv4 and IPv6 addresses on interfaces that are up, loopback left out, as numeric
// texts (an IPv6 link-local address keeps its zone: fe80::1%eth0). Throws std::system_error.
std::vector<std::string> hostAddresses();

// hostAddresses() through buildTipsAndLinks(); never throws: a failure leaves the title alone
// and sets `error`.
TipsAndLinks getTipsAnd_IP_Info(int IPv4Port, int IPv6Port);

}  // namespace brimlet
