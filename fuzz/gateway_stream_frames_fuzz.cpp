// libFuzzer target for the frames a phone sends on a terminal stream: the
// WebSocket connection is accepted with the gateway's own handshake and
// settings (stream_socket.h), the input arrives as the phone's bytes after the
// upgrade, in pieces of a size the first byte picks, and is read the way the
// hub reads it (every message taken and dropped) until the stream ends. A read
// never gives a message past the stream's bound, the reading always ends, and
// a closed stream reads nothing more.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http_server.h"
#include "gateway/stream_socket.h"

using namespace brinvel;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The upgrade a phone's stream sends (its token in the query, as a browser's
// WebSocket cannot set headers).
http_server::Request upgrade() {
  http_server::Request r;
  r.method = "GET";
  r.target = "/api/v1/pty/1/stream?token=0123456789abcdef";
  r.path = "/api/v1/pty/1/stream";
  r.headers = {{"Host", "127.0.0.1:8777"},
               {"Upgrade", "websocket"},
               {"Connection", "Upgrade"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
               {"Sec-WebSocket-Version", "13"}};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context ioc;
  static const auto head = gateway::stream_handshake(upgrade());
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? 1 << 16 : data[0];
  const std::string_view frames(reinterpret_cast<const char*>(data + 1), size - 1);

  beast::test::stream phone(ioc);
  websocket::stream<beast::test::stream> ws(ioc);
  ws.next_layer().connect(phone);
  gateway::configure_stream(ws);
  beast::error_code ec;
  ws.accept(head, ec);
  if (ec) std::abort();  // the phone's own upgrade is always taken
  ws.next_layer().read_size(piece);
  ws.next_layer().append(beast::string_view(frames.data(), frames.size()));
  phone.close();  // nothing follows the input
  beast::flat_buffer inbox;
  for (std::size_t reads = 0;; ++reads) {
    const auto n = ws.read(inbox, ec);
    if (ec) break;
    if (n > gateway::kStreamMessageMax || inbox.size() > gateway::kStreamMessageMax) std::abort();
    inbox.consume(inbox.size());
    if (reads > frames.size()) std::abort();  // every message costs at least a frame header
  }
  if (ec == websocket::error::closed) {
    ws.read(inbox, ec);
    if (!ec) std::abort();
  }
  return 0;
}
