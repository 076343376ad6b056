#pragma once
// The machine's network addresses a phone could reach the gateway on, best
// first: private IPv4, private IPv6, public IPv6, shared (CGNAT) IPv4, public
// IPv4. Loopback and link-local addresses are left out.
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::gateway {

struct LocalAddressEntry {
  std::string interface;
  std::string ip;
  std::string family;
  std::string scope;
  std::string label;
  static constexpr auto fields = std::make_tuple(
      field("interface", &LocalAddressEntry::interface), field("ip", &LocalAddressEntry::ip),
      field("family", &LocalAddressEntry::family), field("scope", &LocalAddressEntry::scope),
      field("label", &LocalAddressEntry::label));
};

// One address classified; none for loopback and link-local ones. `ip` is an
// address in text form.
std::optional<LocalAddressEntry> classify_address(const std::string& interface, const std::string& ip);
// Only this machine can reach or send from it: 127.0.0.0/8 (also mapped into
// IPv6), ::1, "localhost".
bool is_loopback_host(const std::string& host);
// "枚举本机网卡失败: {}".
Result<std::vector<LocalAddressEntry>> list_local_addresses();

}  // namespace brinvel::gateway
