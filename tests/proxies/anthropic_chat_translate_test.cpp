// Messages <-> Chat Completions translation of the Anthropic-chat proxy.
#include "proxies/anthropic_chat_translate.h"

#include <gtest/gtest.h>

#include "proxies/anthropic_common.h"
#include "proxies/anthropic_events.h"
#include "base/testing.h"

namespace brinvel::proxies {
namespace {

using testing::Events;
using testing::names;
using testing::read_events;

// One request body and the translation it must give. Both texts are parsed before the comparison,
// so their spacing does not matter.
struct RequestCase {
  const char* name;
  const char* body;
  const char* expected;  // the whole Chat request for model "m", stream true
};

// Each row fixes one rule of the request translation. Tool results become messages of their own
// with role "tool", placed before the text of the same user turn; tool uses become tool_calls
// whose arguments are JSON text, "{}" when there is no input. Parts with no counterpart are
// dropped: images and thinking, tools without a name, an empty stop list, a named choice that
// names nothing, and a max_tokens that is not an integer. System texts end up in a single message
// at the head, blocks joined by one line break and separate messages by a blank line.
TEST(AnthropicChatRequest, TranslatesTable) {
  const RequestCase cases[] = {
      {"system blocks joined, empty request",
       R"({"system":[{"type":"text","text":"A"},{"type":"text","text":"B"},{"x":1}]})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"system","content":"A\nB"}]})"},
      {"empty system string gives no message", R"({"system":"","messages":[]})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[]})"},
      {"tool result before the user's text",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"X","content":"ok"},{"type":"text","text":"next"}]}]})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"tool","tool_call_id":"X","content":"ok"},{"role":"user","content":"next"}]})"},
      {"image only yields nothing; missing role is user",
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{}}]},{"content":"hi"}]})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]})"},
      {"assistant thinking, text, two tool uses",
       R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"say"},{"type":"tool_use","id":"a","name":"f","input":{"x":1}},{"type":"tool_use","id":"b","name":"g"}]}]})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"assistant","content":"say","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},{"id":"b","type":"function","function":{"name":"g","arguments":"{}"}}]}]})"},
      {"assistant with only tool uses has null content",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":{}}]}]})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"},
      {"tool result contents flattened or serialised",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":[{"type":"text","text":"a"},{"type":"image"}]},{"type":"tool_result","content":null},{"type":"tool_result","tool_use_id":"3"}]}]})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"tool","tool_call_id":"1","content":"a\n{\"type\":\"image\"}"},{"role":"tool","tool_call_id":"","content":"null"},{"role":"tool","tool_call_id":"3","content":""}]})"},
      {"sampling fields, stop, tools and choice",
       R"({"max_tokens":100,"temperature":1,"top_p":0.5,"stop_sequences":["x"],"metadata":{"a":1},"tools":[{"name":"f","description":"d","input_schema":{"type":"object"}},{"name":"g"},{"description":"nameless"}],"tool_choice":{"type":"any"}})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[],"max_tokens":100,"temperature":1.0,"top_p":0.5,"stop":["x"],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}},{"type":"function","function":{"name":"g","description":"","parameters":{"type":"object","properties":{}}}}],"tool_choice":"required"})"},
      {"float max_tokens, empty stop, nameless tools, named choice without name dropped",
       R"({"max_tokens":1024.0,"stop_sequences":[],"tools":[{"x":1}],"tool_choice":{"type":"tool"}})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[]})"},
      {"named tool choice and none",
       R"({"tool_choice":{"type":"tool","name":"f"}})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"body that is no object", R"([1,2])", R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[]})"},
      {"a system message among the messages joins the system message at the head",
       R"({"system":"S","messages":[{"role":"user","content":"hi"},{"role":"system","content":[{"type":"text","text":"env"}]},{"role":"system","content":""}]})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"system","content":"S\n\nenv"},{"role":"user","content":"hi"}]})"},
      {"or is the head itself without one",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"system","content":"env"}]})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"system","content":"env"},{"role":"user","content":"hi"}]})"},
  };
  for (const auto& c : cases) {
    // The model and the stream flag come from the arguments, not from the body, which is why even
    // the row whose body is an array gets a complete request.
    Json got = anthropic_messages_to_chat_request(Json::parse(c.body), "m", true);
    EXPECT_EQ(got, Json::parse(c.expected)) << c.name << "\n got: " << got.dump();
  }
  // A floating temperature written as a float even when the client sent an integer.
  Json t = anthropic_messages_to_chat_request(Json::parse(R"({"temperature":1})"), "", false);
  // The table cannot show this, since the JSON library compares 1 and 1.0 as equal; the type of
  // the number has to be asked for.
  EXPECT_TRUE(t["temperature"].is_number_float());
  EXPECT_EQ(t["stream"], false);
  // The choice "none" becomes a plain string like "required" does, unlike a named tool, which
  // becomes an object.
  EXPECT_EQ(anthropic_messages_to_chat_request(Json::parse(R"({"tool_choice":{"type":"none"}})"), "m", true)["tool_choice"],
            "none");
  // The usage option goes with streaming: this request was translated with stream false. contains
  // is used because operator[] on a non-const object would insert the missing key.
  EXPECT_FALSE(t.contains("stream_options"));
}

// A request Claude Code 2.1 sent for a model not of its own (trimmed): the
// user's turn, then its environment as a system message. The upstream must
// answer the user's prompt, the last user message, with the environment
// among its instructions.
TEST(AnthropicChatRequest, ClaudeCodesSystemMessageInstructs) {
  // The fixture is read from the source tree through the BRINVEL_SOURCE_DIR macro, so the test
  // does not depend on the directory it is run from.
  auto body = Json::parse(brinvel::testing::read_text(std::filesystem::path(BRINVEL_SOURCE_DIR) /
                                                      "tests/fixtures/proxies/claude_code_request.json"));
  // Guards the fixture itself: if its last message were not a system message, the checks below
  // would pass without testing the move to the head.
  ASSERT_EQ(body["messages"].back()["role"], "system");
  Json chat = anthropic_messages_to_chat_request(body, "glm-4.6", true);
  const Json& messages = chat["messages"];
  // front() and back() need a message to refer to, and the two checks are meant for two different
  // messages, hence an assertion that ends the test.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front()["role"], "system");
  EXPECT_NE(messages.front()["content"].get<std::string>().find("# Environment"), std::string::npos);
  EXPECT_EQ(messages.back()["role"], "user");
  EXPECT_NE(messages.back()["content"].get<std::string>().find("hello"), std::string::npos);
  // Starts at 1 because message 0 is the joined system message; a second one further down would
  // mean that the environment was left in its old place or copied.
  for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_NE(messages[i]["role"], "system") << i;
}

// The estimate is the number of characters divided by four, rounded down, but at least 1. The
// system text is handed over by the caller, already joined.
TEST(AnthropicChatRequest, TokenEstimate) {
  EXPECT_EQ(estimate_input_tokens(Json::object(), ""), 1);
  Json forty = {{"system", std::string(40, 'a')}};
  // 40 characters give 10. The body holds the same system text, so a result of 20 would mean that
  // it was counted twice.
  EXPECT_EQ(estimate_input_tokens(forty, joined_texts(member(forty, "system"))), 10);
  // Non-string contents count as their JSON text; tools too.
  Json body = Json::parse(R"({"messages":[{"content":"12345678"},{"content":[1]}],"tools":[]})");
  // The string counts 8, "[1]" counts 3 and the empty tools array "[]" counts 2: 13 / 4 is 3 in
  // integer division. The sum is divided once, as dividing each part would give 2.
  EXPECT_EQ(estimate_input_tokens(body, ""), (8 + 3 + 2) / 4);
}

// An upstream answer and the whole message it must become when the caller offers "msg_x" as the id
// and "M" as the model.
struct AnswerCase {
  const char* name;
  const char* answer;
  const char* expected;
};

// The upstream's id is used when there is one ("up"), otherwise the caller's. Cached tokens are
// taken out of the input and reported apart: 100 prompt tokens with 60 cached give 40 and 60. A
// tool call without an id becomes "toolu_1" whether or not text comes before it, and arguments
// that do not parse become an empty input instead of failing the answer. A missing usage gives
// zeros.
TEST(AnthropicChatAnswer, CompleteAnswerTable) {
  const AnswerCase cases[] = {
      {"no choices: no block, never an empty text", R"({"id":"up"})",
       R"({"id":"up","type":"message","role":"assistant","model":"M","content":[],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"cached prompt tokens are cache reads",
       R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":100,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":60}}})",
       R"({"id":"msg_x","type":"message","role":"assistant","model":"M","content":[{"type":"text","text":"x"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":40,"output_tokens":2,"cache_read_input_tokens":60}})"},
      {"text and two tool calls, finish stop",
       R"({"choices":[{"message":{"content":"hi","tool_calls":[{"function":{"name":"f","arguments":"{\"a\":1}"}},{"id":"c2","function":{"name":"g","arguments":"not json"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":7}})",
       R"({"id":"msg_x","type":"message","role":"assistant","model":"M","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"toolu_1","name":"f","input":{"a":1}},{"type":"tool_use","id":"c2","name":"g","input":{}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":7}})"},
      {"length", R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})",
       R"({"id":"msg_x","type":"message","role":"assistant","model":"M","content":[{"type":"text","text":"x"}],"stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"content filter after a tool call", R"({"choices":[{"message":{"tool_calls":[{}]},"finish_reason":"content_filter"}]})",
       R"({"id":"msg_x","type":"message","role":"assistant","model":"M","content":[{"type":"tool_use","id":"toolu_1","name":"","input":{}}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  for (const auto& c : cases) {
    Json got = chat_completion_to_anthropic_message(Json::parse(c.answer), "msg_x", "M");
    EXPECT_EQ(got, Json::parse(c.expected)) << c.name << "\n got: " << got.dump();
  }
}

// "length" and "content_filter" decide the result even when a tool was called. After them a tool
// call outweighs "stop", because some answers carry calls and still finish with "stop"; a plain or
// absent reason without a call ends the turn.
TEST(AnthropicChatAnswer, StopReasonTable) {
  struct Row {
    std::optional<std::string> reason;
    bool tool;
    const char* stop;
  } rows[] = {{"tool_calls", false, "tool_use"}, {"length", true, "max_tokens"}, {"content_filter", true, "end_turn"},
              {"stop", true, "tool_use"},        {"stop", false, "end_turn"},    {std::nullopt, false, "end_turn"},
              {"function_call", true, "tool_use"}};
  // value_or only gives an absent reason something to print when a row fails.
  for (const auto& r : rows) EXPECT_EQ(chat_finish_reason_to_stop_reason(r.reason, r.tool), r.stop) << r.reason.value_or("-");
}

// Replays a complete message as the events of a stream. Each block is opened, filled by a single
// delta and closed before the next one starts, and the stop reason and final usage come in
// message_delta, just before message_stop.
TEST(AnthropicChatAnswer, MessageAsEventSequence) {
  Json message = chat_completion_to_anthropic_message(
      Json::parse(R"({"choices":[{"message":{"content":"hi","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"a\":1}"}}]}}],"usage":{"completion_tokens":3}})"),
      "msg_1", "M");
  Events ev = read_events(anthropic_message_to_events(message, "msg_1", "M"));
  EXPECT_EQ(names(ev), (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                                  "content_block_stop", "content_block_start", "content_block_delta",
                                                  "content_block_stop", "message_delta", "message_stop"}));
  EXPECT_EQ(ev[0].second["message"]["id"], "msg_1");
  // The answer above reports only completion_tokens, so the input count is 0 here.
  EXPECT_EQ(ev[0].second["message"]["usage"]["input_tokens"], 0);
  EXPECT_EQ(ev[2].second["delta"], Json::parse(R"({"type":"text_delta","text":"hi"})"));
  EXPECT_EQ(ev[4].second["index"], 1);
  // The tool block opens with an empty input. The arguments follow in the delta as JSON text,
  // which the client has to join and parse.
  EXPECT_EQ(ev[4].second["content_block"], Json::parse(R"({"type":"tool_use","id":"c","name":"f","input":{}})"));
  EXPECT_EQ(ev[5].second["delta"], Json::parse(R"({"type":"input_json_delta","partial_json":"{\"a\":1}"})"));
  // The answer has no finish_reason; the tool call alone leads to "tool_use".
  EXPECT_EQ(ev[7].second["delta"]["stop_reason"], "tool_use");
  EXPECT_EQ(ev[7].second["usage"]["output_tokens"], 3);

  // Only a tool call: it is the first block, no empty text before it; the
  // final usage carries the input.
  Json call_only = chat_completion_to_anthropic_message(
      Json::parse(R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}}],"usage":{"prompt_tokens":9,"completion_tokens":1}})"),
      "msg_2", "M");
  ev = read_events(anthropic_message_to_events(call_only, "msg_2", "M"));
  EXPECT_EQ(names(ev), (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                                  "content_block_stop", "message_delta", "message_stop"}));
  // Block indexes count the blocks actually sent, so without text the call takes 0, where the
  // message above had it at 1.
  EXPECT_EQ(ev[1].second["index"], 0);
  EXPECT_EQ(ev[1].second["content_block"]["type"], "tool_use");
  EXPECT_EQ(ev[4].second["usage"], Json::parse(R"({"input_tokens":9,"output_tokens":1})"));

  AnthropicChatStreamState state;
  // The first call marks the state as started, which is what makes the second call below return
  // nothing. The order of these two lines therefore matters.
  EXPECT_EQ(names(read_events(anthropic_message_start_events(state))), std::vector<std::string>{"message_start"});
  EXPECT_EQ(anthropic_message_start_events(state), "");
}

// Feeds payloads one by one the way the relay does, stopping at "[DONE]".
Events run_stream(const std::vector<std::string>& payloads, std::string* first = nullptr) {
  AnthropicChatStreamTranslator t("msg_s", "M");
  std::string text = t.start();
  if (first) *first = text;
  for (const auto& p : payloads) {
    auto step = t.on_data(p);
    text += step.events;
    if (step.done) break;
  }
  text += t.finish();
  EXPECT_EQ(t.finish(), "") << "the closing events go out once";
  return read_events(text);
}

// An answer without content still opens and closes properly. With no usage from the upstream,
// message_delta carries the output count of 0 and no input_tokens at all.
TEST(AnthropicChatStream, DoneOnlyYieldsAnEmptyMessage) {
  Events ev = run_stream({"[DONE]"});
  EXPECT_EQ(names(ev), (std::vector<std::string>{"message_start", "message_delta", "message_stop"}));
  EXPECT_EQ(ev[1].second["delta"]["stop_reason"], "end_turn");
  EXPECT_EQ(ev[1].second["usage"], Json::parse(R"({"output_tokens":0})"));
}

TEST(AnthropicChatStream, TextDeltasAndUsage) {
  const std::string hel = R"({"choices":[{"delta":{"content":"Hel"}}]})";
  const std::string lo = R"({"choices":[{"delta":{"content":"lo"}}]})";
  Events ev = run_stream({hel, lo, "[DONE]"});
  // message_start, the block's start, two deltas, the block's stop, message_delta and message_stop
  // make seven. The fixed indexes below rely on that count.
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[2].second["delta"]["text"], "Hel");
  EXPECT_EQ(ev[3].second["delta"]["text"], "lo");
  EXPECT_EQ(ev[3].second["index"], 0);
  // No usage came from the upstream, so each text delta counted as one token.
  EXPECT_EQ(ev[5].second["usage"]["output_tokens"], 2);
  // A usage-only chunk (no choices) replaces the count; later text adds to it.
  ev = run_stream({hel, R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":7}})", lo});
  EXPECT_EQ(ev.back().first, "message_stop");
  // message_delta is the last event but one. "Hel" counted 1, the upstream's 7 replaced it, and
  // "lo" added 1, which gives 8.
  EXPECT_EQ(ev[ev.size() - 2].second["usage"]["output_tokens"], 8);
  // The upstream's prompt tokens reach the final usage, the only usage a
  // client keeps; cached ones as cache reads.
  EXPECT_EQ(ev[ev.size() - 2].second["usage"]["input_tokens"], 3);
  // Here the usage comes in the same chunk as the finish reason. Its 4 replaces the 1 counted for
  // "Hel", and 303 prompt tokens less 300 cached leave 3 as input.
  ev = run_stream({hel, R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":303,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":300}}})",
                   "[DONE]"});
  EXPECT_EQ(ev[ev.size() - 2].second["usage"],
            Json::parse(R"({"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":300})"));
}

// Pieces of a call are gathered under its upstream index and held back until the end, because a
// block must be closed before the next one opens, while pieces of several calls may arrive mixed.
// The call with index 1 comes first here and is still written second.
TEST(AnthropicChatStream, ToolCallsEmittedAtTheFinishInIndexOrder) {
  Events ev = run_stream({
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"second","arguments":"{\"b\""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"first","arguments":"{\"a\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
      // The id of a call may arrive late; it still wins.
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"arguments":":2}"}}]},"finish_reason":"stop"}]})",
  });
  // Only tool calls: no text block, empty or not, comes before them.
  ASSERT_EQ(names(ev), (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                                  "content_block_stop", "content_block_start", "content_block_delta",
                                                  "content_block_stop", "message_delta", "message_stop"}));
  EXPECT_EQ(ev[1].second["index"], 0);
  EXPECT_EQ(ev[1].second["content_block"]["id"], "call_a");
  EXPECT_EQ(ev[1].second["content_block"]["name"], "first");
  // Joined from two chunks, {"a": and 1}, in the order of their arrival.
  EXPECT_EQ(ev[2].second["delta"]["partial_json"], "{\"a\":1}");
  EXPECT_EQ(ev[4].second["index"], 1);
  EXPECT_EQ(ev[4].second["content_block"]["id"], "toolu_1") << "a call without an id is named by its block";
  // The first piece of this call came before those of the other call and the rest after them; the
  // index keeps the two apart.
  EXPECT_EQ(ev[5].second["delta"]["partial_json"], "{\"b\":2}");
  // The upstream said "stop", but calls were gathered, so the client is told to run them.
  EXPECT_EQ(ev[7].second["delta"]["stop_reason"], "tool_use");
  // After text the calls follow its block.
  ev = run_stream({R"({"choices":[{"delta":{"content":"Let me look."}}]})",
                   R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"});
  ASSERT_EQ(names(ev), (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                                  "content_block_stop", "content_block_start", "content_block_delta",
                                                  "content_block_stop", "message_delta", "message_stop"}));
  EXPECT_EQ(ev[1].second["content_block"]["type"], "text");
  // The text took block 0, so the call goes out as block 1 although its upstream index is 0. The
  // two numberings are independent.
  EXPECT_EQ(ev[4].second["index"], 1);
}

// The first piece has no index and is joined with the later one for index 0, which brings the id.
// The id can still be used because the block is not opened until the stream ends.
TEST(AnthropicChatStream, LateIdAndEmptyArguments) {
  Events ev = run_stream({R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f"}}]}}]})",
                          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"late"}]}}]})"});
  EXPECT_EQ(ev[1].second["content_block"]["id"], "late");
  // No arguments ever arrived. "{}" is sent in their place, so the client's joined text is still
  // valid JSON.
  EXPECT_EQ(ev[2].second["delta"]["partial_json"], "{}");
}

// A payload that does not parse adds no event and does not end the stream. Reading ends at
// "[DONE]", so the text behind it never becomes a delta.
TEST(AnthropicChatStream, BadPayloadsSkippedAndDoneStopsReading) {
  Events ev = run_stream({"not json", R"({"choices":[{"delta":{"content":"a"}}]})", "[DONE]",
                          R"({"choices":[{"delta":{"content":"after done"}}]})"});
  int deltas = 0;
  for (const auto& e : ev)
    if (e.first == "content_block_delta") ++deltas;
  // Only "a" counts: the bad payload came before it and the other text after the end.
  EXPECT_EQ(deltas, 1);
  // Without "[DONE]" the closing sequence still comes (the caller calls finish).
  ev = run_stream({R"({"choices":[{"delta":{"tool_calls":[{"id":"x","function":{"name":"f","arguments":"{}"}}]}}]})"});
  EXPECT_EQ(ev.back().first, "message_stop");
  // This call had no finish_reason either; finish alone has to write the gathered blocks.
  EXPECT_EQ(ev[1].second["content_block"]["id"], "x");
}

}  // namespace
}  // namespace brinvel::proxies
