#pragma once
// Server-sent events for the local translation proxies: one incremental
// parser for what an upstream streams and one writer for what a proxy streams
// to its agent.
//
// The parser takes the body in whatever pieces the network delivers (split in
// the middle of a line or of a UTF-8 sequence) and hands out complete events.
// Lines end at LF, CRLF or a lone CR; comment lines (":...") and unknown fields
// are ignored; invalid UTF-8 becomes U+FFFD once a line is complete.
//
// Two ways to cut events, chosen per upstream:
//  - Lines: every "data:" line is an event of its own, handed out as soon as
//    its line ends, its value trimmed of blanks at both ends. Chat Completions
//    upstreams put one JSON chunk on one data line; handing each line out at
//    once keeps latency low and tolerates upstreams that omit the blank line.
//  - Events: standard dispatch: data lines are joined with "\n" and the event
//    goes out at the blank line; one space after the colon is dropped.
// In both, bytes after the last line end are not an event (finish() drops
// them), so a stream that breaks off never yields a half line; "[DONE]" is
// only a data value like any other, and its absence is the caller's concern.
//
// How a proxy plugs in (see README in this folder for the whole picture):
//   sse::Parser parser(sse::Parser::Mode::Lines);
//   parser.feed(piece, [&](sse::Event&& e) { ... e.data ... });
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brinvel::proxies::sse {

struct Event {
  std::string event;  // the "event:" field, empty when none came
  std::string data;
  std::string id;
};

using Sink = std::function<void(Event&&)>;

class Parser {
 public:
  enum class Mode { Lines, Events };
  explicit Parser(Mode mode = Mode::Lines) : mode_(mode) {}

  // Feeds the next piece of the body; complete events go to the sink in order.
  void feed(std::string_view bytes, const Sink& sink);
  // The body ended: an unterminated last line and an event without its blank
  // line are dropped. The parser can then be fed a new stream.
  void finish();
  // Bytes held while waiting for a line end (for memory accounting).
  std::size_t buffered() const { return line_.size() + pending_.data.size(); }

 private:
  void line(std::string_view raw, const Sink& sink);

  Mode mode_;
  std::string line_;
  bool after_cr_ = false;
  Event pending_;
  bool has_data_ = false;
};

// One event record: "event: <type>\n" (when a type is given), one
// "data: <line>\n" per line of the data, and a blank line.
void write_event(std::string& out, std::string_view type, std::string_view data);
// "data: <data>\n\n" for a single-line value such as "[DONE]".
void write_data(std::string& out, std::string_view data);

}  // namespace brinvel::proxies::sse
