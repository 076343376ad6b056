/*
 * Parses the two opening messages of a SOCKS5 client and builds the answers, keeping no state
 * between calls. Each reader gets the bytes from the start of its message and may be called again
 * with more of them: a default SocksStep asks for more, while a wrong byte is refused as soon as
 * it is seen. The caller must drop `consumed` bytes after the greeting before it passes the rest
 * to the request reader.
 */
#include "ssh/socks_handshake.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace brinvel::ssh {

namespace {

constexpr unsigned char kNotSupported = 0x07;
constexpr unsigned char kBadAddressType = 0x08;

SocksStep refused(FailureText error, std::string reply = {}) {
  SocksStep s;
  s.outcome = SocksStep::Outcome::Refused;
  s.error = std::move(error);
  s.reply = std::move(reply);
  return s;
}

unsigned char byte_at(std::string_view in, std::size_t i) { return static_cast<unsigned char>(in[i]); }

}  // namespace

std::string socks_reply(unsigned char rep) {
  // The zero address and port keep each reply at ten bytes, whatever the code.
  const char reply[10] = {0x05, static_cast<char>(rep), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  return std::string(reply, sizeof reply);
}

SocksStep socks_read_greeting(std::string_view in) {
  if (in.size() >= 1 && byte_at(in, 0) != 5) return refused("不是 SOCKS5（VER=" + std::to_string(byte_at(in, 0)) + "）");
  if (in.size() < 2) return {};
  const std::size_t n = byte_at(in, 1);
  // With 05 02 00 02, n is 2, so four bytes are needed and consumed, and the 00 among the methods
  // gives the reply 05 00.
  if (in.size() < 2 + n) return {};
  const auto methods = in.substr(2, n);
  if (methods.find('\0') == std::string_view::npos)
    return refused("客户端不支持无认证方式", std::string("\x05\xFF", 2));
  SocksStep s;
  s.outcome = SocksStep::Outcome::Greeted;
  s.consumed = 2 + n;
  s.reply = std::string("\x05\x00", 2);
  return s;
}

SocksStep socks_read_request(std::string_view in) {
  if (in.size() >= 1 && byte_at(in, 0) != 5) return refused("请求 VER 非法（" + std::to_string(byte_at(in, 0)) + "）");
  if (in.size() >= 2 && byte_at(in, 1) != 1)
    return refused("仅支持 CONNECT（CMD=" + std::to_string(byte_at(in, 1)) + "）", socks_reply(kNotSupported));
  if (in.size() < 4) return {};
  std::size_t address_size = 0;
  std::size_t at = 4;
  switch (byte_at(in, 3)) {
    case 0x01: address_size = 4; break;
    case 0x04: address_size = 16; break;
    case 0x03:
      if (in.size() < 5) return {};
      address_size = byte_at(in, 4);
      at = 5;
      if (address_size == 0) return refused("域名为空", socks_reply(kBadAddressType));
      break;
    default:
      return refused("不支持的地址类型 ATYP=" + std::to_string(byte_at(in, 3)), socks_reply(kBadAddressType));
  }
  // The 2 is the port: an IPv4 request takes 4 + 4 + 2 = 10 bytes, an 11-byte name 5 + 11 + 2 =
  // 18.
  if (in.size() < at + address_size + 2) return {};
  SocksStep s;
  const auto address = in.substr(at, address_size);
  char text[INET6_ADDRSTRLEN] = {};
  if (byte_at(in, 3) == 0x03) {
    s.host.assign(address);
    if (!text::is_valid_utf8(s.host) || s.host.find('\0') != std::string::npos)
      return refused("域名不是合法 UTF-8");
  } else {
    unsigned char raw[16];
    std::memcpy(raw, address.data(), address_size);
    s.host = ::inet_ntop(address_size == 4 ? AF_INET : AF_INET6, raw, text, sizeof text);
  }
  // The high byte comes first: 01 BB gives 1 * 256 + 187 = 443.
  s.port = static_cast<std::uint16_t>(byte_at(in, at + address_size) << 8 | byte_at(in, at + address_size + 1));
  s.outcome = SocksStep::Outcome::Request;
  s.consumed = at + address_size + 2;
  return s;
}

}  // namespace brinvel::ssh
