#pragma once
// Reading a file over a request/reply protocol with several reads in flight,
// delivered in order. Waiting for each read before asking the next costs a
// round trip through the server per piece; asking `depth` pieces ahead lets
// the server stream while the caller writes.
//
// The protocol side is two calls: `begin(offset, len)` asks for `len` bytes
// at `offset` and gives the request's id (negative: the request failed), and
// `wait(id)` gives the reply's byte count (its bytes in the caller's buffer;
// 0 is the end of the file, negative a failure). Replies may be shorter than
// asked (the end of the file, or a server that answers less): the reads asked
// after a short one are claimed and dropped and reading goes on from where it
// ended, so every byte is delivered once, in order. Every request asked is
// waited for before this returns, unless the protocol itself failed.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace brinvel::ssh {

enum class ReadAheadEnd {
  Complete,    // the end of the file was reached and every byte delivered
  ReadFailed,  // begin or wait failed
  Stopped,     // deliver asked to stop
};

// `known_size` is the size the file had when it was opened: beyond it one read
// is in flight at a time, so a file still growing is read to its end without
// asking many reads past a fixed end. `deliver(n)` takes the n bytes the last
// wait put into the buffer and returns false to stop.
template <typename Begin, typename Wait, typename Deliver>
ReadAheadEnd read_ahead(std::uint64_t known_size, std::uint32_t chunk, std::size_t depth, Begin begin, Wait wait,
                        Deliver deliver) {
  struct Asked {
    long id;
    std::uint64_t offset;
  };
  std::deque<Asked> ahead;
  std::uint64_t next = 0;
  auto drop_ahead = [&] {
    for (; !ahead.empty(); ahead.pop_front())
      if (wait(ahead.front().id) < 0) {
        ahead.clear();
        return false;
      }
    return true;
  };
  for (;;) {
    while (ahead.size() < depth && (next <= known_size || ahead.empty())) {
      const long id = begin(next, chunk);
      if (id < 0) {
        drop_ahead();
        return ReadAheadEnd::ReadFailed;
      }
      ahead.push_back({id, next});
      next += chunk;
    }
    const Asked a = ahead.front();
    ahead.pop_front();
    const long n = wait(a.id);
    if (n < 0) {
      drop_ahead();
      return ReadAheadEnd::ReadFailed;
    }
    if (n == 0) return drop_ahead() ? ReadAheadEnd::Complete : ReadAheadEnd::ReadFailed;
    if (!deliver(static_cast<std::size_t>(n))) {
      drop_ahead();
      return ReadAheadEnd::Stopped;
    }
    if (static_cast<std::uint64_t>(n) < chunk) {
      // The reads after this one start past a gap: ask again from its end.
      if (!drop_ahead()) return ReadAheadEnd::ReadFailed;
      next = a.offset + static_cast<std::uint64_t>(n);
    }
  }
}

}  // namespace brinvel::ssh
