// libFuzzer target for the framing of the pty host's socket: whatever bytes a
// peer sends, read_frame answers a payload no longer than the bytes that came
// (and no longer than the bound) or a failure, and never allocates the length
// a peer announces before it has passed the bound. The payload buffer grows
// only with the bytes that came, so a lying length costs this run nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pty_backend/protocol.h"

using namespace brinvel::pty_backend::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  // The pipe holds 64 KiB, more than the run's longest input: the write never blocks.
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fds[1], data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = read_frame(fds[0]);
    if (!frame.ok()) break;
    if (frame.value().size() + 4 > size) std::abort();
    (void)decode_pty_request(frame.value());
  }
  ::close(fds[0]);
  return 0;
}
