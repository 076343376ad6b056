/*
 * Cuts a byte stream into lines and lines into events, and writes event records in the same
 * format. feed finds the line ends and passes each finished line to line(), which reads the field
 * and calls the sink before returning; an unfinished tail waits in line_ for the next feed. The
 * names and data gathered so far, and whether the last line ended in CR, also carry over between
 * pieces until finish() resets them.
 */
#include "proxies/sse.h"

#include "base/text.h"

namespace brinvel::proxies::sse {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void Parser::feed(std::string_view bytes, const Sink& sink) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char ch = bytes[i];
    if (ch != '\n' && ch != '\r') {
      after_cr_ = false;
      continue;
    }
    // The LF of a CRLF pair whose CR ended the previous line.
    if (ch == '\n' && after_cr_ && i == start && line_.empty()) {
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    if (line_.empty()) {
      // The whole line is in this piece: no copy.
      line(bytes.substr(start, i - start), sink);
    } else {
      line_.append(bytes.substr(start, i - start));
      std::string complete;
      // line_ is emptied before the sink runs, so the next line starts clean.
      complete.swap(line_);
      line(complete, sink);
    }
    // Kept across feeds: when one piece ends in CR and the next opens with LF, that LF is skipped
    // rather than read as a blank line, which in Events mode would dispatch too early.
    after_cr_ = ch == '\r';
    start = i + 1;
  }
  line_.append(bytes.substr(start));
}

void Parser::finish() {
  line_.clear();
  after_cr_ = false;
  pending_ = Event{};
  has_data_ = false;
}

void Parser::line(std::string_view raw, const Sink& sink) {
  // Owns the repaired text that l views, so it must live as long as l.
  std::string repaired;
  std::string_view l = raw;
  if (!text::is_valid_utf8(raw)) l = repaired = text::lossy_utf8(raw);
  if (mode_ == Mode::Lines) {
    l = trim_blanks(l);
    if (l.empty()) {
      // In Lines mode pending_ holds only the event and id names, which apply to each data line
      // until a blank line clears them.
      pending_ = Event{};
      return;
    }
  }
  if (l.empty()) {
    if (has_data_) {
      Event e = std::move(pending_);
      pending_ = Event{};
      has_data_ = false;
      sink(std::move(e));
    } else {
      pending_ = Event{};
    }
    return;
  }
  if (l.front() == ':') return;
  auto colon = l.find(':');
  // A line without a colon is a field name with an empty value.
  std::string_view field = colon == std::string_view::npos ? l : l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : l.substr(colon + 1);
  if (mode_ == Mode::Lines) value = trim_blanks(value);
  else if (!value.empty() && value.front() == ' ') value.remove_prefix(1);

  if (field == "data") {
    if (mode_ == Mode::Lines) {
      Event e;
      e.event = pending_.event;
      e.id = pending_.id;
      e.data = std::string(value);
      sink(std::move(e));
      return;
    }
    // The flag is tested, not the text, so that an empty first data line counts: "data:" followed
    // by "data: x" gives "\nx".
    if (has_data_) pending_.data.push_back('\n');
    pending_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    pending_.event = std::string(value);
  } else if (field == "id") {
    pending_.id = std::string(value);
  }
}

void write_event(std::string& out, std::string_view type, std::string_view data) {
  if (!type.empty()) {
    out.append("event: ");
    out.append(type);
    out.push_back('\n');
  }
  std::size_t start = 0;
  // Runs at least once, so empty data still gives one "data: " line; "a\nb" gives two.
  for (;;) {
    auto nl = data.find('\n', start);
    out.append("data: ");
    out.append(data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out.push_back('\n');
}

void write_data(std::string& out, std::string_view data) { write_event(out, {}, data); }

}  // namespace brinvel::proxies::sse
