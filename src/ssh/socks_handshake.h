#pragma once
// The SOCKS5 opening exchange read from the bytes a client has sent so far,
// without any socket: the listener's event loop feeds it what arrived, and it
// says whether more is needed, what to answer and where the client wants to
// go. Only "no authentication" and CONNECT are offered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brinvel::ssh {

struct SocksStep {
  enum class Outcome {
    NeedMore,  // the message is not whole yet; nothing is consumed
    Greeted,   // the method choice is made: send `reply`, then read the request
    Request,   // a whole CONNECT request: `host` and `port` are set
    Refused,   // send `reply` (may be empty) and close; `error` says why
  };
  Outcome outcome = Outcome::NeedMore;
  std::size_t consumed = 0;  // bytes of the input the message took
  std::string reply;
  std::string host;  // an IPv4 or IPv6 address in text form, or a name
  std::uint16_t port = 0;
  FailureText error = "";
};

// The client's greeting (VER, NMETHODS, METHODS).
SocksStep socks_read_greeting(std::string_view in);
// The request after the greeting (VER, CMD, RSV, ATYP, DST.ADDR, DST.PORT).
SocksStep socks_read_request(std::string_view in);

// The reply codes the listener sends after a request.
inline constexpr unsigned char kSocksSucceeded = 0x00;
inline constexpr unsigned char kSocksGeneralFailure = 0x01;
// A reply with code `rep` and an empty IPv4 bound address.
std::string socks_reply(unsigned char rep);

}  // namespace brinvel::ssh
