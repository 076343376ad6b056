#pragma once
// Translation between the Anthropic Messages API that Claude Code speaks and
// the OpenAI Responses API of the ChatGPT back end behind the Claude proxy:
// the request body, the streamed answer (Responses events to Anthropic events)
// and the non-streamed answer (the final response object to one message).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace brinvel::proxies {

Json anthropic_tools_to_responses_tools(const Json& tools);

// The upstream body: always streamed, never stored, with the proxy's model.
Json claude_messages_to_responses_request(const Json& body, const std::string& model);

struct ClaudeProxyStreamState {
  std::string message_id;
  std::string model;
  std::map<std::uint64_t, std::string> open_blocks;  // output index -> "text" / "tool_use"
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  // The cached part of input_tokens, once the completed response told it.
  std::optional<std::int64_t> cached_tokens;
  // The completed response carried its input count: the final usage gives it.
  bool input_known = false;
  bool started = false;
  bool has_tool_use = false;
  bool finished = false;
};

// Turns the data payloads of the upstream Responses event stream into
// Anthropic events. A block's index is the upstream output index of its item.
class ClaudeProxyStreamTranslator {
 public:
  ClaudeProxyStreamTranslator(std::string message_id, std::string model);
  // One "data:" payload (stripped of "data:"); returns the events it yields.
  std::string on_data(std::string_view payload);
  // End of the upstream body (or a read failure): the closing events unless
  // a terminal event already produced them.
  std::string finish();
  const ClaudeProxyStreamState& state() const { return state_; }

 private:
  void message_start(std::string& out);
  void finish_events(std::string& out, const std::string& stop_reason);
  ClaudeProxyStreamState state_;
};

// The final response among the data payloads of a whole upstream body, as one
// Anthropic message; none when no event carried a response.
std::optional<Json> collect_responses_result(const std::vector<std::string>& data_payloads,
                                             const std::string& message_id, const std::string& model);

}  // namespace brinvel::proxies
