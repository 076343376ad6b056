// Reads kept in flight ahead of the one being written (what a download does
// over SFTP), against a server in memory whose replies can be shorter than
// asked: every byte arrives once and in order, no more reads are outstanding
// than allowed, and every request asked is claimed before the loop returns.
// The downloads through Debian's sftp-server are in the script
// ssh_transfers_real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ssh/read_ahead.h"

namespace brinvel::ssh {
namespace {

constexpr std::uint32_t kChunk = 1000;
constexpr std::size_t kDepth = 8;

struct MemoryServer {
  std::string file;
  // The most a reply at `offset` carries (the whole ask when unset).
  std::function<std::uint32_t(std::uint64_t offset, std::uint32_t len)> answer;
  long fail_wait_at = -1;   // the n-th wait (from 0) fails
  long fail_begin_at = -1;  // the n-th begin fails
  std::uint64_t known_size = 0;

  std::map<long, std::pair<std::uint64_t, std::uint32_t>> outstanding;
  std::size_t most_outstanding = 0;
  long next_id = 1, begins = 0, waits = 0;
  bool asked_far_past_known = false;
  std::vector<char> buf = std::vector<char>(kChunk);
  std::string delivered;

  long begin(std::uint64_t offset, std::uint32_t len) {
    if (begins++ == fail_begin_at) return -1;
    // Past the known size only one read may be outstanding.
    if (offset > known_size && !outstanding.empty()) asked_far_past_known = true;
    outstanding[next_id] = {offset, len};
    most_outstanding = std::max(most_outstanding, outstanding.size());
    return next_id++;
  }
  long wait(long id) {
    auto it = outstanding.find(id);
    EXPECT_NE(it, outstanding.end()) << "reply " << id << " claimed twice or never asked";
    if (it == outstanding.end()) return -1;
    const auto [offset, len] = it->second;
    outstanding.erase(it);
    if (waits++ == fail_wait_at) return -1;
    if (offset >= file.size()) return 0;
    std::uint64_t n = std::min<std::uint64_t>(len, file.size() - offset);
    if (answer) n = std::min<std::uint64_t>(n, answer(offset, len));
    std::copy_n(file.data() + offset, n, buf.data());
    return static_cast<long>(n);
  }
  ReadAheadEnd run(std::function<bool(std::size_t)> more = nullptr) {
    return read_ahead(
        known_size, kChunk, kDepth, [&](std::uint64_t o, std::uint32_t l) { return begin(o, l); },
        [&](long id) { return wait(id); },
        [&](std::size_t n) {
          delivered.append(buf.data(), n);
          return more ? more(delivered.size()) : true;
        });
  }
};

std::string remote_file_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(SshReadAhead, EveryByteOnceInOrderWhateverTheRepliesCarry) {
  using Answer = std::function<std::uint32_t(std::uint64_t, std::uint32_t)>;
  struct Case {
    const char* what;
    std::size_t size;
    std::int64_t known;  // -1: the file's own size
    Answer answer;
  } cases[] = {
      {"empty", 0, -1, nullptr},
      {"one byte", 1, -1, nullptr},
      {"a piece short of a read", kChunk - 1, -1, nullptr},
      {"one read exactly", kChunk, -1, nullptr},
      {"one byte past a read", kChunk + 1, -1, nullptr},
      {"the window exactly", kDepth * kChunk, -1, nullptr},
      {"one byte past the window", kDepth * kChunk + 1, -1, nullptr},
      {"many windows", 37 * kDepth * kChunk + 123, -1, nullptr},
      {"a server answering a third", 20 * kChunk + 7, -1, [](std::uint64_t, std::uint32_t) { return kChunk / 3; }},
      {"one short reply mid-file", 20 * kChunk + 7, -1,
       [](std::uint64_t o, std::uint32_t l) { return o == 5 * kChunk ? 100u : l; }},
      {"short replies at scattered offsets", 50 * kChunk, -1,
       [](std::uint64_t o, std::uint32_t l) { return o % 7 == 3 ? static_cast<std::uint32_t>(o % 500 + 1) : l; }},
      {"grew after its size was read", 30 * kChunk + 5, 3 * kChunk, nullptr},
      {"known as empty, then written", 3 * kChunk + 5, 0, nullptr},
      {"shrank after its size was read", 4 * kChunk + 5, 40 * kChunk, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryServer s;
    s.file = remote_file_bytes(c.size);
    s.known_size = c.known < 0 ? c.size : static_cast<std::uint64_t>(c.known);
    s.answer = c.answer;
    EXPECT_EQ(s.run(), ReadAheadEnd::Complete);
    EXPECT_TRUE(s.delivered == s.file) << s.delivered.size() << " of " << s.file.size() << " bytes";
    EXPECT_TRUE(s.outstanding.empty());
    EXPECT_LE(s.most_outstanding, kDepth);
    EXPECT_FALSE(s.asked_far_past_known);
  }
  // The window is used: a large file has the full depth in flight.
  MemoryServer s;
  s.file = remote_file_bytes(10 * kDepth * kChunk);
  s.known_size = s.file.size();
  s.run();
  EXPECT_EQ(s.most_outstanding, kDepth);
}

TEST(SshReadAhead, StopsAndFailuresClaimWhatWasAsked) {
  const std::string file = remote_file_bytes(30 * kChunk);
  struct Case {
    const char* what;
    long fail_wait_at, fail_begin_at;
    std::size_t stop_after;  // bytes; 0: never
    ReadAheadEnd end;
    std::size_t delivered;  // bytes; SIZE_MAX: some prefix
  } cases[] = {
      {"the caller stops after three pieces", -1, -1, 3 * kChunk, ReadAheadEnd::Stopped, 3 * kChunk},
      {"the fifth reply fails", 4, -1, 0, ReadAheadEnd::ReadFailed, 4 * kChunk},
      {"asking the twelfth read fails", -1, 11, 0, ReadAheadEnd::ReadFailed, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryServer s;
    s.file = file;
    s.known_size = file.size();
    s.fail_wait_at = c.fail_wait_at;
    s.fail_begin_at = c.fail_begin_at;
    const auto stop_after = c.stop_after;
    EXPECT_EQ(s.run([stop_after](std::size_t got) { return stop_after == 0 || got < stop_after; }), c.end);
    if (c.delivered != SIZE_MAX) {
      EXPECT_EQ(s.delivered.size(), c.delivered);
    }
    EXPECT_EQ(file.compare(0, s.delivered.size(), s.delivered), 0);
    EXPECT_TRUE(s.outstanding.empty());
  }
}

}  // namespace
}  // namespace brinvel::ssh
