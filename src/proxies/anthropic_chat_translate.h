#pragma once
// Translation between the Anthropic Messages API that Claude Code speaks and
// the OpenAI Chat Completions API of the upstream behind the Anthropic-chat
// proxy: the request body, the complete answer, the answer rendered as a whole
// event stream, and the streamed answer chunk by chunk. Pure functions on JSON
// values; the proxy's handler does the I/O around them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brinvel::proxies {

// A message's "content": a string as is, the "text" blocks of an array joined by "\n".
std::string anthropic_content_text(const Json* content);

Json anthropic_messages_to_chat_request(const Json& body, const std::string& model, bool stream);

// Rough input-token estimate of a Messages request: UTF-8 bytes of system,
// message contents and tools, divided by 4, at least 1. `system_text` is how
// the proxy reads "system".
std::int64_t estimate_input_tokens(const Json& body, const std::string& system_text);
// POST /v1/messages/count_tokens, answered locally by both proxies that serve
// Claude Code; an empty body counts as an empty request, text that is no
// JSON (too deeply nested included) is refused with the parser's reason.
Result<Json> anthropic_count_tokens(std::string_view body);

// not words: a protocol's stop value
std::string chat_finish_reason_to_stop_reason(const std::optional<std::string>& finish_reason, bool saw_tool_call);

Json chat_completion_to_anthropic_message(const Json& answer, const std::string& message_id, const std::string& model);

struct ToolCallAccumulator {
  std::optional<std::uint64_t> block_index;
  std::string id;
  std::string name;
  std::string arguments;
};

struct AnthropicChatStreamState {
  std::string message_id;
  std::string model;
  std::optional<std::string> finish_reason;  // not words: the upstream's finish code
  std::map<std::int64_t, ToolCallAccumulator> tool_calls;
  std::uint64_t next_block_index = 0;
  // The upstream's prompt tokens, cached ones included, once a chunk told them.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_tokens;
  bool usage_known = false;
  bool started = false;
  bool text_block_open = false;
  bool finished = false;
};

// message_start; empty once started. No block opens before its content
// comes: an empty text block, which a client keeps in its history, is refused
// by the Messages API when that history is sent there later.
std::string anthropic_message_start_events(AnthropicChatStreamState& state);

// The Messages usage of a Chat Completions usage object: input without the
// cached prompt tokens, which go to cache_read_input_tokens when the upstream
// tells them ("prompt_tokens_details.cached_tokens", or "prompt_cache_hit_tokens").
Json anthropic_usage_of_chat(const Json& usage);

// A complete message as the whole event sequence, for a client that asked for
// a stream while the upstream answered with one JSON body.
std::string anthropic_message_to_events(const Json& message, const std::string& message_id, const std::string& model);

// Turns the data payloads of an upstream Chat Completions event stream into
// Anthropic events. Text goes out as it comes; tool calls are collected and
// emitted at the finish, in ascending upstream index order.
class AnthropicChatStreamTranslator {
 public:
  AnthropicChatStreamTranslator(std::string message_id, std::string model);

  // The opening events, sent before anything is read upstream.
  std::string start();
  struct Step {
    std::string events;  // may be empty
    bool done = false;   // "[DONE]" seen: read no further
  };
  // One "data:" payload (already stripped of "data:" and trimmed).
  Step on_data(std::string_view payload);
  // The closing events; empty when already finished.
  std::string finish();

  const AnthropicChatStreamState& state() const { return state_; }

 private:
  // The delta event of one piece of text.
  void text_delta(std::string& events, const std::string& text);
  AnthropicChatStreamState state_;
};

}  // namespace brinvel::proxies
