// libFuzzer target for the SOCKS5 opening exchange as the proxy of an SSH
// host reads it from a local client: a step never takes more than it was
// given, takes nothing while it needs more or when it refuses, says why it
// refuses, and a request names a host; every prefix of a request either needs
// more or reads as the whole does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/socks_handshake.h"

using namespace brinvel;
using O = ssh::SocksStep::Outcome;

namespace {

void check(const ssh::SocksStep& s, std::string_view in) {
  if (s.consumed > in.size()) std::abort();
  if ((s.outcome == O::NeedMore || s.outcome == O::Refused) && s.consumed != 0) std::abort();
  if ((s.outcome == O::Greeted || s.outcome == O::Request) && s.consumed == 0) std::abort();
  if (s.outcome == O::Refused && s.error.shown(words_for_test()).empty()) std::abort();
  if (s.outcome == O::Request && s.host.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto greeting = ssh::socks_read_greeting(in);
  check(greeting, in);
  const auto rest = greeting.outcome == O::Greeted ? in.substr(greeting.consumed) : in;
  const auto request = ssh::socks_read_request(rest);
  check(request, rest);
  // A prefix of a message that is whole never reads as something else.
  for (std::size_t cut = 0; cut < rest.size(); ++cut) {
    const auto part = ssh::socks_read_request(rest.substr(0, cut));
    check(part, rest.substr(0, cut));
    if (part.outcome != O::NeedMore && part.outcome != request.outcome) std::abort();
    if (part.outcome == O::Request && part.consumed != request.consumed) std::abort();
  }
  return 0;
}
