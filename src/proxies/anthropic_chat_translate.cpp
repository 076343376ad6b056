/*
 * Translates between the Messages API and Chat Completions: requests one way, whole answers and
 * streamed chunks the other. For a stream, AnthropicChatStreamTranslator keeps all progress in its
 * state: on_data() sends text on at once but only gathers the pieces of tool calls, and finish()
 * sends those calls and closes the message. Whichever step runs first opens the message, and a
 * flag keeps it from being opened twice. Whole answers are converted in one go and can then be
 * written out as the same kind of events. Token figures from both ways pass through
 * messages_usage(), so cached tokens are split off alike.
 */
#include "proxies/anthropic_chat_translate.h"

#include "base/json_string.h"
#include "base/text.h"

#include "proxies/anthropic_common.h"
#include "proxies/chat_chunk.h"
#include "proxies/sse.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace brinvel::proxies {

namespace {

// A missing or negative count gives the fallback. The stream passes its current value as fallback,
// so a chunk without a figure leaves the earlier one standing.
std::uint64_t count_member(const Json& obj, const char* key, std::uint64_t fallback) {
  auto n = int_member(obj, key);
  if (!n || *n < 0) return fallback;
  return static_cast<std::uint64_t>(*n);
}

// Flattens a tool's result into the one text a Chat "tool" message carries. A text "a" followed by
// the block {"x":1} becomes two lines, a and {"x":1}: an element without a text is written as
// JSON, so the model still sees it.
std::string tool_result_content_text(const Json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& el : *content) {
      if (!first) out += "\n";
      first = false;
      if (auto t = string_member(el, "text")) out += *t;
      else out += compact_json(el);
    }
    return out;
  }
  return compact_json(*content);
}

// Tools without a name are dropped, since a Chat function is called by its name. The result may be
// empty; the caller then leaves "tools" out.
Json chat_tools(const Json& tools) {
  Json out = Json::array();
  for (const auto& el : tools) {
    auto name = string_member(el, "name");
    if (!name || name->empty()) continue;
    const Json* schema = member(el, "input_schema");
    // A tool without a schema is declared as taking an object with no properties.
    Json parameters = schema ? *schema : Json{{"type", "object"}, {"properties", Json::object()}};
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", *name},
                     {"description", string_member(el, "description").value_or("")},
                     {"parameters", std::move(parameters)}}}});
  }
  return out;
}

// "any" (the model must call some tool) is "required" in Chat terms. An unknown type, or "tool"
// without a name, gives none, and the request then goes out without a tool choice.
std::optional<Json> chat_tool_choice(const Json& choice) {
  auto type = string_member(choice, "type");
  if (!type) return std::nullopt;
  if (*type == "auto") return Json("auto");
  if (*type == "any") return Json("required");
  if (*type == "none") return Json("none");
  if (*type == "tool") {
    auto name = string_member(choice, "name");
    if (!name) return std::nullopt;
    return Json{{"type", "function"}, {"function", {{"name", *name}}}};
  }
  return std::nullopt;
}

}  // namespace

// Joins the text blocks with line feeds and passes over the other kinds. `first` marks whether a
// text was added, not whether `out` is empty, so an empty first block still counts: "" and "a"
// give a line feed and then "a".
std::string anthropic_content_text(const Json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& block : *content) {
    if (string_member(block, "type") != "text") continue;
    auto t = string_member(block, "text");
    if (!t) continue;
    if (!first) out += "\n";
    first = false;
    out += *t;
  }
  return out;
}

// Builds the Chat request turn by turn. One Messages turn can become several Chat messages, or
// none when it holds nothing to carry over. A turn without a role counts as the user's, and so
// does one with a role other than "system" or "assistant".
Json anthropic_messages_to_chat_request(const Json& body, const std::string& model, bool stream) {
  Json out = Json::object();
  out["model"] = model;
  out["stream"] = stream;
  // The usage comes in the stream's last chunk only when asked for.
  if (stream) out["stream_options"] = Json{{"include_usage", true}};

  Json messages = Json::array();
  std::string system = joined_texts(member(body, "system"));
  if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});

  if (const Json* list = member(body, "messages"); list && list->is_array()) {
    for (const auto& msg : *list) {
      std::string role = string_member(msg, "role").value_or("user");
      const Json* content = member(msg, "content");
      const Json* blocks = content && content->is_array() ? content : nullptr;
      // Claude Code sends its environment as a system message after the
      // user's turn when the model is not one of its own; it instructs, so it
      // joins the one system message at the head (many Chat upstreams refuse
      // a system message anywhere else).
      if (role == "system") {
        std::string text = anthropic_content_text(content);
        if (text.empty()) continue;
        // The head may come from the body's "system" or from an earlier system turn; either way
        // the new text is appended after a blank line. "A" at the head and a later "B" make "A", a
        // blank line, "B".
        if (!messages.empty() && messages.front()["role"] == "system") {
          messages.front()["content"] = messages.front()["content"].get<std::string>() + "\n\n" + text;
        } else {
          // No system message yet: it goes in front of the turns already translated, not at the
          // current place.
          messages.insert(messages.begin(), Json{{"role", "system"}, {"content", text}});
        }
        continue;
      }
      // The turn's texts become one content and its tool_use blocks become "tool_calls", whatever
      // their order in the turn.
      if (role == "assistant") {
        std::string text = anthropic_content_text(content);
        Json calls = Json::array();
        if (blocks) {
          for (const auto& block : *blocks) {
            if (string_member(block, "type") != "tool_use") continue;
            const Json* input = member(block, "input");
            // Chat carries the arguments as JSON text inside a string, whereas Messages holds them
            // as a value, so the input is serialised here and parsed again on the way back.
            calls.push_back({{"id", string_member(block, "id").value_or("")},
                             {"type", "function"},
                             {"function",
                              {{"name", string_member(block, "name").value_or("")},
                               {"arguments", input ? compact_json(*input) : std::string("{}")}}}});
          }
        }
        if (!calls.empty()) {
          // A turn of tool calls alone has null content. Without calls, even an empty text is
          // kept, so the assistant's turn doesn't vanish from the conversation.
          messages.push_back({{"role", "assistant"},
                              {"content", text.empty() ? Json(nullptr) : Json(text)},
                              {"tool_calls", std::move(calls)}});
        } else {
          messages.push_back({{"role", "assistant"}, {"content", text}});
        }
        continue;
      }
      // Tool results go before the user's text, because Chat Completions expects the "tool"
      // messages directly after the assistant message that made the calls. A turn with two results
      // and a text becomes three messages, each result tied to its call by tool_call_id.
      if (blocks) {
        for (const auto& block : *blocks) {
          if (string_member(block, "type") != "tool_result") continue;
          messages.push_back({{"role", "tool"},
                              {"tool_call_id", string_member(block, "tool_use_id").value_or("")},
                              {"content", tool_result_content_text(member(block, "content"))}});
        }
      }
      std::string text = anthropic_content_text(content);
      // A turn that held only tool results adds no empty user message.
      if (!text.empty()) messages.push_back({{"role", "user"}, {"content", text}});
    }
  }
  out["messages"] = std::move(messages);

  // Sampling settings and limits are copied only when they have the expected type; otherwise they
  // are left out and the upstream's defaults apply.
  if (auto max_tokens = int_member(body, "max_tokens")) out["max_tokens"] = *max_tokens;
  for (const char* key : {"temperature", "top_p"}) {
    const Json* v = member(body, key);
    if (v && v->is_number()) out[key] = v->get<double>();
  }
  if (const Json* stop = member(body, "stop_sequences"); stop && stop->is_array() && !stop->empty())
    out["stop"] = *stop;
  if (const Json* tools = member(body, "tools"); tools && tools->is_array()) {
    Json converted = chat_tools(*tools);
    if (!converted.empty()) out["tools"] = std::move(converted);
  }
  if (const Json* choice = member(body, "tool_choice")) {
    if (auto c = chat_tool_choice(*choice)) out["tool_choice"] = std::move(*c);
  }
  return out;
}

// A blank body counts as 1, the same floor the estimate has; a body that is not a JSON object is
// returned as an error, which the proxy answers with 400.
Result<Json> anthropic_count_tokens(std::string_view body) {
  if (text::trim(body).empty()) return Json{{"input_tokens", 1}};
  TRY_ASSIGN(const Json request, request_object(body));
  return Json{{"input_tokens", estimate_input_tokens(request, joined_texts(member(request, "system")))}};
}

// Estimates one token per four bytes, at least 1. Plain string contents count their own bytes,
// while block lists and tools count as JSON text, keys and punctuation included. A 10-byte system
// text and a 30-byte message give 40 / 4 = 10.
std::int64_t estimate_input_tokens(const Json& body, const std::string& system_text) {
  std::size_t bytes = system_text.size();
  if (const Json* list = member(body, "messages"); list && list->is_array()) {
    for (const auto& msg : *list) {
      const Json* content = member(msg, "content");
      if (!content) continue;
      bytes += content->is_string() ? content->get_ref<const std::string&>().size() : compact_json(*content).size();
    }
  }
  if (const Json* tools = member(body, "tools")) bytes += compact_json(*tools).size();
  auto n = static_cast<std::int64_t>(bytes / 4);
  return n < 1 ? 1 : n;
}

// not words: a protocol's stop value
std::string chat_finish_reason_to_stop_reason(const std::optional<std::string>& finish_reason, bool saw_tool_call) {
  // An explicit reason wins over the calls seen. Anything else, such as "stop" or no reason at
  // all, is settled by whether there was a tool call: some upstreams end with "stop" after calls,
  // and the agent would not run them on "end_turn".
  if (finish_reason == "tool_calls") return "tool_use";
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "content_filter") return "end_turn";
  return saw_tool_call ? "tool_use" : "end_turn";
}

// Only the first choice is used. An answer without choices still gives a well-formed message:
// empty content, "end_turn" and zero token counts.
Json chat_completion_to_anthropic_message(const Json& answer, const std::string& message_id, const std::string& model) {
  const Json* message = nullptr;
  std::optional<std::string> finish_reason;
  if (const Json* choices = member(answer, "choices"); choices && choices->is_array() && !choices->empty()) {
    const Json& first = choices->front();
    message = member(first, "message");
    finish_reason = string_member(first, "finish_reason");
  }
  Json blocks = Json::array();
  bool tool_used = false;
  if (message) {
    if (auto text = string_member(*message, "content"); text && !text->empty())
      blocks.push_back({{"type", "text"}, {"text", *text}});
    if (const Json* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
      std::size_t n = 0;
      for (const auto& call : *calls) {
        // Counts from 1 and only feeds the ids made up for calls without one: the second call
        // becomes "toolu_2", so made-up ids differ within a message.
        ++n;
        const Json* fn = member(call, "function");
        std::string arguments = fn ? string_member(*fn, "arguments").value_or("{}") : "{}";
        auto parsed = parse_json(arguments);
        // Arguments that don't parse become an empty object, so one malformed call doesn't fail
        // the whole answer.
        Json input = parsed.ok() ? std::move(parsed).value() : Json::object();
        auto id = string_member(call, "id");
        blocks.push_back({{"type", "tool_use"},
                          {"id", id && !id->empty() ? *id : "toolu_" + std::to_string(n)},
                          {"name", fn ? string_member(*fn, "name").value_or("") : ""},
                          {"input", std::move(input)}});
        tool_used = true;
      }
    }
  }
  const Json* usage = member(answer, "usage");
  return Json{{"id", string_member(answer, "id").value_or(message_id)},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", std::move(blocks)},
              {"stop_reason", chat_finish_reason_to_stop_reason(finish_reason, tool_used)},
              {"stop_sequence", nullptr},
              {"usage", anthropic_usage_of_chat(usage ? *usage : Json::object())}};
}

namespace {

// Upstreams report cached tokens in two places; the nested figure is taken first, then the flat
// one. None means "not reported", which is kept apart from a reported 0.
std::optional<std::uint64_t> cached_prompt_tokens(const Json& usage) {
  if (const Json* details = member(usage, "prompt_tokens_details"); details && details->is_object())
    if (auto n = int_member(*details, "cached_tokens"); n && *n >= 0) return static_cast<std::uint64_t>(*n);
  if (auto n = int_member(usage, "prompt_cache_hit_tokens"); n && *n >= 0) return static_cast<std::uint64_t>(*n);
  return std::nullopt;
}

// Chat's prompt count includes the cached tokens, while Messages lists them separately. A prompt
// of 100 with 30 cached gives 70 input and 30 read from cache.
Json messages_usage(std::uint64_t prompt, std::uint64_t output, std::optional<std::uint64_t> cached) {
  // Capped at the prompt, because the subtraction below is unsigned: 30 cached against a prompt of
  // 20 would otherwise wrap to a huge number instead of 0.
  const std::uint64_t read = cached ? std::min(*cached, prompt) : 0;
  Json u{{"input_tokens", prompt - read}, {"output_tokens", output}};
  if (cached) u["cache_read_input_tokens"] = read;
  return u;
}

}  // namespace

Json anthropic_usage_of_chat(const Json& usage) {
  return messages_usage(count_member(usage, "prompt_tokens", 0), count_member(usage, "completion_tokens", 0),
                        cached_prompt_tokens(usage));
}

// Gives the opening event once and an empty text after that, so start(), on_data() and finish()
// can each call it without knowing which comes first. The usage here is only what is known so far;
// the closing message_delta carries the later figures.
std::string anthropic_message_start_events(AnthropicChatStreamState& state) {
  if (state.started) return {};
  state.started = true;
  return anthropic_sse_event("message_start",
                          {{"type", "message_start"},
                           {"message",
                            {{"id", state.message_id},
                             {"type", "message"},
                             {"role", "assistant"},
                             {"model", state.model},
                             {"content", Json::array()},
                             {"stop_reason", nullptr},
                             {"stop_sequence", nullptr},
                             {"usage", {{"input_tokens", state.input_tokens}, {"output_tokens", 0}}}}}});
}

// Writes a finished message as the events a live stream would have sent. The texts are joined into
// one block that comes first, with the tool calls after it. The id and model come from the
// arguments, not from `message`.
std::string anthropic_message_to_events(const Json& message, const std::string& message_id, const std::string& model) {
  AnthropicChatStreamState state;
  state.message_id = message_id;
  state.model = model;
  std::string out = anthropic_message_start_events(state);
  const Json* content = member(message, "content");
  // Points into `message`, which outlives the loop below, so large inputs aren't copied.
  std::vector<const Json*> tool_blocks;
  std::string text;
  if (content && content->is_array()) {
    for (const auto& block : *content) {
      auto type = string_member(block, "type");
      if (type == "text") {
        text += string_member(block, "text").value_or("");
      } else if (type == "tool_use") {
        tool_blocks.push_back(&block);
      }
    }
  }
  // The next block's index: with a text, two tool calls get 1 and 2; without one, 0 and 1.
  std::uint64_t i = 0;
  if (!text.empty()) {
    out += anthropic_sse_event("content_block_start", {{"type", "content_block_start"},
                                                       {"index", 0},
                                                       {"content_block", {{"type", "text"}, {"text", ""}}}});
    out += anthropic_sse_event("content_block_delta", {{"type", "content_block_delta"},
                                                       {"index", 0},
                                                       {"delta", {{"type", "text_delta"}, {"text", text}}}});
    out += anthropic_sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    i = 1;
  }
  for (const Json* block : tool_blocks) {
    const Json* id = member(*block, "id");
    const Json* name = member(*block, "name");
    const Json* input = member(*block, "input");
    out += anthropic_sse_event("content_block_start",
                 {{"type", "content_block_start"},
                  {"index", i},
                  {"content_block",
                   {{"type", "tool_use"},
                    {"id", id ? *id : Json("toolu_" + std::to_string(i))},
                    {"name", name ? *name : Json("")},
                    {"input", Json::object()}}}});
    // The opening event carries an empty input; the real one follows whole in a single delta, as
    // JSON text.
    out += anthropic_sse_event("content_block_delta",
                 {{"type", "content_block_delta"},
                  {"index", i},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", input ? compact_json(*input) : "{}"}}}});
    out += anthropic_sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
    ++i;
  }
  // The message's own stop reason is kept; only when it has none do the tool blocks decide.
  std::string stop_reason = string_member(message, "stop_reason").value_or(tool_blocks.empty() ? "end_turn" : "tool_use");
  const Json* usage = member(message, "usage");
  Json final_usage = usage && usage->is_object() ? *usage : Json{{"output_tokens", 0}};
  out += anthropic_sse_event("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                 {"usage", std::move(final_usage)}});
  out += anthropic_sse_event("message_stop", {{"type", "message_stop"}});
  return out;
}

AnthropicChatStreamTranslator::AnthropicChatStreamTranslator(std::string message_id, std::string model) {
  state_.message_id = std::move(message_id);
  state_.model = std::move(model);
}

std::string AnthropicChatStreamTranslator::start() { return anthropic_message_start_events(state_); }

void AnthropicChatStreamTranslator::text_delta(std::string& events, const std::string& text) {
  // Counts each piece as one token, an estimate that stands in until the upstream reports
  // completion_tokens.
  state_.output_tokens += 1;
  // The block is opened by the first piece of text, so a reply made only of tool calls has no
  // empty text block.
  if (!state_.text_block_open) {
    // Text always comes before the tool calls (sent at the finish): its block is the first.
    state_.text_block_open = true;
    // Index 0 now belongs to the text, so finish() numbers the tool calls from 1.
    state_.next_block_index = 1;
    events += anthropic_sse_event("content_block_start", {{"type", "content_block_start"},
                                                          {"index", 0},
                                                          {"content_block", {{"type", "text"}, {"text", ""}}}});
  }
  // The event of nearly every chunk, written without building a document first.
  events += R"(event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
  // Has to write the quotes as well as the escapes: the literal above stops right after the colon.
  append_json_string(events, text);
  // The braces close "delta" and the event's object; the blank line ends the event.
  events += "}}\n\n";
}

// Takes the data of one upstream event and returns the events to send on, often none. "[DONE]"
// only sets `done`; the closing events come from finish().
AnthropicChatStreamTranslator::Step AnthropicChatStreamTranslator::on_data(std::string_view payload) {
  Step step;
  std::string_view data = trimmed_ws(payload);
  if (data == "[DONE]") {
    step.done = true;
    return step;
  }
  // Nearly every chunk is one piece of text: read it without a document.
  if (auto plain = read_plain_chunk(data)) {
    // This short way must leave the same state behind as the full parse below: message opened,
    // finish reason kept, text counted and sent.
    step.events = anthropic_message_start_events(state_);
    if (plain->finish_reason) state_.finish_reason = std::move(*plain->finish_reason);
    if (plain->content && !plain->content->empty()) text_delta(step.events, *plain->content);
    return step;
  }
  auto parsed = parse_json(data);
  // A payload that isn't JSON is passed over without opening the message, and the stream goes on.
  if (!parsed.ok()) return step;
  const Json& chunk = parsed.value();
  step.events = anthropic_message_start_events(state_);
  // Read apart from the choices, because the closing usage chunk comes with an empty choices list.
  if (const Json* usage = member(chunk, "usage"); usage && usage->is_object()) {
    // Only a prompt count makes the usage known; without one, finish() reports just the output
    // tokens and no input figure.
    if (int_member(*usage, "prompt_tokens")) state_.usage_known = true;
    state_.input_tokens = count_member(*usage, "prompt_tokens", state_.input_tokens);
    state_.output_tokens = count_member(*usage, "completion_tokens", state_.output_tokens);
    // Set only when reported, so a later chunk without the figure doesn't erase it.
    if (auto cached = cached_prompt_tokens(*usage)) state_.cache_read_tokens = cached;
  }
  const Json* choices = member(chunk, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const Json& choice = choices->front();
    // Kept for finish(): more chunks, such as the usage, may follow the one that names the reason.
    if (auto reason = string_member(choice, "finish_reason")) state_.finish_reason = *reason;
    if (const Json* delta = member(choice, "delta")) {
      if (auto text = string_member(*delta, "content"); text && !text->empty()) text_delta(step.events, *text);
      if (const Json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
        for (const auto& call : *calls) {
          // Pieces of one call share an index, and parallel calls are told apart by it. A missing
          // index counts as 0, so such pieces all join one call.
          std::int64_t key = int_member(call, "index").value_or(0);
          auto& acc = state_.tool_calls[key];
          // The id and name are not overwritten by the empty ones that later pieces may carry,
          // while the arguments are appended: {"a" and then :1} add up to {"a":1}.
          if (auto id = string_member(call, "id"); id && !id->empty()) acc.id = *id;
          if (const Json* fn = member(call, "function")) {
            if (auto name = string_member(*fn, "name"); name && !name->empty()) acc.name = *name;
            if (auto args = string_member(*fn, "arguments")) acc.arguments += *args;
          }
        }
      }
    }
  }
  return step;
}

// Closes the message in the order the protocol needs: the text block, each tool call as a complete
// block, then the stop reason with the usage, then message_stop. It also opens the message if no
// chunk did, so an empty upstream stream still gives a complete reply. A second call returns
// nothing.
std::string AnthropicChatStreamTranslator::finish() {
  if (state_.finished) return {};
  std::string out = anthropic_message_start_events(state_);
  state_.finished = true;
  if (state_.text_block_open) {
    state_.text_block_open = false;
    out += anthropic_sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  }
  for (auto& [key, acc] : state_.tool_calls) {
    std::uint64_t block = state_.next_block_index++;
    acc.block_index = block;
    // A call that never got an id is named after its block index, which differs from call to call.
    std::string id = acc.id.empty() ? "toolu_" + std::to_string(block) : acc.id;
    // A call without arguments sends "{}", because the agent parses the joined partial_json as
    // JSON. Other arguments go out exactly as gathered, unparsed.
    std::string args = trim_ws(acc.arguments).empty() ? "{}" : acc.arguments;
    out += anthropic_sse_event("content_block_start",
                 {{"type", "content_block_start"},
                  {"index", block},
                  {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", acc.name}, {"input", Json::object()}}}});
    out += anthropic_sse_event("content_block_delta", {{"type", "content_block_delta"},
                                         {"index", block},
                                         {"delta", {{"type", "input_json_delta"}, {"partial_json", args}}}});
    out += anthropic_sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", block}});
  }
  // With a prompt of 100, 30 of it cached, and 12 completion tokens, the usage reads 70 input, 30
  // cache read and 12 output. Without a prompt count it holds only the output tokens, which may be
  // the count of text pieces.
  out += anthropic_sse_event("message_delta",
               {{"type", "message_delta"},
                {"delta",
                 {{"stop_reason", chat_finish_reason_to_stop_reason(state_.finish_reason, !state_.tool_calls.empty())},
                  {"stop_sequence", nullptr}}},
                {"usage", state_.usage_known
                              ? messages_usage(state_.input_tokens, state_.output_tokens, state_.cache_read_tokens)
                              : Json{{"output_tokens", state_.output_tokens}}}});
  out += anthropic_sse_event("message_stop", {{"type", "message_stop"}});
  return out;
}

}  // namespace brinvel::proxies
