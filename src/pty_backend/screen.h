#pragma once
// The terminal screen model (libvterm): renders escape sequences into a grid
// of cells, keeps a bounded scroll-back, and gives back either a byte stream
// that redraws the screen or its plain text.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pty_backend/backend.h"

namespace brinvel::pty_backend {

class Screen {
 public:
  // A size of 0 counts as 1. scrollback_lines 0: no scroll-back.
  Screen(std::uint16_t rows, std::uint16_t cols, size_t scrollback_lines);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes);
  void resize(std::uint16_t rows, std::uint16_t cols);
  // Back to a blank screen with default modes; the scroll-back is dropped.
  void reset();

  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  size_t history_lines() const { return history_.size(); }

  // Bytes that, written into a terminal of cols x rows, redraw the screen
  // (after the scroll-back when include_history), then place the cursor.
  std::string render(bool include_history) const;
  // The visible rows top to bottom, separated by line feeds; a row that runs
  // into the next one (its last cell is used) is joined to it; trailing
  // blanks of a row and trailing line feeds are dropped.
  std::string text() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t rows_, cols_;
  size_t scrollback_limit_;
  // Lines that scrolled off the top, already rendered (colours included).
  std::deque<std::string> history_;
};

// The plain text of a snapshot, rendered on a screen of its size without
// scroll-back.
std::string screen_text(const TerminalSnapshot& snap);

}  // namespace brinvel::pty_backend
