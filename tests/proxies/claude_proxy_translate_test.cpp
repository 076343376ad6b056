// Messages <-> Responses translation of the Claude proxy.
#include "proxies/claude_proxy_translate.h"

#include <gtest/gtest.h>

#include "proxies/anthropic_events.h"

namespace brinvel::proxies {
namespace {

using testing::Events;
using testing::names;
using testing::read_events;

// Each row gives a Messages body and the whole Responses request expected from it, so a field that
// is added by mistake fails as surely as one that is missing. Plain text and images collect into
// one message until a tool call or tool result interrupts; that becomes an item of its own, and
// later parts open a new message. This keeps the order of the conversation.
TEST(ClaudeProxyRequest, TranslatesTable) {
  struct Case {
    const char* name;
    // The bodies are partly malformed on purpose. A message without a role counts as the user's,
    // null content gives no item, an image without a source is dropped, and one whose source is
    // null becomes an empty PNG. A tool id that is a number turns into an empty call_id, while a
    // tool result of 42 becomes the text "42".
    const char* body;
    // Fields with nothing to say are left out, not sent empty: an empty tools array disappears, a
    // tool without a name is skipped, and an absent description or schema stays absent. Of the
    // choices, "none" becomes "auto" and "any" becomes "required".
    const char* expected;
  } cases[] = {
      {"system blocks and a system message become three instruction lines",
       R"({"system":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"messages":[{"role":"system","content":"c"}],"model":"claude-x","max_tokens":9})",
       R"({"model":"gpt","stream":true,"store":false,"instructions":"a\nb\nc","input":[]})"},
      {"user text, image and tool result",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},{"type":"image","source":{"media_type":"image/jpeg","data":"AAA"}},{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]}]})",
       R"({"model":"gpt","stream":true,"store":false,"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"data:image/jpeg;base64,AAA"}]},{"type":"function_call_output","call_id":"t1","output":"ab"}]})"},
      {"assistant text, tool use, text keeps order",
       R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"c","name":"f"},{"type":"text","text":"y"}]}]})",
       R"({"model":"gpt","stream":true,"store":false,"input":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]},{"type":"function_call","call_id":"c","name":"f","arguments":"{}"},{"type":"message","role":"assistant","content":[{"type":"output_text","text":"y"}]}]})"},
      {"string content, number tool output, image without source, default media type",
       R"({"messages":[{"content":"hi"},{"role":"user","content":[{"type":"tool_result","tool_use_id":5,"content":42},{"type":"image"},{"type":"image","source":null}]},{"role":"user","content":null}]})",
       R"({"model":"gpt","stream":true,"store":false,"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},{"type":"function_call_output","call_id":"","output":"42"},{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,"}]}]})"},
      {"tools, empty tools, choices",
       R"({"tools":[{"name":"f","description":"d","input_schema":{"type":"object"}},{"description":"x"},{"name":"g"}],"tool_choice":{"type":"none"}})",
       R"({"model":"gpt","stream":true,"store":false,"input":[],"tools":[{"type":"function","name":"f","description":"d","parameters":{"type":"object"}},{"type":"function","name":"g"}],"tool_choice":"auto"})"},
      {"empty tools array, any choice", R"({"tools":[],"tool_choice":{"type":"any"}})",
       R"({"model":"gpt","stream":true,"store":false,"input":[],"tool_choice":"required"})"},
      {"named choice", R"({"tool_choice":{"type":"tool","name":"f"}})",
       R"({"model":"gpt","stream":true,"store":false,"input":[],"tool_choice":{"type":"function","name":"f"}})"},
  };
  for (const auto& c : cases) {
    // The model comes from the second argument. The first row proves it: its body asks for
    // "claude-x" and the result says "gpt", with max_tokens left out altogether.
    Json got = claude_messages_to_responses_request(Json::parse(c.body), "gpt");
    EXPECT_EQ(got, Json::parse(c.expected)) << c.name << "\n got: " << got.dump();
  }
}

// Feeds the payloads one by one, as the proxy would on a live stream, and reads the joined output
// back as events. Every test of the translator therefore also covers the end of the stream,
// whether or not the payloads held a terminal event.
Events run(const std::vector<std::string>& payloads) {
  ClaudeProxyStreamTranslator t("msg_1", "gpt");
  std::string text;
  for (const auto& p : payloads) text += t.on_data(p);
  text += t.finish();
  // A second finish() must add nothing. Otherwise a stream that is closed both by its terminal
  // event and by the end of the connection would carry two message_stop events.
  EXPECT_EQ(t.finish(), "");
  return read_events(text);
}

// The tool item has no output_item.done, and two payloads are unusable: one is not JSON, the other
// has no type. The first has to be made up for when the response completes, the others have to be
// passed over without ending the stream.
TEST(ClaudeProxyStream, TextAndToolCallUseUpstreamIndexes) {
  Events ev = run({
      R"({"type":"response.created","response":{"model":"ignored"}})",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning"}})",
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message"}})",
      R"({"type":"response.output_text.delta","output_index":1,"delta":"Hi"})",
      R"({"type":"response.output_item.done","output_index":1})",
      R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","call_id":"c","name":"f"}})",
      R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{\"a\":"})",
      R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"1}"})",
      "not json", R"({"no":"type"})",
      R"({"type":"response.completed","response":{"usage":{"input_tokens":11,"output_tokens":4}}})",
      "[DONE]",
  });
  // ASSERT, because the checks below index into the list and would read past its end if events
  // were missing. The reasoning item, the unusable payloads and [DONE] leave no trace in it.
  ASSERT_EQ(names(ev), (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                                  "content_block_stop", "content_block_start", "content_block_delta",
                                                  "content_block_delta", "content_block_stop", "message_delta",
                                                  "message_stop"}));
  // The name given to the translator wins over the "ignored" one in the response.created payload.
  EXPECT_EQ(ev[0].second["message"]["model"], "gpt");
  EXPECT_EQ(ev[1].second["index"], 1) << "no block 0 for the reasoning item";
  // The block opens with an empty input although arguments are on their way; they follow in the
  // two deltas of the block.
  EXPECT_EQ(ev[4].second["content_block"], Json::parse(R"({"type":"tool_use","id":"c","name":"f","input":{}})"));
  EXPECT_EQ(ev[7].second["index"], 2) << "the open tool block is closed at the finish";
  // The stop reason is derived from what was streamed: a function call went by, so the client is
  // told to run the tool.
  EXPECT_EQ(ev[8].second["delta"]["stop_reason"], "tool_use");
  // The input is known only at the end: the final usage, which a client keeps, carries it.
  EXPECT_EQ(ev[8].second["usage"], Json::parse(R"({"output_tokens":4,"input_tokens":11})"));
  // The upstream's input count includes cached tokens and the Messages count does not, so they are
  // split: 100 in total with 96 cached gives 4 and 96. With no response.created there is no
  // message_start, so the first event is already the message_delta with the usage.
  ev = run({R"({"type":"response.completed","response":{"usage":{"input_tokens":100,"output_tokens":2,"input_tokens_details":{"cached_tokens":96}}}})"});
  EXPECT_EQ(ev[0].second["usage"], Json::parse(R"({"output_tokens":2,"input_tokens":4,"cache_read_input_tokens":96})"));
}

TEST(ClaudeProxyStream, EndingsTable) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    // The reason expected in the closing message_delta. An incomplete response gives "max_tokens"
    // even after a function call, because a call that was cut short must not be run. A failed or
    // broken stream ends as an ordinary turn.
    const char* stop;
  } cases[] = {
      {"stream cut after an open text block",
       {R"({"type":"response.created"})", R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})"},
       "end_turn"},
      {"incomplete after a function call",
       {R"({"type":"response.output_item.added","item":{"type":"function_call"}})", R"({"type":"response.incomplete","response":{}})"},
       "max_tokens"},
      {"failed", {R"({"type":"response.created"})", R"({"type":"response.failed","response":{}})"}, "end_turn"},
  };
  for (const auto& c : cases) {
    Events ev = run(c.payloads);
    // The check of the stop reason reads the last event but one. With fewer than two events,
    // size() - 2 would wrap round to a huge index.
    ASSERT_GE(ev.size(), 2u) << c.name;
    EXPECT_EQ(ev.back().first, "message_stop") << c.name;
    EXPECT_EQ(ev[ev.size() - 2].second["delta"]["stop_reason"], c.stop) << c.name;
  }
  // Nothing that starts the message: only the closing events.
  EXPECT_EQ(names(run({})), (std::vector<std::string>{"message_delta", "message_stop"}));
  // After the finish, further events still add blocks, never a second message_stop.
  Events ev = run({R"({"type":"response.completed","response":{}})",
                   R"({"type":"response.output_text.delta","output_index":3,"delta":"x"})"});
  // The late delta comes out after message_stop and without a content_block_start. What this fixes
  // is that the finish called by run() does not close the message a second time.
  EXPECT_EQ(names(ev), (std::vector<std::string>{"message_delta", "message_stop", "content_block_delta"}));
}

TEST(ClaudeProxyCollect, FinalResponseTable) {
  // One response with the awkward items together. Reasoning yields no block, the two text parts
  // merge into "ab", and the call with the arguments "bad" and no id still appears, with an empty
  // input and an empty id.
  const std::string completed =
      R"({"type":"response.completed","response":{"output":[{"type":"reasoning"},{"type":"message","content":[{"text":"a"},{"text":"b"}]},{"type":"function_call","call_id":"c","name":"f","arguments":"{\"x\":1}"},{"type":"function_call","name":"g","arguments":"bad"}],"usage":{"input_tokens":2,"output_tokens":3}}})";
  // The completed response stands between two others on purpose. The later response.created
  // carries an empty response, which would wipe out the result if the last one simply won.
  auto m = collect_responses_result({R"({"type":"response.created","response":{"output":[]}})", completed,
                                     R"({"type":"response.created","response":{}})"},
                                    "msg_1", "gpt");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Json::parse(
                    R"({"id":"msg_1","type":"message","role":"assistant","model":"gpt","content":[{"type":"text","text":"ab"},{"type":"tool_use","id":"c","name":"f","input":{"x":1}},{"type":"tool_use","id":"","name":"g","input":{}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":2,"output_tokens":3}})"));
  // Without a terminal event the last response seen is the result.
  auto last = collect_responses_result({R"({"type":"response.in_progress","response":{"output":[{"type":"message","content":[{"text":"partial"}]}]}})"}, "m", "g");
  // A stream that broke off still gives the client what was known, here "partial", with the
  // ordinary stop reason "end_turn".
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["content"][0]["text"], "partial");
  EXPECT_EQ((*last)["stop_reason"], "end_turn");
  // Nothing here holds a response: a marker, a text that is not JSON and a bare delta. The result
  // is an empty optional, not an empty message, so a caller can tell failure from silence.
  EXPECT_FALSE(collect_responses_result({"[DONE]", "x", R"({"type":"response.output_text.delta"})"}, "m", "g"));
}

}  // namespace
}  // namespace brinvel::proxies
