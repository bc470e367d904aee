// The host's addresses, their labels and their ftp:// links.
#include "desktop/address_list.hpp"

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace brimlet {

std::uint32_t ip_into_int(std::string_view address) {
  std::uint32_t value = 0;
  const char* p = address.data();
  const char* const end = p + address.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') throw std::invalid_argument("not a dotted IPv4 address");
      ++p;
    }
    unsigned octet = 0;
    const auto [next, ec] = std::from_chars(p, end, octet);
    if (ec != std::errc() || next == p || octet > 255) {
      throw std::invalid_argument("not a dotted IPv4 address");
    }
    value = value << 8 | octet;
    p = next;
  }
  if (p != end) throw std::invalid_argument("not a dotted IPv4 address");
  return value;
}

bool is_internal_ip(std::string_view address) {
  // The last address of each range shifted right by the range's host bits.
  struct Range {
    int shift;
    std::uint32_t value;
  };
  constexpr Range kRanges[] = {
      {24, 10},     // 10.255.255.255
      {20, 2753},   // 172.31.255.255
      {16, 49320},  // 192.168.255.255
      {22, 401},    // 100.127.255.255
      {16, 43518},  // 169.254.255.255
  };
  const std::uint32_t n = ip_into_int(address);
  for (const Range& range : kRanges) {
    if ((n >> range.shift) == range.value) return true;
  }
  return false;
}

std::string addressLabel(std::string_view address) {
  if (address.find(':') == std::string_view::npos) {
    return is_internal_ip(address) ? "[IPv4 局域网] " : "[IPv4 公网] ";
  }
  // The label is chosen only by the first four characters, compared as written in lowercase; any
  // IPv6 address not listed gets the generic label.
  const std::string_view head = address.substr(0, 4);
  if (head == "fe80") return "[IPv6 局域网] ";
  if (head == "240e") return "[IPv6 电信公网] ";
  if (head == "2408") return "[IPv6 联通公网] ";
  if (head == "2409") return "[IPv6 移动/铁通网] ";
  return "[IPv6 公网] ";
}

std::string ftpLink(std::string_view address, int port) {
  const bool v6 = address.find(':') != std::string_view::npos;
  std::string link = v6 ? "ftp://[" : "ftp://";
  link += address;
  if (v6) link += ']';
  if (port != 21) {
    link += ':';
    link += std::to_string(port);
  }
  return link;
}

TipsAndLinks buildTipsAndLinks(const std::vector<std::string>& addresses, int IPv4Port,
                               int IPv6Port) {
  TipsAndLinks result;
  std::string v4Lines, v6Lines;
  std::vector<std::string> v6Links;
  for (const std::string& address : addresses) {
    const bool v6 = address.find(':') != std::string::npos;
    std::string link = ftpLink(address, v6 ? IPv6Port : IPv4Port);
    (v6 ? v6Lines : v4Lines) += "\n" + addressLabel(address) + link;
    (v6 ? v6Links : result.links).push_back(std::move(link));
    result.hasIPv6 = result.hasIPv6 || v6;
  }
  result.tips = std::string(tipsTitle) + v4Lines + v6Lines;
  result.links.insert(result.links.end(), v6Links.begin(), v6Links.end());
  return result;
}

#ifndef _WIN32

std::vector<std::string> hostAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    throw std::system_error(errno, std::generic_category(), "getifaddrs");
  }
  std::vector<std::string> addresses;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // Skips entries without an address, interfaces that are down, and loopback; the family test
    // below drops non-IP families. Addresses that getnameinfo cannot format are dropped without
    // error.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(it->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      addresses.emplace_back(host);
    }
  }
  freeifaddrs(list);
  return addresses;
}

#else  // Windows: every address its resolver gives for the host's own name.

std::vector<std::string> hostAddresses() {
  // WSAStartup runs once, on the first call, as the initializer of a function-local static.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  char name[256];
  if (gethostname(name, sizeof name) != 0) {
    throw std::system_error(WSAGetLastError(), std::system_category(), "gethostname");
  }
  addrinfo* list = nullptr;
  // getaddrinfo reports failure through its return code rather than errno, so that code is what
  // the exception carries.
  if (const int rc = getaddrinfo(name, nullptr, nullptr, &list); rc != 0) {
    throw std::system_error(rc, std::system_category(), "getaddrinfo");
  }
  std::vector<std::string> addresses;
  for (const addrinfo* it = list; it; it = it->ai_next) {
    char host[NI_MAXHOST];
    if (getnameinfo(it->ai_addr, static_cast<socklen_t>(it->ai_addrlen), host, sizeof host, nullptr,
                    0, NI_NUMERICHOST) == 0) {
      addresses.emplace_back(host);
    }
  }
  freeaddrinfo(list);
  return addresses;
}

#endif

TipsAndLinks getTipsAnd_IP_Info(int IPv4Port, int IPv6Port) {
  try {
    return buildTipsAndLinks(hostAddresses(), IPv4Port, IPv6Port);
  } catch (const std::exception& e) {
    // On failure the result holds only the title in `tips`, no links and hasIPv6 false.
    TipsAndLinks result = buildTipsAndLinks({}, IPv4Port, IPv6Port);
    result.error = e.what();
    return result;
  }
}

}  // namespace brimlet
