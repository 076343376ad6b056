/*
 * Bytes go in through feed() to libvterm, which updates its cell grid and calls back into Impl:
 * rows leaving the top become coloured text in history_, and cursor visibility is remembered.
 * render() and text() then read the grid back cell by cell, the first with colours and cursor, the
 * second as bare characters. rows_ and cols_ must match libvterm's own size, since both readers
 * walk the grid by them. Nothing here locks, so callers sharing a Screen between threads must
 * serialise their calls.
 */
#include "pty_backend/screen.h"

#include <vterm.h>

#include <algorithm>
#include <cstring>

namespace brinvel::pty_backend {

namespace {

// Keeps the grid at least 1x1; text() relies on this when it takes the last cell of a row.
std::uint16_t at_least_one(std::uint16_t v) { return v == 0 ? 1 : v; }

// Appends one code point as UTF-8: U+20AC takes the three-byte branch and becomes E2 82 AC. Values
// from 0x110000 up append nothing.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The cell after a double-width character carries this marker.
bool is_wide_tail(const VTermScreenCell& c) { return c.chars[0] == static_cast<std::uint32_t>(-1); }

// The foreground colour is ignored because an empty cell does not show it; a background, reverse,
// underline or strike is visible and must survive trimming.
bool is_blank(const VTermScreenCell& c) {
  bool no_text = c.chars[0] == 0 || (c.chars[0] == ' ' && c.chars[1] == 0);
  return no_text && VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && !c.attrs.reverse && !c.attrs.underline && !c.attrs.strike;
}

// Default colours add nothing, as the leading 0 in pen_of() already selects them.
void append_color(std::string& sgr, const VTermColor& col, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&col) : VTERM_COLOR_IS_DEFAULT_BG(&col)) return;
  if (VTERM_COLOR_IS_INDEXED(&col)) {
    sgr += fg ? ";38;5;" : ";48;5;";
    sgr += std::to_string(col.indexed.idx);
  } else {
    sgr += fg ? ";38;2;" : ";48;2;";
    sgr += std::to_string(col.rgb.red) + ";" + std::to_string(col.rgb.green) + ";" + std::to_string(col.rgb.blue);
  }
}

// The SGR sequence that sets a cell's pen from the default pen.
std::string pen_of(const VTermScreenCell& c) {
  // The 0 clears the previous pen, so no attribute needs switching off separately; bold with
  // indexed foreground 1 gives ESC[0;1;38;5;1m.
  std::string sgr = "\x1b[0";
  if (c.attrs.bold) sgr += ";1";
  if (c.attrs.italic) sgr += ";3";
  if (c.attrs.underline == VTERM_UNDERLINE_DOUBLE) sgr += ";21";
  else if (c.attrs.underline) sgr += ";4";
  if (c.attrs.blink) sgr += ";5";
  if (c.attrs.reverse) sgr += ";7";
  if (c.attrs.strike) sgr += ";9";
  append_color(sgr, c.fg, true);
  append_color(sgr, c.bg, false);
  sgr += "m";
  return sgr;
}

// One row of cells as text with colours; trailing blank cells are left out.
std::string render_cells(const VTermScreenCell* cells, int n) {
  int end = n;
  while (end > 0 && (is_blank(cells[end - 1]) || is_wide_tail(cells[end - 1]))) --end;
  std::string out;
  const std::string plain = "\x1b[0m";
  std::string pen = plain;
  for (int i = 0; i < end; ++i) {
    const auto& c = cells[i];
    // The wide character itself moves the receiving cursor two columns; output for its tail would
    // shift the rest of the row.
    if (is_wide_tail(c)) continue;
    std::string p = pen_of(c);
    if (p == "\x1b[0m") p = plain;
    if (p != pen) {
      out += p;
      pen = p;
    }
    if (c.chars[0] == 0) {
      out += ' ';
    } else {
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k]; ++k) put_utf8(out, c.chars[k]);
    }
  }
  // Each row starts and ends with the plain pen, so a stored line can be dropped without changing
  // the colours of its neighbours.
  if (pen != plain) out += plain;
  return out;
}

}  // namespace

// libvterm keeps pointers to callbacks and to this object, so both need a fixed address for as
// long as vt lives.
struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* vs = nullptr;
  VTermScreenCallbacks callbacks{};
  Screen* owner = nullptr;
  bool cursor_visible = true;

  static int pushline(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    Screen* s = self->owner;
    if (s->scrollback_limit_ == 0) return 0;
    // Stored at the width the row had when it scrolled off; a later resize does not reflow it.
    s->history_.push_back(render_cells(cells, cols));
    while (s->history_.size() > s->scrollback_limit_) s->history_.pop_front();
    return 1;
  }
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Impl*>(user)->cursor_visible = val->boolean;
    return 1;
  }

  std::vector<VTermScreenCell> row(int r, int cols) const {
    std::vector<VTermScreenCell> cells(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      VTermPos pos{r, c};
      // A cell that cannot be read has chars[0] == 0, which render_cells() and text() both output
      // as a space.
      if (!vterm_screen_get_cell(vs, pos, &cells[static_cast<size_t>(c)])) std::memset(&cells[static_cast<size_t>(c)], 0, sizeof(VTermScreenCell));
    }
    return cells;
  }
};

Screen::Screen(std::uint16_t rows, std::uint16_t cols, size_t scrollback_lines)
    : impl_(std::make_unique<Impl>()), rows_(at_least_one(rows)), cols_(at_least_one(cols)),
      scrollback_limit_(scrollback_lines) {
  impl_->owner = this;
  impl_->vt = vterm_new(rows_, cols_);
  vterm_set_utf8(impl_->vt, 1);
  // Answers to the terminal's queries have nobody to go to here.
  vterm_output_set_callback(impl_->vt, [](const char*, size_t, void*) {}, nullptr);
  impl_->vs = vterm_obtain_screen(impl_->vt);
  impl_->callbacks.sb_pushline = &Impl::pushline;
  impl_->callbacks.settermprop = &Impl::settermprop;
  // Registered before the reset below, which already reports initial properties through
  // settermprop.
  vterm_screen_set_callbacks(impl_->vs, &impl_->callbacks, impl_.get());
  vterm_screen_enable_altscreen(impl_->vs, 1);
  vterm_screen_reset(impl_->vs, 1);
}

Screen::~Screen() {
  if (impl_ && impl_->vt) vterm_free(impl_->vt);
}

void Screen::feed(std::string_view bytes) {
  // The parser state lives in vt, so an escape sequence split between two calls is completed by
  // the second.
  if (!bytes.empty()) vterm_input_write(impl_->vt, bytes.data(), bytes.size());
}

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  rows_ = at_least_one(rows);
  cols_ = at_least_one(cols);
  vterm_set_size(impl_->vt, rows_, cols_);
}

void Screen::reset() {
  vterm_screen_reset(impl_->vs, 1);
  impl_->cursor_visible = true;
  history_.clear();
}

std::string Screen::render(bool include_history) const {
  std::string out = "\x1b[0m\x1b[H\x1b[2J";
  if (include_history) {
    for (const auto& line : history_) {
      out += line;
      out += "\r\n";
    }
  }
  // With 24 rows and 2 history lines, 26 lines are written and the first 2 scroll off the top. The
  // last row gets no line break, as that would scroll one line too many.
  for (int r = 0; r < rows_; ++r) {
    auto cells = impl_->row(r, cols_);
    out += render_cells(cells.data(), cols_);
    if (r + 1 < rows_) out += "\r\n";
  }
  VTermPos cursor{};
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &cursor);
  // libvterm counts from 0 and the escape sequence from 1, so the top left cell becomes ESC[1;1H.
  out += "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
  if (!impl_->cursor_visible) out += "\x1b[?25l";
  return out;
}

std::string Screen::text() const {
  std::string out;
  for (int r = 0; r < rows_; ++r) {
    auto cells = impl_->row(r, cols_);
    std::string line;
    for (const auto& c : cells) {
      if (is_wide_tail(c)) continue;
      if (c.chars[0] == 0) {
        line += ' ';
      } else {
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k]; ++k) put_utf8(line, c.chars[k]);
      }
    }
    const auto& last = cells.back();
    // With 5 columns, "hello" fills its row and is joined to "wo" below as "hellowo". A joined row
    // keeps its trailing spaces, since they lie inside the longer line.
    bool runs_on = r + 1 < rows_ && (last.chars[0] != 0 || (cols_ >= 2 && cells[cols_ - 2].width == 2));
    if (runs_on) {
      out += line;
    } else {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line;
      out += '\n';
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string screen_text(const TerminalSnapshot& snap) {
  // Lines in the data beyond snap.rows scroll off and are discarded, because pushline stores
  // nothing at limit 0.
  Screen s(snap.rows, snap.cols, 0);
  s.feed(snap.data);
  return s.text();
}

}  // namespace brinvel::pty_backend
