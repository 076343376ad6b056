#pragma once
// What the loopback server cores (base/http_server.h, base/stream_server.h)
// share about their listening socket and loop: how the socket is opened, the
// loop's thread, and how long an accept that failed (most likely for want of
// a descriptor) waits before the next try, so a server under a flood neither
// spins nor gives up. Included by the cores' own sources only, which include
// Asio anyway.
#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "base/task_owner.h"
#include "base/result.h"

namespace brinvel::tcp_listen {

// Opens `acceptor` on bind_address:port (an IPv6 address accepts IPv4 peers
// too) with the address reusable, and listens. The failure's text is the
// operating system's reason.
inline Status<> open(boost::asio::ip::tcp::acceptor& acceptor, const std::string& bind_address, std::uint16_t port) {
  namespace net = boost::asio;
  boost::system::error_code ec;
  auto address = net::ip::make_address(bind_address, ec);
  if (ec) return AppError(ec.message());
  net::ip::tcp::endpoint ep(address, port);
  acceptor.open(ep.protocol(), ec);
  if (!ec && address.is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return AppError(ec.message());
  return ok_unit();
}

// Starts the server's one event loop on a thread of its own; a machine out
// of threads is the start's failure, not an exception.
inline Status<> run_loop(tasks::Thread& thread, boost::asio::io_context& ioc) {
  try {
    thread = tasks::Thread("server loop", [&ioc] { ioc.run(); });
  } catch (const std::system_error& e) {
    return AppError(e.what());
  }
  return ok_unit();
}

// The wait after a failed accept: 10 ms, doubling up to a second.
inline std::chrono::milliseconds next_backoff(std::chrono::milliseconds previous) {
  return std::clamp(previous * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace brinvel::tcp_listen
