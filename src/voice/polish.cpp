/*
 * Sends messages to a chat-completions service and returns the cleaned answer, for polishing a
 * text, running an instruction on a context, and chatting. Those three entry points load the
 * stored settings, refuse when the service is off or has no key, build a message list and hand it
 * to polish_chat_completion, which does the HTTP exchange and strips reasoning blocks. The
 * connection test takes the same route with a form's settings. Settings are read again at each
 * call, so a saved change holds from the next one.
 */
#include "voice/polish.h"

#include <chrono>
#include <regex>

#include "base/excerpt.h"
#include "base/http.h"
#include "base/text.h"
#include "voice/settings.h"

namespace brinvel::voice {
namespace {

// Null for a code not listed; status_with_reason then puts a placeholder in its place.
const char* reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

}  // namespace

// Writes the key as it stands, so a caller that answers the interface masks it first.
Json to_json(const VoicePolishConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.enabled;
  j["baseUrl"] = c.base_url;
  j["apiKey"] = c.api_key;
  j["model"] = c.model;
  j["skillId"] = c.skill_id;
  j["userMemory"] = c.user_memory;
  return j;
}

// Takes an object, or an array of six values in the order of keys, whose second element, for
// instance, becomes baseUrl. The array is rewritten as an object so that both forms pass the same
// field checks.
Result<VoicePolishConfig> decode_polish_config(const Json& in) {
  static const char* const keys[] = {"enabled", "baseUrl", "apiKey", "model", "skillId", "userMemory"};
  Json j = in;
  if (in.is_array()) {
    // The exact length is settled first, because the loop below reads six elements
    // unconditionally.
    if (in.size() != 6) return err("invalid length " + std::to_string(in.size()) + ", expected 6 elements");
    j = Json::object();
    for (std::size_t i = 0; i < 6; ++i) j[keys[i]] = in[i];
  }
  RecordReader r(j);
  VoicePolishConfig c{r.flag("enabled"), r.text("baseUrl"), r.text("apiKey"), r.text("model"), r.text("skillId"),
                      r.text("userMemory")};
  if (r.failure()) return err(*r.failure());
  return c;
}

Json to_json(const VoiceSkill& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["description"] = s.description;
  j["systemPrompt"] = s.system_prompt;
  j["builtin"] = s.builtin;
  return j;
}

// A message may be an object or a pair such as ["user", "hi"]. One malformed message rejects the
// whole list; an empty array gives an empty list, and the role's value is not checked.
Result<std::vector<ChatMessage>> decode_chat_messages(const Json& j) {
  if (!j.is_array()) return err(std::string("invalid type: expected a sequence"));
  std::vector<ChatMessage> out;
  for (const auto& m : j) {
    ChatMessage msg;
    if (m.is_array()) {
      // The size is tested first, so both elements exist when their types are looked at.
      if (m.size() != 2 || !m[0].is_string() || !m[1].is_string())
        return err(std::string("invalid message: expected [role, content]"));
      msg = {m[0].get<std::string>(), m[1].get<std::string>()};
    } else if (m.is_object()) {
      RecordReader r(m);
      msg = {r.text("role"), r.text("content")};
      if (r.failure()) return err(*r.failure());
    } else {
      return err(std::string("invalid type: expected a message"));
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Starts from the struct's defaults and overwrites them with what is stored; the first setting
// that cannot be read ends the load.
Result<VoicePolishConfig> load_voice_polish_config(const db::Database& db) {
  VoicePolishConfig c;
  TRY_ASSIGN(c.enabled, read_setting(db, kPolishEnabled));
  TRY_ASSIGN(auto base, read_setting(db, kPolishBaseUrl));
  // An empty string counts as unset for the address, the model and the skill, so clearing the
  // field in the form brings the default back.
  if (base && !base->empty()) c.base_url = *base;
  TRY_ASSIGN(auto key, read_setting(db, kPolishApiKey));
  // For the key and the user memory an empty string is a value of its own and is taken as stored.
  if (key) c.api_key = *key;
  TRY_ASSIGN(auto model, read_setting(db, kPolishModel));
  if (model && !model->empty()) c.model = *model;
  TRY_ASSIGN(auto skill, read_setting(db, kPolishSkillId));
  if (skill && !skill->empty()) c.skill_id = *skill;
  TRY_ASSIGN(auto memory, read_setting(db, kPolishUserMemory));
  if (memory) c.user_memory = *memory;
  return c;
}

// The gate before each use of the stored settings; a key of only whitespace counts as missing.
Result<VoicePolishConfig> load_enabled_polish_config(const db::Database& db) {
  TRY_ASSIGN(auto c, load_voice_polish_config(db));
  if (!c.enabled) return AppError::invalid_input("AI 润色未启用");
  if (text::trim(c.api_key).empty()) return AppError::invalid_input("AI 润色 API Key 未配置");
  return c;
}

Status<> save_voice_polish_config(const db::Database& db, const VoicePolishConfig& c) {
  // The interface was given only the mask, so a form may send it back; the key to store is settled
  // before the first write.
  TRY_ASSIGN(auto key, unmasked_key(db, kPolishApiKey, c.api_key));
  // The key first: the one field its declaration may refuse (a value
  // holding the mask), so a refused form stores nothing of itself.
  TRY(write_setting(db, kPolishApiKey, key));
  TRY(write_setting(db, kPolishEnabled, c.enabled));
  TRY(write_setting(db, kPolishBaseUrl, c.base_url));
  TRY(write_setting(db, kPolishModel, c.model));
  TRY(write_setting(db, kPolishSkillId, c.skill_id));
  TRY(write_setting(db, kPolishUserMemory, c.user_memory));
  return ok_unit();
}

// The memory follows the prompt after a blank line, under a heading that asks the model to respect
// it. A blank memory leaves the prompt unchanged.
std::string voice_polish_system_prompt(const std::string& base, const std::string& user_memory) {
  auto memory = text::trim(user_memory);
  if (memory.empty()) return base;
  return base + "\n\n用户偏好/记忆（请在结果中遵守）：\n" + std::string(memory);
}

// Works in three steps: whole blocks go, then everything up to a closing tag left without its
// opening, then stray opening tags. "<think>a</think>Hi", "a</think>Hi" and "<think>Hi" all give
// "Hi".
std::string strip_reasoning_tags(const std::string& raw) {
  // ECMAScript has no inline flags: icase for both, and [\s\S] for a dot that
  // also matches line feeds; *? keeps each block as short as it can be.
  static const std::regex block(R"(<think(?:ing)?>[\s\S]*?</think(?:ing)?>)", std::regex::icase);
  static const std::regex tag(R"(</?think(?:ing)?>)", std::regex::icase);
  std::string rest = std::regex_replace(raw, block, "");
  std::size_t after_close = std::string::npos;
  // Keeps the end of the last closing tag, skipping opening ones by their prefix: in
  // "a</think>b</think>c" it ends at 18, which leaves "c".
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), tag); it != std::sregex_iterator(); ++it)
    if (it->str().rfind("</", 0) == 0) after_close = static_cast<std::size_t>(it->position() + it->length());
  if (after_close != std::string::npos) rest = rest.substr(after_close);
  rest = std::regex_replace(rest, tag, "");
  auto trimmed = text::trim(rest);
  // When nothing but reasoning came back, the raw answer is returned, tags included, rather than
  // an empty text.
  if (trimmed.empty()) return std::string(text::trim(raw));
  return std::string(trimmed);
}

// not words: a status code with the phrase HTTP gives it
std::string status_with_reason(long status) {
  // 429 gives "429 Too Many Requests", 418 gives "418 <unknown status code>".
  const char* reason = reason_phrase(status);
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

Result<std::string> polish_chat_completion(const VoicePolishConfig& c, const std::vector<ChatMessage>& messages) {
  // Trailing slashes are dropped so that the path appended below starts with exactly one. The
  // configured address must not contain /v1 itself, as it is added here.
  std::string base = c.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request r;
  r.method = "POST";
  r.url = base + "/v1/chat/completions";
  // Asked before the key is put into a header, so a refused address is never sent it.
  if (auto why = http::refuse_credential_url(r.url)) return AppError::other("请求失败: " + *why);
  r.headers = {{"Authorization", "Bearer " + c.api_key}, {"Content-Type", "application/json"}};
  Json msgs = Json::array();
  for (const auto& m : messages) msgs.push_back({{"role", m.role}, {"content", m.content}});
  // Streaming is off because the reply is parsed below as one JSON document.
  r.body = Json{{"model", c.model}, {"messages", msgs}, {"temperature", 0.3}, {"stream", false}}.dump();
  r.timeout = std::chrono::seconds(30);
  auto sent = http::send(r);
  if (!sent.ok()) return AppError::other("请求失败: " + sent.error().message);
  const auto& resp = sent.value();
  if (resp.status < 200 || resp.status > 299) {
    // The whole body is the detail unless it is JSON with a string at error.message; the parse is
    // told not to throw, since an error page may be plain text or HTML.
    std::string detail = resp.body;
    Json j = Json::parse(resp.body, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_object() &&
        j["error"].contains("message") && j["error"]["message"].is_string())
      detail = j["error"]["message"].get<std::string>();
    return AppError::other("润色失败 [" + status_with_reason(resp.status) + "]: " + detail);
  }
  auto read = parse_json(resp.body);
  if (!read.ok())
    return AppError::other("响应非 JSON: " + read.error().text() + " (raw: " + text::excerpt(resp.body) + ")");
  Json j = std::move(read).value();
  // Points into j, so j must stay alive until the text is copied out. Each level's type is checked
  // before it is indexed, so an unexpected shape, a null content included, ends in the error
  // below.
  const Json* content = nullptr;
  if (j.is_object() && j.contains("choices") && j["choices"].is_array() && !j["choices"].empty()) {
    const auto& first = j["choices"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object() &&
        first["message"].contains("content") && first["message"]["content"].is_string())
      content = &first["message"]["content"];
  }
  if (!content) return AppError::other("响应缺少 content 字段: " + resp.body);
  return strip_reasoning_tags(content->get<std::string>());
}

Result<std::string> voice_polish_text(const db::Database& db, const std::string& text) {
  TRY_ASSIGN(auto c, load_enabled_polish_config(db));
  const VoiceSkill* skill = nullptr;
  for (const auto& s : builtin_voice_skills())
    if (s.id == c.skill_id) {
      skill = &s;
      break;
    }
  // The stored id may match no built-in skill; nothing is sent then.
  if (!skill) return AppError::other("未找到内置技能");
  return polish_chat_completion(
      c, {{"system", voice_polish_system_prompt(skill->system_prompt, c.user_memory)}, {"user", text}});
}

Result<std::string> voice_assistant_run(const db::Database& db, const std::string& instruction,
                                        const std::string& context) {
  TRY_ASSIGN(auto c, load_enabled_polish_config(db));
  auto ctx = text::trim(context);
  // With a blank context the instruction goes out alone and untouched; otherwise both are trimmed
  // and put under their own headings, so the model can tell the order from the material.
  std::string user = ctx.empty() ? instruction
                                 : "【指令】\n" + std::string(text::trim(instruction)) + "\n\n【上下文】\n" +
                                       std::string(ctx);
  return polish_chat_completion(c, {{"system", voice_polish_system_prompt(kAssistantPrompt, c.user_memory)},
                                    {"user", user}});
}

Result<std::string> voice_chat(const db::Database& db, const std::vector<ChatMessage>& messages) {
  // The messages go out exactly as given: neither a system prompt nor the user memory is added
  // here.
  TRY_ASSIGN(auto c, load_enabled_polish_config(db));
  if (messages.empty()) return AppError::invalid_input("messages 不能为空");
  return polish_chat_completion(c, messages);
}

// Does not look at the enabled flag, so a service can be tried before it is switched on. The
// configuration is taken by value because its key is replaced when the form carries the mask.
Status<> voice_test_polish_connection(const db::Database& db, VoicePolishConfig config) {
  TRY_ASSIGN(config.api_key, unmasked_key(db, kPolishApiKey, config.api_key));
  if (text::trim(config.api_key).empty()) return AppError::invalid_input("API Key 不能为空");
  // The reply's text is dropped; a success status with readable content is what passes the test.
  TRY(polish_chat_completion(config, {{"system", "你是一个测试助手。"}, {"user", "ok"}}));
  return ok_unit();
}

}  // namespace brinvel::voice
