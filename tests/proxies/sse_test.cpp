// The shared server-sent-events parser: the same events however the network
// cuts the body, in both ways of cutting events.
#include <gtest/gtest.h>

#include "proxies/sse.h"

namespace brinvel::proxies::sse {
namespace {

// Feeds event-stream bodies to a Parser in slices and compares the events, flattened to
// "event|data" or to the bare data when there is no name. The table is run with each slice size
// from one byte to the whole body, so CRLF pairs and multi-byte characters get split too. The
// writer's output is checked by sending it back through the same helper.
std::vector<std::string> parse_in_pieces(Parser::Mode mode, std::string_view body, std::size_t piece) {
  Parser p(mode);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += piece)
    p.feed(body.substr(i, piece), [&](Event&& e) { out.push_back((e.event.empty() ? "" : e.event + "|") + e.data); });
  p.finish();
  return out;
}

struct Case {
  const char* name;
  Parser::Mode mode;
  std::string body;
  std::vector<std::string> events;
};

// Lines mode gives one event per data line and trims the blanks around its value. Events mode
// waits for a blank line, joins data lines with a line feed and strips a single space after the
// colon, so two spaces before x leave " x".
TEST(SseParser, SameEventsForEveryWayOfCuttingTheBody) {
  using M = Parser::Mode;
  const Case cases[] = {
      {"lf", M::Lines, "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"crlf", M::Lines, "data: one\r\n\r\ndata: two\r\n\r\n", {"one", "two"}},
      {"lone cr", M::Lines, "data: one\r\rdata: two\r\r", {"one", "two"}},
      {"no space and blanks", M::Lines, "data:x\n  data:   y  \n", {"x", "y"}},
      {"comments and other fields", M::Lines, ": keep-alive\nid: 7\nretry: 10\nevent: ping\ndata: p\n\n", {"ping|p"}},
      {"no blank line between data lines", M::Lines, "data: a\ndata: b\n", {"a", "b"}},
      {"unterminated last line is not an event", M::Lines, "data: a\n\ndata: [DONE]", {"a"}},
      {"multi-byte text", M::Lines, "data: \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80\n", {"\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80"}},
      {"invalid utf-8 replaced", M::Lines, "data: a\xff" "b\n", {"a\xef\xbf\xbd" "b"}},
      {"events joined", M::Events, "event: e\ndata: l1\ndata: l2\n\ndata:  x\n\n", {"e|l1\nl2", " x"}},
      {"events crlf", M::Events, "data: a\r\n\r\n: c\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"event without blank line dropped", M::Events, "data: a\n\ndata: b\n", {"a"}},
      {"event field reset per event", M::Events, "event: x\ndata: 1\n\ndata: 2\n\n", {"x|1", "2"}},
  };
  for (const auto& c : cases)
    for (std::size_t piece = 1; piece <= c.body.size(); ++piece)
      EXPECT_EQ(parse_in_pieces(c.mode, c.body, piece), c.events) << c.name << ", pieces of " << piece;
}

TEST(SseParser, FinishDropsHalfLinesAndStartsClean) {
  Parser p(Parser::Mode::Events);
  std::vector<std::string> out;
  auto sink = [&](Event&& e) { out.push_back(e.data); };
  // Without a line feed the text stays buffered and the sink is not called. If finish kept it, the
  // next feed would continue this half line.
  p.feed("data: half", sink);
  EXPECT_GT(p.buffered(), 0u);
  p.finish();
  EXPECT_EQ(p.buffered(), 0u);
  p.feed("data: whole\n\n", sink);
  EXPECT_EQ(out, std::vector<std::string>{"whole"});
}

TEST(SseWriter, RecordsReadBackThroughTheParser) {
  std::string out;
  write_event(out, "response.created", "{\"x\":1}");
  // An empty name writes no event line, and each line of the text gets its own data prefix, which
  // Events mode joins again.
  write_event(out, "", "two\nlines");
  write_data(out, "[DONE]");
  EXPECT_EQ(out, "event: response.created\ndata: {\"x\":1}\n\ndata: two\ndata: lines\n\ndata: [DONE]\n\n");
  EXPECT_EQ(parse_in_pieces(Parser::Mode::Events, out, 3),
            (std::vector<std::string>{"response.created|{\"x\":1}", "two\nlines", "[DONE]"}));
}

}  // namespace
}  // namespace brinvel::proxies::sse
