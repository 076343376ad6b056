// The Codex proxy's translations: request, complete answer, replay, and the
// live stream fed in arbitrary pieces.
#include <gtest/gtest.h>

#include "proxies/codex_translate.h"
#include "proxies/sse.h"

namespace brinvel::proxies::codex {
namespace {

// Pins the translation between two JSON shapes in both directions, with tables of single
// conversions and with whole event streams. Requests go through responses_to_chat_request; answers
// go through chat_to_response, whose result can be replayed as events by emit_response_events. The
// live path drives StreamTranslator in the order start, feed, finish through the helper translate.
// Event text from either path is read back by events_of, and types_of checks the naming and
// numbering of the events before a test looks at single fields.
Json J(const char* text) { return Json::parse(text); }

// The rows pin what happens to absent or foreign members. Empty instructions add no system
// message, a function call without call_id falls back to its id ("fc1") and then to "", absent
// arguments become "{}", and an object given as output is dumped to text. Image parts, reasoning
// items and tools of another type vanish. A flat tool is wrapped in "function" without its strict
// member, while an already nested one passes unchanged. If no tool survives, "tools" is left out
// altogether.
TEST(CodexRequestTranslation, TableOfRequests) {
  struct Case {
    const char* name;
    const char* request;
    // Handed to the translator as an argument. The expected stream value follows it even where the
    // request has no such member, as in the first row, and stream_options is expected just in the
    // rows where it is true.
    bool stream;
    const char* expected;
  } cases[] = {
      {"empty instructions, string input", R"({"model":"m","instructions":"","input":"hi"})", true,
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"instructions and developer parts around an image", R"({"instructions":"be brief","input":[{"role":"developer","content":[{"type":"input_text","text":"a"},{"type":"input_image","image_url":"x"},"b"]}],"stream":false})",
       false,
       R"({"messages":[{"role":"system","content":"be brief"},{"role":"system","content":"ab"}],"stream":false})"},
      {"function calls and outputs", R"({"input":[
          {"type":"function_call","id":"fc1","name":"sh","arguments":"{\"cmd\":\"ls\"}"},
          {"type":"function_call","call_id":"c2","name":"sh"},
          {"type":"function_call"},
          {"type":"function_call_output","call_id":"c2","output":{"ok":true}},
          {"type":"function_call_output","call_id":"fc1","output":"done"},
          {"type":"function_call_output","call_id":"x"},
          {"type":"reasoning","summary":[]},
          {"type":"message","role":"assistant","content":null}]})",
       true,
       R"({"messages":[
          {"role":"assistant","content":null,"tool_calls":[{"id":"fc1","type":"function","function":{"name":"sh","arguments":"{\"cmd\":\"ls\"}"}}]},
          {"role":"assistant","content":null,"tool_calls":[{"id":"c2","type":"function","function":{"name":"sh","arguments":"{}"}}]},
          {"role":"assistant","content":null,"tool_calls":[{"id":"","type":"function","function":{"name":"","arguments":"{}"}}]},
          {"role":"tool","tool_call_id":"c2","content":"{\"ok\":true}"},
          {"role":"tool","tool_call_id":"fc1","content":"done"},
          {"role":"tool","tool_call_id":"x","content":""},
          {"role":"assistant","content":""}],
          "stream":true,"stream_options":{"include_usage":true}})"},
      {"tools, choice and sampling", R"({"model":null,"input":[],"tools":[
          {"type":"function","name":"f","description":"d","parameters":{"type":"object"},"strict":true},
          {"type":"function","function":{"name":"g","strict":true}},
          {"name":"h"},
          {"type":"web_search"},
          {"type":"function"}],
          "tool_choice":{"type":"function","name":"x"},"temperature":0.2,"top_p":1,"max_output_tokens":4096,
          "parallel_tool_calls":false,"reasoning":{"effort":"high"},"store":false})",
       false,
       R"({"model":null,"messages":[],"stream":false,"tools":[
          {"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}},
          {"type":"function","function":{"name":"g","strict":true}},
          {"type":"function","function":{"name":"h"}}],
          "tool_choice":{"type":"function","function":{"name":"x"}},"temperature":0.2,"top_p":1,
          "parallel_tool_calls":false,"max_tokens":4096})"},
      {"only a non-function tool, string choice", R"({"tools":[{"type":"file_search"}],"tool_choice":"required"})", true,
       R"({"messages":[],"stream":true,"stream_options":{"include_usage":true},"tool_choice":"required"})"},
      {"not an object", R"([1,2])", true, R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    // A request that is not an object, such as [1,2], must still come back as a usable chat
    // request with an empty messages list, so no row expects an exception.
    Json got = responses_to_chat_request(J(c.request), c.stream);
    // Key order carries no meaning: compare as plain JSON.
    EXPECT_EQ(nlohmann::json::parse(got.dump()), nlohmann::json::parse(c.expected)) << c.name << "\n" << got.dump();
  }
}

// A missing total is computed, 10 + 5 = 15, but a total that was sent is kept even when it
// disagrees with the sum, as 99 does. Counts that are not integers, here the string "10" and 2.5,
// count as 0, and so does a null usage.
TEST(CodexAnswerTranslation, UsageMapping) {
  struct Case {
    const char* usage;
    std::int64_t in, out, total;
  } cases[] = {
      {"null", 0, 0, 0},
      {R"({"prompt_tokens":10,"completion_tokens":5})", 10, 5, 15},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":99})", 10, 5, 99},
      {R"({"prompt_tokens":"10","completion_tokens":2.5})", 0, 0, 0},
  };
  for (const auto& c : cases) {
    Json u = chat_usage_to_responses_usage(J(c.usage));
    // The whole object is compared, so an additional member would fail the row as well as a wrong
    // number.
    EXPECT_EQ(u, (Json{{"input_tokens", c.in}, {"output_tokens", c.out}, {"total_tokens", c.total}})) << c.usage;
  }
}

TEST(CodexAnswerTranslation, CompleteAnswerBecomesAResponseObject) {
  Json answer = J(R"({"model":"up-model","choices":[{"message":{"content":"hello","tool_calls":[
      {"id":"call_1","function":{"name":"sh","arguments":"{\"a\":1}"}},{"id":"call_2","function":{"name":"ls"}}]}}],
      "usage":{"prompt_tokens":3,"completion_tokens":4}})");
  // The response id and the creation time come in from the caller, which is what lets the
  // assertions below use fixed values.
  Json r = chat_to_response(answer, "req-model", "resp_x", 1700000000);
  EXPECT_EQ(r["id"], "resp_x");
  EXPECT_EQ(r["object"], "response");
  EXPECT_EQ(r["created_at"], 1700000000);
  EXPECT_EQ(r["status"], "completed");
  // The model named in the answer wins over the requested one; "req-model" would be used only if
  // the answer named none.
  EXPECT_EQ(r["model"], "up-model");
  // The answer carries no total, so it is derived: 3 + 4 = 7.
  EXPECT_EQ(r["usage"]["total_tokens"], 7);
  // Neither this member nor tool_choice occurs in the answer; both are filled in with fixed
  // defaults.
  EXPECT_EQ(r["parallel_tool_calls"], true);
  EXPECT_EQ(r["tool_choice"], "auto");
  // One message item followed by the two tool calls. The ASSERT ends the test here on a wrong
  // size, before the elements are indexed.
  ASSERT_EQ(r["output"].size(), 3u);
  EXPECT_EQ(r["output"][0]["type"], "message");
  EXPECT_EQ(r["output"][0]["content"][0], (Json{{"type", "output_text"}, {"text", "hello"}, {"annotations", Json::array()}}));
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the id has
  // this prefix. The rest of the id varies, so just its length is checked: 4 characters of prefix
  // and 32 more.
  EXPECT_EQ(r["output"][0]["id"].get<std::string>().rfind("msg_", 0), 0u);
  EXPECT_EQ(r["output"][0]["id"].get<std::string>().size(), 4u + 32u);
  EXPECT_EQ(r["output"][1]["call_id"], "call_1");
  EXPECT_EQ(r["output"][1]["arguments"], "{\"a\":1}");
  // The second call was sent without arguments; it gets "{}" so that a reader can still parse the
  // member as JSON.
  EXPECT_EQ(r["output"][2]["arguments"], "{}");
  EXPECT_EQ(r["output"][2]["id"].get<std::string>().rfind("fc_", 0), 0u);

  // No choices, no model anywhere: empty output, model "".
  Json empty = chat_to_response(J(R"({"choices":[]})"), "", "resp_y", 1);
  EXPECT_EQ(empty["output"], Json::array());
  EXPECT_EQ(empty["model"], "");
  // null content with tool calls: no message item.
  Json calls = chat_to_response(J(R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"a"},{"id":"b"}]}}]})"),
                                "m", "r", 1);
  // Because null content produces no message item, the calls start at index 0 here instead of
  // index 1.
  ASSERT_EQ(calls["output"].size(), 2u);
  EXPECT_EQ(calls["output"][0]["type"], "function_call");
  // The answer names no model, so the requested one is used.
  EXPECT_EQ(calls["model"], "m");
}

// The events of a body, as (type, data) in order.
std::vector<std::pair<std::string, Json>> events_of(const std::string& body) {
  std::vector<std::pair<std::string, Json>> out;
  // Events mode gathers the lines of a record until its blank line. A record the translator failed
  // to close would therefore not show up in the result, and the type lists would differ.
  sse::Parser p(sse::Parser::Mode::Events);
  // Json::parse throws on data that is not JSON, so a malformed record fails the calling test by
  // exception.
  p.feed(body, [&](sse::Event&& e) { out.emplace_back(e.event, Json::parse(e.data)); });
  return out;
}

// Besides collecting the names, this checks two rules for each event: the type inside the data
// equals the event's name, and sequence_number equals its position, counted from 0 without gaps.
// The checks are EXPECTs, so the full list is returned even after a mismatch.
std::vector<std::string> types_of(const std::vector<std::pair<std::string, Json>>& ev) {
  std::vector<std::string> t;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].second["type"], ev[i].first);
    EXPECT_EQ(ev[i].second["sequence_number"], static_cast<std::int64_t>(i));
    t.push_back(ev[i].first);
  }
  return t;
}

// A finished response is played as if it had been streamed: each output item is opened, filled by
// a delta and closed before the next one opens. That differs from the live stream, where several
// items can be open at once.
TEST(CodexAnswerTranslation, ReplayOfAResponseObject) {
  Json r = chat_to_response(
      J(R"({"choices":[{"message":{"content":"hi","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})"), "m",
      "resp_1", 5);
  auto ev = events_of(emit_response_events(r));
  EXPECT_EQ(types_of(ev), (std::vector<std::string>{
                              "response.created", "response.in_progress", "response.output_item.added",
                              "response.content_part.added", "response.output_text.delta", "response.output_text.done",
                              "response.content_part.done", "response.output_item.done", "response.output_item.added",
                              "response.function_call_arguments.delta", "response.function_call_arguments.done",
                              "response.output_item.done", "response.completed"}));
  // The response is already completed, yet the opening event must show it as in progress; the same
  // holds for the item in event 2.
  EXPECT_EQ(ev[0].second["response"]["status"], "in_progress");
  EXPECT_EQ(ev[2].second["item"]["status"], "in_progress");
  EXPECT_EQ(ev[4].second["delta"], "hi");
  EXPECT_EQ(ev[8].second["output_index"], 1);
  // The item is announced with empty arguments, since the text follows in the delta event. A
  // client that appends deltas would otherwise hold it twice.
  EXPECT_EQ(ev[8].second["item"]["arguments"], "");
  EXPECT_EQ(ev[8].second["item"]["call_id"], "c");
  // The closing event carries the response unchanged, including the generated item ids.
  EXPECT_EQ(ev[12].second["response"], r);

  // An answer without choices has no output items, which leaves just the three events about the
  // response itself.
  auto empty = events_of(emit_response_events(chat_to_response(J("{}"), "m", "r", 1)));
  EXPECT_EQ(types_of(empty), (std::vector<std::string>{"response.created", "response.in_progress", "response.completed"}));
}

// Feeds a body to a fresh translator in pieces of `piece` bytes; answers its whole output.
std::string translate(const std::string& upstream, std::size_t piece) {
  StreamTranslator t("resp_s", 9, "m");
  // start gives the opening events before any upstream byte is read, so its text has to come first
  // in the output.
  std::string out = t.start();
  // The piece size must be above zero or the loop would not advance. Feeding stops once the
  // translator is done, but bytes after the end marker still reach it when they share a piece with
  // the marker.
  for (std::size_t i = 0; i < upstream.size() && !t.done(); i += piece)
    for (auto& chunk : t.feed(std::string_view(upstream).substr(i, piece))) out += chunk;
  // finish closes whatever is still open, which matters for bodies that end without the marker.
  return out + t.finish();
}

// One record on a single data line. The JSON must not contain a raw line feed, as that would split
// it; the blank line ends the record.
std::string data(const char* json) { return std::string("data: ") + json + "\n\n"; }

// The first chunk has empty content and must produce no delta. With the whole body as one piece,
// the chunk after [DONE] arrives in the same feed call as the marker, so the translator itself has
// to ignore it.
TEST(CodexStreamTranslation, TextPiecesGiveTheDocumentedSequenceForAnyCutting) {
  std::string up = data(R"({"choices":[{"delta":{"role":"assistant","content":""}}]})") +
                   data(R"({"choices":[{"delta":{"content":"Hel"}}]})") + data(R"({"choices":[{"delta":{"content":"lo"}}]})") +
                   "data: [DONE]\n\n" + data(R"({"choices":[{"delta":{"content":"after done"}}]})");
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, up.size()}) {
    auto ev = events_of(translate(up, piece));
    ASSERT_EQ(types_of(ev), (std::vector<std::string>{
                                "response.created", "response.in_progress", "response.output_item.added",
                                "response.content_part.added", "response.output_text.delta", "response.output_text.delta",
                                "response.output_text.done", "response.content_part.done", "response.output_item.done",
                                "response.completed"}))
        << piece;
    EXPECT_EQ(ev[4].second["delta"], "Hel");
    EXPECT_EQ(ev[6].second["text"], "Hello");
    const Json& done = ev[9].second["response"];
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["output"][0]["content"][0]["text"], "Hello");
    // No chunk carried usage, so the final response reports zeros and still has the member.
    EXPECT_EQ(done["usage"], (Json{{"input_tokens", 0}, {"output_tokens", 0}, {"total_tokens", 0}}));
  }
}

// The error object, the comment, the foreign event line and the line that is not JSON sit between
// valid chunks and must yield no events. The unterminated [DONE] leaves the translator not done,
// so the closing events come from finish.
TEST(CodexStreamTranslation, ToolCallsWithLateIdsUsageOnlyChunkAndMissingDone) {
  // Text first, then two tool calls; the first call's id arrives late; the
  // stream ends without [DONE] and its last line has no line feed.
  std::string up = data(R"({"choices":[{"delta":{"content":"ok"}}]})") +
                   data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"sh","arguments":""}}]}}]})") +
                   data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_late","function":{"arguments":"{\"a\""}}]}}]})") +
                   data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"ls","arguments":"{}"}}]}}]})") +
                   "data:" R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})" "\n" +
                   ": a comment\nevent: ignored\n\n" + data(R"({"error":{"message":"x"}})") +
                   data(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})") + "not json\n" +
                   "data: [DONE]";  // unterminated: not seen
  auto ev = events_of(translate(up, 5));
  auto types = types_of(ev);
  // Both calls stay open together: the third argument delta belongs to the first call although the
  // second has already been announced. The first call's empty arguments give no delta. All closing
  // events come at the end, ordered by output index.
  ASSERT_EQ(types, (std::vector<std::string>{
                       "response.created", "response.in_progress", "response.output_item.added", "response.content_part.added",
                       "response.output_text.delta", "response.output_item.added", "response.function_call_arguments.delta",
                       "response.output_item.added", "response.function_call_arguments.delta",
                       "response.function_call_arguments.delta", "response.output_text.done", "response.content_part.done",
                       "response.output_item.done", "response.function_call_arguments.done", "response.output_item.done",
                       "response.function_call_arguments.done", "response.output_item.done", "response.completed"}));
  EXPECT_EQ(ev[5].second["item"]["call_id"], "");  // announced before its id came
  // Output indexes count across item kinds: the message took 0, so upstream call index 0 becomes 1
  // and call index 1 becomes 2.
  EXPECT_EQ(ev[5].second["output_index"], 1);
  EXPECT_EQ(ev[7].second["output_index"], 2);
  // The two fragments {"a" and :1} are joined in the order they arrived, although a chunk for the
  // other call came between them.
  EXPECT_EQ(ev[13].second["arguments"], "{\"a\":1}");
  // The closing event repeats the item with the id learned later, which makes it the one to rely
  // on for call_id.
  EXPECT_EQ(ev[14].second["item"]["call_id"], "call_late");
  const Json& r = ev.back().second["response"];
  ASSERT_EQ(r["output"].size(), 3u);
  EXPECT_EQ(r["output"][0]["type"], "message");
  EXPECT_EQ(r["output"][1]["call_id"], "call_late");
  EXPECT_EQ(r["output"][1]["name"], "sh");
  EXPECT_EQ(r["output"][2]["call_id"], "call_b");
  // The usage chunk has an empty choices list and must be read all the same; the total is again
  // derived, 10 + 5.
  EXPECT_EQ(r["usage"], (Json{{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}));
}

// These tool call pieces carry no index and are taken as the first call, so the blank in the
// second chunk is appended to "{}" and gives "{} ".
TEST(CodexStreamTranslation, ToolCallBeforeTextKeepsOutputOrderInTheFinalResponse) {
  std::string up = data(R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})") +
                   data(R"({"choices":[{"delta":{"content":"t","tool_calls":[{"function":{"arguments":" "}}]}}]})");
  auto ev = events_of(translate(up, up.size()));
  // Text is handled before tool calls within one chunk.
  EXPECT_EQ(ev[4].first, "response.output_item.added");
  EXPECT_EQ(ev[4].second["item"]["type"], "message");
  EXPECT_EQ(ev[6].first, "response.output_text.delta");
  EXPECT_EQ(ev[7].first, "response.function_call_arguments.delta");
  // The message closes first, yet the output list follows the output indexes.
  const Json& r = ev.back().second["response"];
  // The call was announced first and holds output index 0, so the message comes second here.
  EXPECT_EQ(r["output"][0]["type"], "function_call");
  EXPECT_EQ(r["output"][0]["arguments"], "{} ");
  EXPECT_EQ(r["output"][1]["type"], "message");
}

}  // namespace
}  // namespace brinvel::proxies::codex
