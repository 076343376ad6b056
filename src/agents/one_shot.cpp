#include "agents/one_shot.h"

#include "agents/agent.h"
#include "base/json.h"
#include "base/text.h"

namespace brinvel::agents {

const Agent& one_shot_agent(std::string_view agent_id) {
  const Agent* agent = find(agent_id);
  return agent && agent->one_shot ? *agent : kClaude;
}

AgentCall agent_call(std::string_view agent_id, const std::string& prompt) {
  const OneShot& form = *one_shot_agent(agent_id).one_shot;
  AgentCall call;
  for (std::string_view a : form.args) call.args.emplace_back(a);
  call.args.push_back(prompt);
  call.stream_json = form.stream_json;
  return call;
}

bool one_shot_reads_files(std::string_view agent_id) { return one_shot_agent(agent_id).one_shot->reads_files; }

bool AnswerReader::feed(std::string_view line) {
  if (text::trim(line).empty()) return false;
  if (!stream_json_) {
    if (!answer_.empty()) answer_ += "\n";
    answer_.append(line);
    return !answer_.empty();
  }
  auto parsed = parse_json(line);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const Json& ev = *parsed;
  auto type = ev.contains("type") && ev["type"].is_string() ? ev["type"].get<std::string>() : std::string();
  if (type == "result") {
    if (ev.contains("result") && ev["result"].is_string()) answer_ = ev["result"].get<std::string>();
  } else if (type == "assistant") {
    if (ev.contains("message") && ev["message"].is_object() && ev["message"].contains("content") &&
        ev["message"]["content"].is_array()) {
      answer_.clear();
      for (const auto& block : ev["message"]["content"])
        if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
            block["text"].is_string())
          answer_ += block["text"].get<std::string>();
    }
  } else if (type == "content_block_delta") {
    if (ev.contains("delta") && ev["delta"].is_object() && ev["delta"].contains("text") &&
        ev["delta"]["text"].is_string())
      answer_ += ev["delta"]["text"].get<std::string>();
  }
  return !answer_.empty();
}

}  // namespace brinvel::agents
