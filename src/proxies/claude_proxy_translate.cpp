/*
 * Rewrites an Anthropic Messages request as a Responses request, and turns the answer back into
 * Anthropic form, either event by event or as one message. On the way up, the blocks of a message
 * become a flat list of input items, and system texts are gathered into the instructions. On the
 * way down, a translator object holds the state of one stream: payloads go through on_data in
 * upstream order, and finish closes the stream if no terminal event did. The non-streamed path
 * shares none of that state; it picks one response object from the payloads and builds the message
 * from it. Both answer paths skip payloads that do not parse.
 */
#include "proxies/claude_proxy_translate.h"

#include <algorithm>

#include "proxies/anthropic_common.h"

namespace brinvel::proxies {

namespace {

// The part type depends on the speaker: the Responses API takes earlier assistant text as
// output_text and the text of other roles as input_text.
Json text_part(const std::string& role, const std::string& text) {
  return {{"type", role == "assistant" ? "output_text" : "input_text"}, {"text", text}};
}

Json message_item(const std::string& role, Json parts) {
  return {{"type", "message"}, {"role", role}, {"content", std::move(parts)}};
}

// Flattens a tool result to one string. A string is used as it is, the text members of an array
// are joined without a separator, so texts "a" and "b" give "ab", and other JSON is dumped
// compactly. Array elements without a text string add nothing, and missing content gives an empty
// string.
std::string tool_output_text(const Json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    for (const auto& el : *content)
      if (auto t = string_member(el, "text")) out += *t;
    return out;
  }
  return compact_json(*content);
}

// Splits one message into several items, because tool calls and results are top-level input items
// while text and images sit inside a message. Parts gather in `pending` until a tool block or the
// end flushes them, which keeps the original order: text, tool_use, text becomes message,
// function_call, message. Blocks of other types are dropped.
void add_message_items(const std::string& role, const Json& blocks, Json& input) {
  Json pending = Json::array();
  auto flush = [&] {
    // Without this check a message that opens with a tool block, or has two in a row, would
    // produce a message item with no content.
    if (pending.empty()) return;
    input.push_back(message_item(role, std::move(pending)));
    // The array was moved from, so it is set afresh before later parts start a new message item.
    pending = Json::array();
  };
  for (const auto& block : blocks) {
    auto type = string_member(block, "type");
    if (type == "text") {
      if (auto t = string_member(block, "text")) pending.push_back(text_part(role, *t));
    } else if (type == "image") {
      const Json* source = member(block, "source");
      if (!source) continue;
      std::string media = string_member(*source, "media_type").value_or("image/png");
      std::string data = string_member(*source, "data").value_or("");
      pending.push_back({{"type", "input_image"}, {"image_url", "data:" + media + ";base64," + data}});
    } else if (type == "tool_use") {
      // Text gathered so far must go out first, or it would land behind the call it preceded.
      flush();
      // The Responses API carries arguments as a string of JSON, so the input object is
      // serialized. A block without input sends "{}", which still parses as an object.
      const Json* args = member(block, "input");
      input.push_back({{"type", "function_call"},
                       {"call_id", string_member(block, "id").value_or("")},
                       {"name", string_member(block, "name").value_or("")},
                       {"arguments", args ? compact_json(*args) : std::string("{}")}});
    } else if (type == "tool_result") {
      flush();
      // tool_use_id goes out as call_id, the same value the matching tool_use block sent from its
      // id; that pairs the output with its call.
      input.push_back({{"type", "function_call_output"},
                       {"call_id", string_member(block, "tool_use_id").value_or("")},
                       {"output", tool_output_text(member(block, "content"))}});
    }
  }
  // Parts after the last tool block, or a whole message without tool blocks, are still pending
  // here.
  flush();
}

// "any" becomes "required", and a named tool becomes a function choice. Every other type, and a
// choice without one, ends as "auto".
Json responses_tool_choice(const Json& choice) {
  auto type = string_member(choice, "type");
  if (type == "any") return "required";
  if (type == "tool") {
    const Json* name = member(choice, "name");
    return {{"type", "function"}, {"name", name ? *name : Json("")}};
  }
  return "auto";
}

}  // namespace

// Renames input_schema to parameters and marks each tool as a function. Entries without a string
// name are dropped, and input that is not an array gives an empty array.
Json anthropic_tools_to_responses_tools(const Json& tools) {
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const auto& el : tools) {
    auto name = string_member(el, "name");
    if (!name) continue;
    Json tool = {{"type", "function"}, {"name", *name}};
    if (const Json* d = member(el, "description")) tool["description"] = *d;
    if (const Json* p = member(el, "input_schema")) tool["parameters"] = *p;
    out.push_back(std::move(tool));
  }
  return out;
}

Json claude_messages_to_responses_request(const Json& body, const std::string& model) {
  // Instructions start with the top-level system text; messages with the system role are appended
  // in order, parted by a newline. "A" at the top and "B" in a message give "A\nB".
  std::string instructions = joined_texts(member(body, "system"));
  Json input = Json::array();
  if (const Json* list = member(body, "messages"); list && list->is_array()) {
    for (const auto& msg : *list) {
      std::string role = string_member(msg, "role").value_or("user");
      const Json* content = member(msg, "content");
      if (role == "system") {
        std::string text = joined_texts(content);
        if (!text.empty()) {
          if (!instructions.empty()) instructions += "\n";
          instructions += text;
        }
        // The text already went into the instructions, so it must not become an input item as
        // well.
        continue;
      }
      if (!content) continue;
      if (content->is_string()) {
        // String content is shorthand for a single text block, so it yields one message with one
        // part.
        input.push_back(message_item(role, Json::array({text_part(role, content->get<std::string>())})));
      } else if (content->is_array()) {
        add_message_items(role, *content, input);
      }
    }
  }
  // The stream is requested whatever the client's body says; collect_responses_result builds the
  // non-streamed answer from the same kind of event payloads.
  Json out = {{"model", model}, {"stream", true}, {"store", false}};
  if (!instructions.empty()) out["instructions"] = instructions;
  out["input"] = std::move(input);
  if (const Json* tools = member(body, "tools")) {
    Json converted = anthropic_tools_to_responses_tools(*tools);
    // An empty result, from a malformed list or one without usable names, leaves the member out
    // instead of sending an empty array.
    if (!converted.empty()) out["tools"] = std::move(converted);
  }
  if (const Json* choice = member(body, "tool_choice")) out["tool_choice"] = responses_tool_choice(*choice);
  return out;
}

// The model may be empty: on_data then takes the name from a created or in_progress event before
// the message starts.
ClaudeProxyStreamTranslator::ClaudeProxyStreamTranslator(std::string message_id, std::string model) {
  state_.message_id = std::move(message_id);
  state_.model = std::move(model);
}

// Several events call this, and `started` lets the first one through. A stream that begins with an
// added item therefore still opens the message before its first block.
void ClaudeProxyStreamTranslator::message_start(std::string& out) {
  if (state_.started) return;
  state_.started = true;
  out += anthropic_sse_event("message_start", {{"type", "message_start"},
                                 {"message",
                                  {{"id", state_.message_id},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", state_.model},
                                   {"content", Json::array()},
                                   {"stop_reason", nullptr},
                                   {"stop_sequence", nullptr},
                                   {"usage", {{"input_tokens", state_.input_tokens}, {"output_tokens", 0}}}}}});
}

// Emits the closing sequence in protocol order: stops for open blocks, then message_delta with
// stop reason and usage, then message_stop. `finished` makes it run once, so finish() adds nothing
// after a terminal event.
void ClaudeProxyStreamTranslator::finish_events(std::string& out, const std::string& stop_reason) {
  if (state_.finished) return;
  state_.finished = true;
  // These are the blocks that got no output_item.done; the map yields them in ascending index.
  for (const auto& [index, kind] : state_.open_blocks)
    out += anthropic_sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  state_.open_blocks.clear();
  // The input count is known only now; a client keeps the final usage it is given here.
  Json usage{{"output_tokens", state_.output_tokens}};
  if (state_.input_known) {
    // The Responses input count includes cached tokens, while Anthropic reports them separately,
    // so they are subtracted: 1000 with 300 cached gives 700 and 300. The clamp keeps the
    // difference from going negative: 100 with 150 cached gives 0 and 100.
    const std::int64_t cached = std::clamp<std::int64_t>(state_.cached_tokens.value_or(0), 0, state_.input_tokens);
    usage["input_tokens"] = state_.input_tokens - cached;
    if (state_.cached_tokens) usage["cache_read_input_tokens"] = cached;
  }
  out += anthropic_sse_event("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                 {"usage", std::move(usage)}});
  out += anthropic_sse_event("message_stop", {{"type", "message_stop"}});
}

// Blank payloads, the "[DONE]" marker, invalid JSON and events without a type return an empty
// string and leave the state as it was.
std::string ClaudeProxyStreamTranslator::on_data(std::string_view payload) {
  std::string out;
  std::string data = trim_ws(payload);
  if (data.empty() || data == "[DONE]") return out;
  auto parsed = parse_json(data);
  if (!parsed.ok()) return out;
  const Json& ev = parsed.value();
  auto type = string_member(ev, "type");
  if (!type) return out;
  std::uint64_t index = 0;
  // A missing or negative output_index leaves 0; casting a negative value would wrap to a huge
  // index.
  if (auto i = int_member(ev, "output_index"); i && *i >= 0) index = static_cast<std::uint64_t>(*i);

  if (*type == "response.created" || *type == "response.in_progress") {
    if (state_.model.empty()) {
      if (const Json* r = member(ev, "response"))
        if (auto m = string_member(*r, "model")) state_.model = *m;
    }
    message_start(out);
  } else if (*type == "response.output_item.added") {
    message_start(out);
    const Json* item = member(ev, "item");
    auto item_type = item ? string_member(*item, "type") : std::nullopt;
    if (item_type == "message") {
      // The entry keeps the block open until output_item.done erases it or finish_events closes
      // it. Items that are neither messages nor function calls open no block.
      state_.open_blocks[index] = "text";
      out += anthropic_sse_event("content_block_start", {{"type", "content_block_start"},
                                           {"index", index},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}});
    } else if (item_type == "function_call") {
      // Kept apart from open_blocks, because the block's entry is usually erased before the stop
      // reason is chosen.
      state_.has_tool_use = true;
      state_.open_blocks[index] = "tool_use";
      // The input starts as an empty object; the arguments follow as input_json_delta fragments.
      out += anthropic_sse_event("content_block_start", {{"type", "content_block_start"},
                                           {"index", index},
                                           {"content_block",
                                            {{"type", "tool_use"},
                                             {"id", string_member(*item, "call_id").value_or("")},
                                             {"name", string_member(*item, "name").value_or("")},
                                             {"input", Json::object()}}}});
    }
  } else if (*type == "response.output_text.delta") {
    if (auto d = string_member(ev, "delta"))
      out += anthropic_sse_event("content_block_delta", {{"type", "content_block_delta"},
                                           {"index", index},
                                           {"delta", {{"type", "text_delta"}, {"text", *d}}}});
  } else if (*type == "response.function_call_arguments.delta") {
    // A fragment can break off anywhere in the JSON text, so it is passed on unparsed for the
    // client to join.
    if (auto d = string_member(ev, "delta"))
      out += anthropic_sse_event("content_block_delta", {{"type", "content_block_delta"},
                                           {"index", index},
                                           {"delta", {{"type", "input_json_delta"}, {"partial_json", *d}}}});
  } else if (*type == "response.output_item.done") {
    // erase returns 0 for an item that opened no block, so its done event yields no stray stop.
    if (state_.open_blocks.erase(index))
      out += anthropic_sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  } else if (*type == "response.completed" || *type == "response.incomplete" || *type == "response.failed") {
    if (const Json* r = member(ev, "response")) {
      if (const Json* usage = member(*r, "usage")) {
        // Rejecting negative counts also keeps the clamp in finish_events valid, since its upper
        // bound must not fall below 0.
        if (auto n = int_member(*usage, "input_tokens"); n && *n >= 0) {
          state_.input_tokens = *n;
          state_.input_known = true;
        }
        if (auto n = int_member(*usage, "output_tokens")) state_.output_tokens = *n;
        if (const Json* details = member(*usage, "input_tokens_details"))
          if (auto n = int_member(*details, "cached_tokens"); n && *n >= 0) state_.cached_tokens = *n;
      }
    }
    // Incomplete takes precedence: a response cut off after a function call reports max_tokens,
    // not tool_use.
    std::string stop = *type == "response.incomplete" ? "max_tokens" : state_.has_tool_use ? "tool_use" : "end_turn";
    finish_events(out, stop);
  }
  return out;
}

std::string ClaudeProxyStreamTranslator::finish() {
  std::string out;
  finish_events(out, "end_turn");
  return out;
}

std::optional<Json> collect_responses_result(const std::vector<std::string>& data_payloads,
                                             const std::string& message_id, const std::string& model) {
  std::optional<Json> result;
  for (const auto& payload : data_payloads) {
    std::string data = trim_ws(payload);
    if (data.empty() || data == "[DONE]") continue;
    auto parsed = parse_json(data);
    if (!parsed.ok()) continue;
    const Json& ev = parsed.value();
    const Json* response = member(ev, "response");
    if (!response) continue;
    auto type = string_member(ev, "type");
    // Later responses replace earlier ones until a terminal event ends the scan. With created,
    // in_progress and completed, the completed one counts; if the body breaks off earlier, the
    // last snapshot seen is used.
    result = *response;
    if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") break;
  }
  if (!result) return std::nullopt;
  Json blocks = Json::array();
  bool tool_used = false;
  if (const Json* output = member(*result, "output"); output && output->is_array()) {
    for (const auto& item : *output) {
      auto type = string_member(item, "type");
      if (type == "message") {
        std::string text;
        if (const Json* content = member(item, "content"); content && content->is_array())
          for (const auto& part : *content)
            if (auto t = string_member(part, "text")) text += *t;
        // All text parts of one message item form a single block, and an item without text adds
        // none.
        if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
      } else if (type == "function_call") {
        // tool_use carries its input as a JSON value, so the arguments string is parsed back.
        // Missing or unparsable arguments give an empty object.
        auto parsed = parse_json(string_member(item, "arguments").value_or("{}"));
        blocks.push_back({{"type", "tool_use"},
                          {"id", string_member(item, "call_id").value_or("")},
                          {"name", string_member(item, "name").value_or("")},
                          {"input", parsed.ok() ? std::move(parsed).value() : Json::object()}});
        tool_used = true;
      }
    }
  }
  const Json* usage = member(*result, "usage");
  // Gives `u` something to refer to when usage is absent, so both counts fall back to 0.
  Json none = Json::object();
  const Json& u = usage ? *usage : none;
  return Json{{"id", message_id},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", std::move(blocks)},
              {"stop_reason", tool_used ? "tool_use" : "end_turn"},
              {"stop_sequence", nullptr},
              {"usage",
               {{"input_tokens", int_member(u, "input_tokens").value_or(0)},
                {"output_tokens", int_member(u, "output_tokens").value_or(0)}}}};
}

}  // namespace brinvel::proxies
