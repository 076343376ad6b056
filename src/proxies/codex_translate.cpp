/*
 * Translates between the Responses API and Chat Completions: requests one way, answers the other.
 * A whole answer goes through chat_to_response and, if the agent wants a stream, on through
 * emit_response_events. A live one goes through a StreamTranslator, called as start(), then feed()
 * for each piece of upstream bytes, then finish() once. The translator keeps the text and tool
 * calls gathered so far, because the closing events repeat them in full, and it numbers all its
 * events from one counter. Some frequent or large events are written as raw text and must keep the
 * same members as their Json counterparts.
 */
#include "proxies/codex_translate.h"

#include <algorithm>

#include "base/json_access.h"
#include "base/json_string.h"
#include "base/uuid.h"
#include "proxies/chat_chunk.h"

namespace brinvel::proxies::codex {

namespace {

// A value of another type counts as missing, but an empty string is a real value and is returned
// in place of the fallback.
std::string str_or(const Json& obj, const char* key, std::string fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Integers only: 12 is taken, while 12.0 or "12" gives nothing, as does an `obj` that is not an
// object.
std::optional<std::int64_t> whole(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

Json text_part(const std::string& text) {
  return Json{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
}

// The text of a Responses message content: a string, or the text parts of a list joined.
std::string content_text(const Json* content) {
  // A null pointer stands for a message without "content".
  if (!content) return "";
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (content->is_array())
    for (const auto& part : *content) {
      // Takes "text" from a part whatever its "type", and skips parts without it: [{"text":"a"},
      // "b", {"type":"input_image"}] gives "ab".
      if (part.is_object()) {
        auto t = part.find("text");
        if (t != part.end() && t->is_string()) out += t->get<std::string>();
      } else if (part.is_string()) {
        out += part.get<std::string>();
      }
    }
  return out;
}

// The closing form of a response, for chat_to_response and finish(). finish_text() writes the same
// members by hand, so a change here has to be made there too.
Json final_response(const std::string& id, std::int64_t created_at, const std::string& model, Json output, Json usage) {
  return Json{{"id", id},
              {"object", "response"},
              {"created_at", created_at},
              {"status", "completed"},
              {"model", model},
              {"output", std::move(output)},
              {"usage", std::move(usage)},
              {"parallel_tool_calls", true},
              {"tool_choice", "auto"},
              {"tools", Json::array()}};
}

// The response as the first two events announce it: in progress, with no output and no usage yet.
Json skeleton_of(const std::string& id, std::int64_t created_at, const std::string& model) {
  return Json{{"id", id}, {"object", "response"}, {"created_at", created_at}, {"status", "in_progress"}, {"model", model},
              {"output", Json::array()}};
}

}  // namespace

// The hyphens of the UUID are dropped, so "msg_" is followed by 32 hex digits.
std::string new_id(std::string_view prefix) {
  std::string out(prefix);
  for (char c : uuid::new_v4())
    if (c != '-') out.push_back(c);
  return out;
}

// Responses tools are flat, {"type":"function","name":"f"}, while Chat wants the name, description
// and parameters nested under "function". An entry that is already nested is copied whole.
// Built-in kinds such as web search have no Chat form and are dropped, as is an entry with neither
// "function" nor "name".
Json responses_tools_to_chat_tools(const Json& tools) {
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const auto& t : tools) {
    if (str_or(t, "type", "function") != "function") continue;
    // str_or falls back to "function" for a non-object too, so such an entry passes the test above
    // and is dropped here.
    if (!t.is_object()) continue;
    if (t.contains("function")) {
      out.push_back(t);
    } else if (t.contains("name")) {
      Json fn{{"name", t["name"]}};
      if (t.contains("description")) fn["description"] = t["description"];
      if (t.contains("parameters")) fn["parameters"] = t["parameters"];
      out.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
    }
  }
  return out;
}

// Copies only the members named here, so other request fields do not reach the upstream. A request
// that is not an object gives an empty message list and the stream flag.
Json responses_to_chat_request(const Json& request, bool stream) {
  Json body = Json::object();
  // A named object, since `r` may refer to it until the end of the function.
  const Json empty = Json::object();
  const Json& r = request.is_object() ? request : empty;
  if (r.contains("model")) body["model"] = r["model"];
  Json messages = Json::array();
  // Pushed before the input so that the instructions lead the conversation; an empty string adds
  // no message.
  if (auto* ins = member(r, "instructions"); ins && ins->is_string() && !ins->get<std::string>().empty())
    messages.push_back(Json{{"role", "system"}, {"content", *ins}});
  if (auto* input = member(r, "input")) {
    if (input->is_string()) {
      messages.push_back(Json{{"role", "user"}, {"content", *input}});
    } else if (input->is_array()) {
      for (const auto& item : *input) {
        // An item without a type is a message. Types other than the three handled below, reasoning
        // for one, add nothing to the conversation.
        std::string type = str_or(item, "type", "message");
        if (type == "message") {
          std::string role = str_or(item, "role", "user");
          // "developer" is sent as "system", the role that Chat Completions servers commonly know.
          if (role == "developer") role = "system";
          messages.push_back(Json{{"role", role}, {"content", content_text(member(item, "content"))}});
        } else if (type == "function_call") {
          std::string call_id;
          // "id" is used only when "call_id" is absent; a "call_id" that is not a string gives ""
          // instead. The result has to match the tool_call_id of the output that follows.
          if (auto* c = member(item, "call_id")) call_id = c->is_string() ? c->get<std::string>() : "";
          else call_id = str_or(item, "id", "");
          Json call{{"id", call_id},
                    {"type", "function"},
                    {"function", Json{{"name", str_or(item, "name", "")}, {"arguments", str_or(item, "arguments", "{}")}}}};
          // Each call becomes an assistant message of its own, so two calls in a row give two
          // messages with one tool call each.
          messages.push_back(Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}});
        } else if (type == "function_call_output") {
          std::string content;
          // A tool message carries text here, so structured output is sent as its JSON: an object
          // {"ok":true} becomes the string {"ok":true}.
          if (auto* o = member(item, "output")) content = o->is_string() ? o->get<std::string>() : o->dump();
          messages.push_back(Json{{"role", "tool"}, {"tool_call_id", str_or(item, "call_id", "")}, {"content", content}});
        }
      }
    }
  }
  body["messages"] = std::move(messages);
  body["stream"] = stream;
  // Chat Completions streams report token counts only on request; on_chunk() keeps them for the
  // "response.completed" event.
  if (stream) body["stream_options"] = Json{{"include_usage", true}};
  if (auto* tools = member(r, "tools"); tools && tools->is_array()) {
    Json converted = responses_tools_to_chat_tools(*tools);
    // When every tool was dropped the member is left out rather than sent as an empty list.
    if (!converted.empty()) body["tools"] = std::move(converted);
  }
  if (auto* choice = member(r, "tool_choice")) {
    // {"type":"function","name":"f"} gets its name nested as in the tool list; "auto", "none" and
    // other forms pass unchanged.
    if (choice->is_object() && str_or(*choice, "type", "") == "function" && choice->contains("name"))
      body["tool_choice"] = Json{{"type", "function"}, {"function", Json{{"name", (*choice)["name"]}}}};
    else
      body["tool_choice"] = *choice;
  }
  for (const char* key : {"temperature", "top_p", "parallel_tool_calls"})
    if (auto* v = member(r, key)) body[key] = *v;
  // The same limit under its Chat name.
  if (auto* v = member(r, "max_output_tokens")) body["max_tokens"] = *v;
  return body;
}

// A missing total is the sum: 10 prompt and 5 completion tokens give 15. A total that is present
// wins even if it differs. Null or a non-object gives three zeros, so callers can pass Json() for
// "no usage".
Json chat_usage_to_responses_usage(const Json& usage) {
  std::int64_t in = whole(usage, "prompt_tokens").value_or(0);
  std::int64_t out = whole(usage, "completion_tokens").value_or(0);
  std::int64_t total = whole(usage, "total_tokens").value_or(in + out);
  return Json{{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", total}};
}

Json chat_to_response(const Json& answer, const std::string& request_model, const std::string& response_id,
                      std::int64_t created_at) {
  Json output = Json::array();
  const Json* message = nullptr;
  // Only the first choice is read. Without one the response is still "completed", with empty
  // output.
  if (auto* choices = member(answer, "choices"); choices && choices->is_array() && !choices->empty())
    message = member((*choices)[0], "message");
  if (message) {
    // Answers that only call tools usually have null or empty content; they get no message item.
    if (auto* c = member(*message, "content"); c && c->is_string() && !c->get<std::string>().empty())
      output.push_back(Json{{"type", "message"},
                            {"id", new_id("msg_")},
                            {"status", "completed"},
                            {"role", "assistant"},
                            {"content", Json::array({text_part(c->get<std::string>())})}});
    if (auto* calls = member(*message, "tool_calls"); calls && calls->is_array())
      for (const auto& call : *calls) {
        const Json* fn = member(call, "function");
        // Two ids: "id" is new and names the output item, while "call_id" keeps the upstream's id,
        // which the agent sends back with the tool's result.
        output.push_back(Json{{"type", "function_call"},
                              {"id", new_id("fc_")},
                              {"call_id", str_or(call, "id", "")},
                              {"name", fn ? str_or(*fn, "name", "") : ""},
                              {"arguments", fn ? str_or(*fn, "arguments", "{}") : "{}"},
                              {"status", "completed"}});
      }
  }
  const Json* usage = member(answer, "usage");
  // The model the upstream reports is preferred to the one requested.
  return final_response(response_id, created_at, str_or(answer, "model", request_model), std::move(output),
                        chat_usage_to_responses_usage(usage ? *usage : Json()));
}

// `seq` is the caller's counter and moves by one per event, so all events of a response must share
// it.
void write_sse_event(std::string& out, std::int64_t& seq, std::string_view type, Json data) {
  if (!data.is_object()) data = Json::object();
  data["type"] = type;
  data["sequence_number"] = seq++;
  std::string text;
  // If the data cannot be serialised the event still goes out under its type with "{}"; its number
  // is already spent.
  try {
    text = compact_json(data);
  } catch (const std::exception&) {
    text = "{}";
  }
  sse::write_event(out, type, text);
}

// Replays a finished response as the events a live stream would have sent, with each text or
// argument string in a single delta. A response with one message gives nine events, numbered 0 to
// 8.
std::string emit_response_events(const Json& response) {
  std::string out;
  std::int64_t seq = 0;
  const std::string id = str_or(response, "id", "resp_0");
  const std::string model = str_or(response, "model", "");
  const std::int64_t created_at = whole(response, "created_at").value_or(0);
  Json sk = skeleton_of(id, created_at, model);
  write_sse_event(out, seq, "response.created", Json{{"response", sk}});
  write_sse_event(out, seq, "response.in_progress", Json{{"response", sk}});
  const Json* output = member(response, "output");
  if (output && output->is_array()) {
    std::int64_t index = 0;
    for (const auto& item : *output) {
      const std::string item_id = str_or(item, "id", "item_0");
      const std::string type = str_or(item, "type", "");
      // Messages and function calls are announced empty and in progress, since their content
      // follows in the deltas. Other item types are announced as they are.
      Json announced = item;
      if (type == "message")
        announced = Json{{"type", "message"}, {"id", item_id}, {"status", "in_progress"}, {"role", "assistant"},
                         {"content", Json::array()}};
      else if (type == "function_call")
        announced = Json{{"type", "function_call"}, {"id", item_id}, {"call_id", str_or(item, "call_id", "")},
                         {"name", str_or(item, "name", "")}, {"arguments", ""}, {"status", "in_progress"}};
      write_sse_event(out, seq, "response.output_item.added", Json{{"output_index", index}, {"item", announced}});
      if (type == "message") {
        std::string text;
        // Reads the first content part alone, which is all that chat_to_response writes.
        if (auto* c = member(item, "content"); c && c->is_array() && !c->empty()) text = str_or((*c)[0], "text", "");
        Json base{{"item_id", item_id}, {"output_index", index}, {"content_index", 0}};
        Json added = base;
        added["part"] = text_part("");
        write_sse_event(out, seq, "response.content_part.added", added);
        Json delta = base;
        delta["delta"] = text;
        write_sse_event(out, seq, "response.output_text.delta", delta);
        Json done = base;
        done["text"] = text;
        write_sse_event(out, seq, "response.output_text.done", done);
        Json part_done = base;
        part_done["part"] = text_part(text);
        write_sse_event(out, seq, "response.content_part.done", part_done);
      } else if (type == "function_call") {
        std::string args = str_or(item, "arguments", "");
        write_sse_event(out, seq, "response.function_call_arguments.delta",
                        Json{{"item_id", item_id}, {"output_index", index}, {"delta", args}});
        write_sse_event(out, seq, "response.function_call_arguments.done",
                        Json{{"item_id", item_id}, {"output_index", index}, {"arguments", args}});
      }
      // Carries the finished item itself, after its deltas and their "done" events.
      write_sse_event(out, seq, "response.output_item.done", Json{{"output_index", index}, {"item", item}});
      ++index;
    }
  }
  write_sse_event(out, seq, "response.completed", Json{{"response", response}});
  return out;
}

StreamTranslator::StreamTranslator(std::string response_id, std::int64_t created_at, std::string model)
    : response_id_(std::move(response_id)), created_at_(created_at), model_(std::move(model)) {}

Json StreamTranslator::skeleton() const { return skeleton_of(response_id_, created_at_, model_); }

// One event whose data is an object of members already written (`members`
// ends with a comma or is empty), then "type" and "sequence_number": what
// write_sse_event writes for the same members.
void StreamTranslator::raw_event(std::string& out, std::string_view type, std::string_view members) {
  out += "event: ";
  out += type;
  out += "\ndata: {";
  out += members;
  out += "\"type\":";
  append_json_string(out, type);
  out += ",\"sequence_number\":";
  // Draws on the same counter that write_sse_event is given elsewhere, so raw and Json events can
  // be mixed freely.
  out += std::to_string(seq_++);
  out += "}\n\n";
}

// To be sent before anything from feed(), as these two events take the next sequence numbers.
std::string StreamTranslator::start() {
  std::string out;
  const std::string members = "\"response\":" + compact_json(skeleton()) + ",";
  raw_event(out, "response.created", members);
  raw_event(out, "response.in_progress", members);
  return out;
}

// Pieces may be cut anywhere, since parser_ holds an incomplete event until the rest arrives. Each
// returned string covers one upstream event and may contain several Responses events; upstream
// events with nothing to pass on give no string.
std::vector<std::string> StreamTranslator::feed(std::string_view bytes) {
  std::vector<std::string> chunks;
  if (done_) return chunks;
  parser_.feed(bytes, [&](sse::Event&& e) {
    // The parser may still deliver events that came in the same bytes after "[DONE]"; they are
    // ignored.
    if (done_) return;
    if (e.data == "[DONE]") {
      done_ = true;
      return;
    }
    // Nearly every chunk is one piece of text: read it without a document.
    if (auto plain = read_plain_chunk(e.data)) {
      if (plain->content && !plain->content->empty()) {
        std::string events;
        text_delta(events, *plain->content);
        chunks.push_back(std::move(events));
      }
      return;
    }
    // Parsed without exceptions: a malformed chunk is skipped and the stream goes on.
    Json chunk = Json::parse(e.data, nullptr, false);
    if (chunk.is_discarded()) return;
    std::string events = on_chunk(chunk);
    if (!events.empty()) chunks.push_back(std::move(events));
  });
  // Done after parser_.feed() has returned, not from within its callback.
  if (done_) parser_.finish();
  return chunks;
}

// The first piece opens the message with its two "added" events; later pieces append to it and
// send only a delta. Callers pass non-empty text, so an empty chunk never opens a message.
void StreamTranslator::text_delta(std::string& out, const std::string& piece) {
  if (!message_) {
    // The output index is taken at first appearance, from the counter that tool calls share, so
    // whichever comes first gets the lower one.
    message_ = Message{new_id("msg_"), next_index_++, ""};
    write_sse_event(out, seq_, "response.output_item.added",
                    Json{{"output_index", message_->output_index},
                         {"item", Json{{"type", "message"}, {"id", message_->id}, {"status", "in_progress"},
                                       {"role", "assistant"}, {"content", Json::array()}}}});
    write_sse_event(out, seq_, "response.content_part.added",
                    Json{{"item_id", message_->id}, {"output_index", message_->output_index}, {"content_index", 0},
                         {"part", text_part("")}});
  }
  // Kept because finish() has to repeat the full text.
  message_->text += piece;
  // The event of nearly every chunk, written without building a document
  // first (the members in write_sse_event's order).
  out += "event: response.output_text.delta\ndata: {\"item_id\":";
  append_json_string(out, message_->id);
  out += ",\"output_index\":";
  out += std::to_string(message_->output_index);
  out += ",\"content_index\":0,\"delta\":";
  append_json_string(out, piece);
  out += R"(,"type":"response.output_text.delta","sequence_number":)";
  out += std::to_string(seq_++);
  out += "}\n\n";
}

std::string StreamTranslator::on_chunk(const Json& chunk) {
  std::string out;
  // Read before the choices are checked: the chunk with the token counts usually has an empty
  // "choices" list and would be lost to the return below. Later counts replace earlier ones, and
  // null is ignored.
  if (auto* u = member(chunk, "usage"); u && !u->is_null()) usage_ = chat_usage_to_responses_usage(*u);
  const Json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return out;
  const Json* delta = member((*choices)[0], "delta");
  if (!delta) return out;
  if (auto* c = member(*delta, "content"); c && c->is_string() && !c->get_ref<const std::string&>().empty())
    text_delta(out, c->get_ref<const std::string&>());
  if (auto* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : *calls) {
      // Later pieces of a call usually carry just this index, so it is the key.
      // {"index":0,"id":"c1","function":{"name":"f","arguments":""}} opens a call, and
      // {"index":0,"function":{"arguments":"{}"}} then adds to it.
      const std::int64_t index = whole(call, "index").value_or(0);
      const Json* fn = member(call, "function");
      auto it = tool_calls_.find(index);
      if (it == tool_calls_.end()) {
        // The upstream index counts tool calls only, whereas output_index counts all items: after
        // a message, call 0 gets the index following the message's. Arguments start empty, as
        // those in this same piece are added below.
        ToolCall tc{new_id("fc_"), str_or(call, "id", ""), fn ? str_or(*fn, "name", "") : "", "", next_index_++};
        it = tool_calls_.emplace(index, std::move(tc)).first;
        write_sse_event(out, seq_, "response.output_item.added",
                        Json{{"output_index", it->second.output_index},
                             {"item", Json{{"type", "function_call"}, {"id", it->second.id},
                                           {"call_id", it->second.call_id}, {"name", it->second.name},
                                           {"arguments", ""}, {"status", "in_progress"}}}});
      }
      ToolCall& tc = it->second;
      // An id or name that arrives late is filled in for the closing events; the "added" event is
      // not sent again.
      if (tc.call_id.empty()) tc.call_id = str_or(call, "id", "");
      if (tc.name.empty() && fn) tc.name = str_or(*fn, "name", "");
      if (fn)
        if (auto* a = member(*fn, "arguments"); a && a->is_string() && !a->get<std::string>().empty()) {
          tc.arguments += a->get<std::string>();
          write_sse_event(out, seq_, "response.function_call_arguments.delta",
                          Json{{"item_id", tc.id}, {"output_index", tc.output_index}, {"delta", *a}});
        }
    }
  }
  return out;
}

// Closes the open items, then sends "response.completed" with all of them. It does not look at
// done_, so a stream that ended without "[DONE]" is closed the same way. With neither text nor
// calls, only the completed event is sent, with empty output. A second call would repeat the
// closing events.
std::string StreamTranslator::finish() {
  if (message_ && tool_calls_.empty()) return finish_text();
  std::string out;
  std::vector<std::pair<std::int64_t, Json>> items;
  if (message_) {
    const auto& m = *message_;
    Json base{{"item_id", m.id}, {"output_index", m.output_index}, {"content_index", 0}};
    Json done = base;
    done["text"] = m.text;
    write_sse_event(out, seq_, "response.output_text.done", done);
    Json part = base;
    part["part"] = text_part(m.text);
    write_sse_event(out, seq_, "response.content_part.done", part);
    Json item{{"type", "message"}, {"id", m.id}, {"status", "completed"}, {"role", "assistant"},
              {"content", Json::array({text_part(m.text)})}};
    write_sse_event(out, seq_, "response.output_item.done", Json{{"output_index", m.output_index}, {"item", item}});
    // The index is kept beside the item for the sort below.
    items.emplace_back(m.output_index, std::move(item));
  }
  for (const auto& [index, tc] : tool_calls_) {
    write_sse_event(out, seq_, "response.function_call_arguments.done",
                    Json{{"item_id", tc.id}, {"output_index", tc.output_index}, {"arguments", tc.arguments}});
    Json item{{"type", "function_call"}, {"id", tc.id}, {"call_id", tc.call_id}, {"name", tc.name},
              {"arguments", tc.arguments}, {"status", "completed"}};
    write_sse_event(out, seq_, "response.output_item.done", Json{{"output_index", tc.output_index}, {"item", item}});
    items.emplace_back(tc.output_index, std::move(item));
  }
  // The closing events put the message first, but the final output follows output_index: if a call
  // was opened before the text, it is listed before the message.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json output = Json::array();
  for (auto& [i, item] : items) output.push_back(std::move(item));
  // An upstream that sent no usage is reported with zero tokens.
  write_sse_event(out, seq_, "response.completed",
                  Json{{"response", final_response(response_id_, created_at_, model_, std::move(output),
                                                   usage_ ? *usage_ : chat_usage_to_responses_usage(Json()))}});
  return out;
}

// finish() of a stream that gave text only, the usual end of an answer:
// the text and the message item are written once each and reused, instead
// of a document per event that copies the whole text again.
std::string StreamTranslator::finish_text() {
  // Needs message_ to be set and no tool calls, as finish() checks; the output below holds this
  // item alone.
  const Message& m = *message_;
  std::string id, text;
  // From here on both strings are quoted and escaped JSON, so they are joined into the events as
  // they are.
  append_json_string(id, m.id);
  append_json_string(text, m.text);
  // Ends with a comma, as do the other members handed to raw_event, which puts "type" straight
  // after them.
  const std::string where =
      "\"item_id\":" + id + ",\"output_index\":" + std::to_string(m.output_index) + ",\"content_index\":0,";
  const std::string part = "{\"type\":\"output_text\",\"text\":" + text + ",\"annotations\":[]}";
  const std::string item = "{\"type\":\"message\",\"id\":" + id +
                           ",\"status\":\"completed\",\"role\":\"assistant\",\"content\":[" + part + "]}";
  std::string out;
  raw_event(out, "response.output_text.done", where + "\"text\":" + text + ",");
  raw_event(out, "response.content_part.done", where + "\"part\":" + part + ",");
  raw_event(out, "response.output_item.done",
            "\"output_index\":" + std::to_string(m.output_index) + ",\"item\":" + item + ",");
  // The members of final_response in the same order, written by hand around the item text already
  // built.
  std::string response = "\"response\":{\"id\":";
  append_json_string(response, response_id_);
  response += ",\"object\":\"response\",\"created_at\":" + std::to_string(created_at_) +
              ",\"status\":\"completed\",\"model\":";
  append_json_string(response, model_);
  response += ",\"output\":[" + item + "],\"usage\":" +
              compact_json(usage_ ? *usage_ : chat_usage_to_responses_usage(Json())) +
              ",\"parallel_tool_calls\":true,\"tool_choice\":\"auto\",\"tools\":[]},";
  raw_event(out, "response.completed", response);
  return out;
}

// Grows with the answer, as text and arguments are kept until finish(). It sums the string sizes
// and the parser's buffer, leaving out the usage object and container overhead.
std::size_t StreamTranslator::held_bytes() const {
  std::size_t n = parser_.buffered() + response_id_.size() + model_.size();
  if (message_) n += message_->text.size() + message_->id.size();
  for (const auto& [i, tc] : tool_calls_) n += tc.id.size() + tc.call_id.size() + tc.name.size() + tc.arguments.size();
  return n;
}

}  // namespace brinvel::proxies::codex
