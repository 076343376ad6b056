// Stream chunks read without a document: for every shape, what the reader
// takes from a chunk is what the document path reads from it, and whatever
// it does not take goes to the document path; the Codex translator's events
// are the same bytes either way.
#include <gtest/gtest.h>

#include <regex>

#include "base/json_access.h"
#include "proxies/chat_chunk.h"
#include "proxies/codex_translate.h"

namespace brinvel::proxies {
namespace {

// Arrays nested to the given depth, valid JSON at every size: nested(2) is "[[]]". Below, depth
// 100 is still taken by the reader and depth 400 is left to the document path.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One chunk as it stands after "data: ", and whether the reader is expected to take it without
// building a document.
struct Case {
  std::string line;
  bool plain;
};

// The first group shows what may be skipped over: further choices, unknown members, a "choices"
// nested in another member, and a finish_reason that is no string. The second must be declined: a
// usage other than null, any tool_calls member, even a null one, members given twice, content of
// another type, and text that is cut off, followed by more or not valid Unicode. A new shape
// belongs here, as both tests below read this list.
std::vector<Case> cases() {
  return {
      {R"({"id":"c1","choices":[{"index":0,"delta":{"content":"token "}}]})", true},
      {R"({"choices":[{"delta":{"role":"assistant","content":""},"finish_reason":null}]})", true},
      {R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null})", true},
      {R"({"choices":[{"delta":{"content":"q\"b\\s\n\u0001\u001f\u007f é 😀 </script>"}}]})", true},
      {R"({"choices":[{"delta":{"content":null}}]})", true},
      {R"({"choices":[]})", true},
      {R"({"id":"x"})", true},
      {R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})", true},
      {R"({"x":{"choices":[{"delta":{"content":"inner"}}]},"choices":[{"delta":{"content":"top","extra":[1,{"a":null}]}}]})", true},
      {R"({"choices":[{"finish_reason":{"a":1},"delta":{"content":"k"}}]})", true},
      {R"({"choices":[{"delta":{"content":"k"}}],"x":)" + nested(100) + "}", true},
      // Shapes the document path reads.
      {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":null,"content":"t"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", false},
      {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"x","finish_reason":"y"}]})", false},
      {R"({"choices":[{"delta":{"content":1}}]})", false},
      {R"({"choices":[{"delta":"text"}]})", false},
      {R"({"choices":[["nested"]]})", false},
      {R"({"choices":{"0":{"delta":{"content":"o"}}}})", false},
      {R"({"choices":[{"delta":{"content":"x"}}],"usage":7})", false},
      {R"([{"choices":[]}])", false},
      {R"("text")", false},
      {R"({"choices":[{"delta":{"content":"cut)", false},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
      {R"({"choices":[{"delta":{"content":"k"}}],"x":)" + nested(400) + "}", false},
      {R"({"choices":[{"delta":{"content":"k"}}]} trailing)", false},
  };
}

TEST(PlainChunk, TakesWhatTheDocumentSaysOrLeavesTheChunkToIt) {
  for (const auto& c : cases()) {
    auto plain = read_plain_chunk(c.line);
    EXPECT_EQ(plain.has_value(), c.plain) << c.line;
    // A declined chunk needs no further check, since the document path reads it in full.
    if (!plain) continue;
    // Parses without exceptions, so that a line the reader wrongly took is reported by the
    // assertion and does not throw.
    Json doc = Json::parse(c.line, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << c.line;
    const Json* usage = member(doc, "usage");
    EXPECT_TRUE(!usage || usage->is_null()) << c.line;
    std::optional<std::string> content, reason;
    // Only the first choice is looked at, so for the row with two of them both sides must say
    // "first".
    if (const Json* choices = member(doc, "choices"); choices && choices->is_array() && !choices->empty()) {
      reason = string_member(choices->front(), "finish_reason");
      if (const Json* delta = member(choices->front(), "delta")) {
        content = string_member(*delta, "content");
        // The member has to be absent, not merely null.
        EXPECT_EQ(member(*delta, "tool_calls"), nullptr) << c.line;
      }
    }
    // Both sides are optional, so content that is present but empty differs from no content at
    // all.
    EXPECT_EQ(plain->content, content) << c.line;
    EXPECT_EQ(plain->finish_reason, reason) << c.line;
  }
}

// The message and call ids are random: compared as placeholders.
std::string without_ids(const std::string& events) {
  // Static, so that the pattern is compiled once. The group keeps the prefix: "msg_" and 32 hex
  // digits become "msg_ID", and a message id swapped for a call id would still show.
  static const std::regex id("(msg|fc)_[0-9a-f]{32}");
  return std::regex_replace(events, id, "$1_ID");
}

// One translator gets parsed documents, the other the raw stream, both with the same id, time and
// model. All chunks go through the same pair, so a difference in the state kept from one chunk can
// also show in a later event.
TEST(PlainChunk, CodexEventsAreTheSameBytesAsThroughDocuments) {
  std::string upstream;
  codex::StreamTranslator by_document("resp_1", 7, "m");
  std::string expected = by_document.start();
  for (const auto& c : cases()) {
    upstream += "data: " + c.line + "\n\n";
    Json doc = Json::parse(c.line, nullptr, false);
    // Lines that do not parse are passed over here, so the fed translator must pass over them
    // without an event too.
    if (!doc.is_discarded()) expected += by_document.on_chunk(doc);
  }
  upstream += "data: [DONE]\n\n";
  expected += by_document.finish();
  codex::StreamTranslator fed("resp_1", 7, "m");
  std::string got = fed.start();
  for (auto& chunk : fed.feed(upstream)) got += chunk;
  got += fed.finish();
  EXPECT_EQ(without_ids(got), without_ids(expected));
  // The text goes out with its slash unescaped. This also shows that the comparison was not
  // between two streams without content.
  EXPECT_NE(got.find("</script>"), std::string::npos);
}

// The opening and closing events of a text answer are written without
// documents: each is byte for byte the compact form of the document the
// Responses API defines, members in that order.
TEST(PlainChunk, CodexOpeningAndClosingEventsAreTheDocumentsBytes) {
  for (bool with_usage : {false, true}) {
    // The quotes, the backslash and the non-ASCII letter must be escaped, or left alone, exactly
    // as the document writer does it.
    codex::StreamTranslator t("resp_\"q\"", 1700000000, "model \\ é");
    std::string out = t.start();
    std::string up = "data: " + std::string(R"({"choices":[{"delta":{"content":"Hi \"there\"\n\u0001"}}]})") + "\n\n";
    if (with_usage) up += "data: " + std::string(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})") + "\n\n";
    for (auto& chunk : t.feed(up)) out += chunk;
    out += t.finish();
    std::vector<std::string> data;
    std::string message_id;
    // Takes what follows each "data: ", six characters, up to the end of the line. The line break
    // inside the answer's text cannot cut a payload short, as JSON writes it as an escape.
    for (std::size_t at = 0; (at = out.find("data: ", at)) != std::string::npos;) {
      auto end = out.find('\n', at);
      data.push_back(out.substr(at + 6, end - at - 6));
      at = end;
    }
    // Two events open the response, three open the item and its part and carry the one delta, and
    // four close them all. The indexes below depend on this.
    ASSERT_EQ(data.size(), 9u);
    // The id is random, so it is read from the event that adds the item; the closing events must
    // then repeat the same one.
    message_id = Json::parse(data[2])["item"]["id"];
    const std::string text = "Hi \"there\"\n\u0001";
    Json skeleton{{"id", "resp_\"q\""}, {"object", "response"}, {"created_at", 1700000000}, {"status", "in_progress"},
                  {"model", "model \\ é"}, {"output", Json::array()}};
    Json part{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
    Json item{{"type", "message"}, {"id", message_id}, {"status", "completed"}, {"role", "assistant"},
              {"content", Json::array({part})}};
    // 3 + 4 gives the total of 7. Without usage from the upstream all three are 0; the delta is
    // not counted as a token.
    Json usage{{"input_tokens", with_usage ? 3 : 0}, {"output_tokens", with_usage ? 4 : 0},
               {"total_tokens", with_usage ? 7 : 0}};
    Json response{{"id", "resp_\"q\""}, {"object", "response"},  {"created_at", 1700000000},
                  {"status", "completed"}, {"model", "model \\ é"}, {"output", Json::array({item})},
                  {"usage", usage},         {"parallel_tool_calls", true}, {"tool_choice", "auto"},
                  {"tools", Json::array()}};
    // Works on a copy, so skeleton can serve two events. The sequence number equals the event's
    // place in data, counted from 0.
    auto with = [](Json doc, const char* type, int seq) {
      doc["type"] = type;
      doc["sequence_number"] = seq;
      return compact_json(doc);
    };
    // Both closing events of the part start from the same three members and differ in what is
    // added to them.
    Json where{{"item_id", message_id}, {"output_index", 0}, {"content_index", 0}};
    Json done = where, part_done = where;
    done["text"] = text;
    part_done["part"] = part;
    EXPECT_EQ(data[0], with(Json{{"response", skeleton}}, "response.created", 0));
    EXPECT_EQ(data[1], with(Json{{"response", skeleton}}, "response.in_progress", 1));
    EXPECT_EQ(data[5], with(done, "response.output_text.done", 5));
    EXPECT_EQ(data[6], with(part_done, "response.content_part.done", 6));
    EXPECT_EQ(data[7], with(Json{{"output_index", 0}, {"item", item}}, "response.output_item.done", 7));
    EXPECT_EQ(data[8], with(Json{{"response", response}}, "response.completed", 8));
  }
}

}  // namespace
}  // namespace brinvel::proxies
