#pragma once
// The Codex proxy's translations between the Responses API that Codex speaks
// and the Chat Completions API of its upstream. All of it is pure: JSON in,
// JSON or event text out; the stream translator is fed the upstream body piece
// by piece and answers the event text each piece gives. Nothing here fails:
// malformed parts fall back to empty values, because an agent mid-turn is
// better served by a partial answer than by none.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "proxies/sse.h"

namespace brinvel::proxies::codex {

// prefix + a fresh version-4 UUID as 32 lower-case hex digits ("resp_", "msg_", "fc_").
std::string new_id(std::string_view prefix);

// The Chat Completions body for a Responses request.
Json responses_to_chat_request(const Json& request, bool stream);
// The Chat Completions tool list for a Responses tool list (only function tools survive).
Json responses_tools_to_chat_tools(const Json& tools);

// {input_tokens, output_tokens, total_tokens} from a Chat Completions usage (null: all 0).
Json chat_usage_to_responses_usage(const Json& usage);

// A complete Chat Completions answer as a final Responses object.
Json chat_to_response(const Json& answer, const std::string& request_model, const std::string& response_id,
                      std::int64_t created_at);
// The whole Responses event sequence of a final Responses object, numbered from 0.
std::string emit_response_events(const Json& response);

// Appends one event record; `data` gets "type" and "sequence_number" (then seq advances).
void write_sse_event(std::string& out, std::int64_t& seq, std::string_view type, Json data);

// A live Chat Completions stream turned into Responses events.
class StreamTranslator {
 public:
  StreamTranslator(std::string response_id, std::int64_t created_at, std::string model);

  // "response.created" and "response.in_progress": the first chunk to send.
  std::string start();
  // The next piece of the upstream body. Each upstream data line that makes
  // events gives one chunk, in order. After "[DONE]" the rest is ignored.
  std::vector<std::string> feed(std::string_view bytes);
  // The events one parsed upstream chunk makes (empty when none).
  std::string on_chunk(const Json& chunk);
  // The closing events and "response.completed".
  std::string finish();

  bool done() const { return done_; }
  // Bytes held for this stream (texts, arguments, partial line).
  std::size_t held_bytes() const;

 private:
  struct Message {
    std::string id;
    std::int64_t output_index = 0;
    std::string text;
  };
  struct ToolCall {
    std::string id, call_id, name, arguments;
    std::int64_t output_index = 0;
  };
  Json skeleton() const;
  // The events of one piece of text (the message announced first if new).
  void text_delta(std::string& out, const std::string& piece);
  void raw_event(std::string& out, std::string_view type, std::string_view members);
  std::string finish_text();

  std::string response_id_;
  std::int64_t created_at_;
  std::string model_;
  std::int64_t seq_ = 0;
  std::int64_t next_index_ = 0;
  std::optional<Message> message_;
  std::map<std::int64_t, ToolCall> tool_calls_;
  std::optional<Json> usage_;
  sse::Parser parser_{sse::Parser::Mode::Lines};
  bool done_ = false;
};

}  // namespace brinvel::proxies::codex
