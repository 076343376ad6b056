#pragma once
// The terminal streams of one gateway start: each WebSocket connection taken
// over from the HTTP server runs here, registered with the device that opened
// it, so stopping the gateway or revoking the device ends it at once.
//
// One event-loop thread does the socket work of every stream; each stream has
// one thread that waits on the terminal's output and hands each chunk to the
// loop, waiting until it is written before taking the next (a phone that reads
// slowly falls behind in the terminal's bounded broadcast and is told how many
// chunks it lost, instead of growing a buffer here).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/http_server.h"
#include "gateway/terminals.h"

namespace brinvel::gateway {

class StreamHub {
 public:
  // At most this many streams at once per gateway start.
  static constexpr std::size_t kMaxStreams = 64;

  StreamHub();
  ~StreamHub();
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // Completes the WebSocket handshake of `request` on the connection `fd`
  // (which it owns from now on) and streams `output` to it. `device_id` is
  // the paired device of the request (none for the static token).
  void open(int fd, const http_server::Request& request, TerminalOutput output,
            std::uint32_t pty_id, std::optional<std::string> device_id);
  // Sends the streams of the device their "closed" notice and ends them.
  void close_device(const std::string& device_id);
  // Ends every stream the same way and waits until they are gone.
  void close_all();
  std::size_t open_streams() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brinvel::gateway
