#pragma once
// The WebSocket side of a terminal stream as a phone reaches it: the upgrade
// request the server read, handed to the WebSocket layer again, and the
// stream's settings (whole frames, messages of at most a mebibyte). The hub
// runs them on its sockets; the fuzz target of the stream's frames runs them
// on a stream in memory, so both read frames the same way.
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/http_server.h"

namespace brinvel::gateway {

// Largest message a phone may send on a stream (it carries nothing the
// desktop reads: the bound only keeps a peer from holding memory).
inline constexpr std::size_t kStreamMessageMax = 1 << 20;

// The upgrade request as the WebSocket layer takes it.
inline boost::beast::http::request<boost::beast::http::empty_body> stream_handshake(const http_server::Request& r) {
  boost::beast::http::request<boost::beast::http::empty_body> head;
  head.method_string(r.method);
  head.target(r.target);
  head.version(11);
  for (const auto& [k, v] : r.headers) head.insert(k, v);
  return head;
}

template <class Next>
void configure_stream(boost::beast::websocket::stream<Next>& ws) {
  namespace websocket = boost::beast::websocket;
  ws.auto_fragment(false);
  ws.read_message_max(kStreamMessageMax);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(boost::beast::http::field::server); }));
}

}  // namespace brinvel::gateway
