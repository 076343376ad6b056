// libFuzzer target for the pty-host frame decoder: whatever bytes arrive,
// decoding a reply or a request ends in a value or an error text, never in a
// crash, a hang or an unbounded allocation. A decoded reply must survive a
// round trip through the encoder.
//
// Built with clang only (tests/scripts/fuzz.sh compiles and runs it for a
// bounded time): clang++ -fsanitize=fuzzer,address,undefined ...
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pty_backend/protocol.h"

using namespace brinvel::pty_backend::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto reply = decode_pty_response(payload);
  if (reply.ok()) {
    (void)render(reply.value());
    auto again = encode_response(reply.value());
    if (!again.ok()) std::abort();
    auto back = decode_pty_response(again.value());
    if (!back.ok() || render(back.value()) != render(reply.value())) std::abort();
  }
  auto request = decode_pty_request(payload);
  if (request.ok()) {
    auto again = encode_request(request.value());
    if (!again.ok() || !decode_pty_request(again.value()).ok()) std::abort();
  }
  return 0;
}
