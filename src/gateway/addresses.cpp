/*
 * Turns the machine's interface list into labelled, ranked addresses, and tests whether a host
 * string means this machine. The listing walks the interfaces, passes each address as text through
 * the classifier, which drops loopback and link-local ones, and sorts the rest by rank. The
 * loopback test stands apart and shares no state with it.
 */
#include "gateway/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace brinvel::gateway {

namespace {

// Lower ranks come first. An IPv4 scope other than private or cgnat falls to 4, so public IPv6 (2)
// goes ahead of it.
int rank_of(const LocalAddressEntry& e) {
  if (e.family == "ipv4") {
    if (e.scope == "private") return 0;
    if (e.scope == "cgnat") return 3;
    return 4;
  }
  return e.scope == "private" ? 1 : 2;
}

}  // namespace

std::optional<LocalAddressEntry> classify_address(const std::string& interface, const std::string& ip) {
  LocalAddressEntry e{interface, ip, "", "", ""};
  std::array<unsigned char, 16> b{};
  // Text that is not IPv4 falls through to the IPv6 parse; text that is neither gives none.
  if (::inet_pton(AF_INET, ip.c_str(), b.data()) == 1) {
    e.family = "ipv4";
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) return std::nullopt;
    if (b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168)) {
      e.scope = "private";
      e.label = "局域网 IPv4（同 Wi-Fi 直连）";
    } else if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) {
      e.scope = "cgnat";
      e.label = "自定义网络段 ⚠️（仅当对端接入同一网络时可达，不通用）";
    } else {
      e.scope = "public";
      e.label = "公网 IPv4 ⚠️（无 NAT 保护，请确认防火墙配置）";
    }
    return e;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), b.data()) != 1) return std::nullopt;
  e.family = "ipv6";
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The mask keeps the top two bits, covering fe80::/10: for febf::1, 0xbf & 0xc0 is 0x80, so it
  // is dropped.
  if (b == kLoopback || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)) return std::nullopt;
  if ((b[0] & 0xfe) == 0xfc) {
    e.scope = "private";
    e.label = "局域网 IPv6（fc00::/7）";
  } else {
    e.scope = "public";
    e.label = "公网 IPv6 ⚠️（路由可达，建议防火墙双重保护）";
  }
  return e;
}

Result<std::vector<LocalAddressEntry>> list_local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return err(std::string("枚举本机网卡失败: ") + AppError::io_message(std::error_code(errno, std::generic_category())));
  std::vector<LocalAddressEntry> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null pointer here.
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (auto e = classify_address(a->ifa_name ? a->ifa_name : "", buf)) out.push_back(std::move(*e));
  }
  ::freeifaddrs(list);
  // Stable, so addresses of equal rank keep the system's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const LocalAddressEntry& x, const LocalAddressEntry& y) { return rank_of(x) < rank_of(y); });
  return out;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  std::string v4_text = host;
  if (v4_text.rfind("::ffff:", 0) == 0) v4_text = v4_text.substr(7);
  in_addr v4{};
  return ::inet_pton(AF_INET, v4_text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace brinvel::gateway
