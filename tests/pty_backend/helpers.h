#pragma once
// Small helpers shared by the terminal tests.
#include <chrono>
#include <string>
#include <thread>

#include "pty_backend/backend.h"

namespace brinvel::pty_backend::testing {

using namespace std::chrono_literals;

// Reads until the collected output contains `needle` or the time is up;
// returns everything collected. Read failures other than a timeout end it.
inline std::string read_until(PtyBackend& b, std::uint32_t id, const std::string& needle,
                              std::chrono::milliseconds limit = 10s) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto r = b.read(id);
    if (r.ok()) {
      got += r.value();
    } else if (r.error().text().shown(words_for_test()) != "read timeout") {
      break;
    }
  }
  return got;
}

inline SpawnParams sh(std::string script, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  SpawnParams p;
  p.file = "sh";
  p.args = {"-c", std::move(script)};
  p.cols = cols;
  p.rows = rows;
  return p;
}

// A program that mixes short lines (the size of an echo) with bursts of
// thousands of lines, so that output travels by every road a terminal has
// (one chunk at a time, whole turns of reads, a full queue or ring), then
// exits with `code`; and the exact text it writes (line ends as "\n").
struct MixedStream {
  std::string script;
  std::string expected;
};
inline MixedStream mixed_stream(int code) {
  MixedStream m;
  m.script = "i=0; while [ $i -lt 24 ]; do echo s$i; if [ $((i % 4)) = 0 ]; then seq 1 30000 | sed \"s/^/b$i-/\"; fi; "
             "i=$((i+1)); done; echo END; exit " + std::to_string(code);
  for (int i = 0; i < 24; ++i) {
    m.expected += "s" + std::to_string(i) + "\n";
    if (i % 4 == 0)
      for (int k = 1; k <= 30000; ++k) m.expected += "b" + std::to_string(i) + "-" + std::to_string(k) + "\n";
  }
  m.expected += "END\n";
  return m;
}
// The terminal turns "\n" into "\r\n".
inline std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// Polls a condition until it holds or the time is up.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

}  // namespace brinvel::pty_backend::testing
