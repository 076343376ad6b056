#pragma once
// The polish service: an OpenAI-compatible chat-completion model that tidies
// up, restyles or translates dictated text with a built-in skill, applies a
// spoken instruction to selected text (the assistant) and holds voice chats.
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::voice {

struct VoicePolishConfig {
  bool enabled = false;
  std::string base_url = "https://api.deepseek.com";
  std::string api_key;
  std::string model = "deepseek-chat";
  std::string skill_id = "default";
  std::string user_memory;
};
Json to_json(const VoicePolishConfig& c);
// All six keys, as an object or as an array of the six values in order.
Result<VoicePolishConfig> decode_polish_config(const Json& j);

struct VoiceSkill {
  std::string id, name, description, system_prompt;
  bool builtin = true;
};
Json to_json(const VoiceSkill& s);
const std::vector<VoiceSkill>& builtin_voice_skills();

struct ChatMessage {
  std::string role, content;
};
// An object {role, content} or an array of the two.
Result<std::vector<ChatMessage>> decode_chat_messages(const Json& j);

Result<VoicePolishConfig> load_voice_polish_config(const db::Database& db);
// Refuses a configuration no request may use (switched off, key blank).
Result<VoicePolishConfig> load_enabled_polish_config(const db::Database& db);
Status<> save_voice_polish_config(const db::Database& db, const VoicePolishConfig& c);
std::string voice_polish_system_prompt(const std::string& base, const std::string& user_memory);
extern const char* const kAssistantPrompt;

std::string strip_reasoning_tags(const std::string& raw);
// One chat completion; every failure is of the kind Other.
Result<std::string> polish_chat_completion(const VoicePolishConfig& c, const std::vector<ChatMessage>& messages);
// "401 Unauthorized", "599 <unknown status code>".
// not words: a status code with HTTP's phrase for it
std::string status_with_reason(long status);

Result<std::string> voice_polish_text(const db::Database& db, const std::string& text);
Result<std::string> voice_assistant_run(const db::Database& db, const std::string& instruction,
                                        const std::string& context);
Result<std::string> voice_chat(const db::Database& db, const std::vector<ChatMessage>& messages);
Status<> voice_test_polish_connection(const db::Database& db, VoicePolishConfig config);

}  // namespace brinvel::voice
