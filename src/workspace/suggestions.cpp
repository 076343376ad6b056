/*
 * Asks a chat-completion service for short prompts the user may send next and turns its answer
 * into a list. Generation loads the stored settings, cuts the dialogue to its tail, redacts that,
 * fills the system text, sends one blocking request and parses the reply. The reply is read
 * leniently, first as JSON and then line by line, because a model may wrap or ignore the requested
 * format. The connection test shares the request step but takes its settings from the caller.
 * Nothing is kept in memory between calls.
 */
#include "workspace/suggestions.h"

#include <algorithm>
#include <charconv>

#include "base/excerpt.h"
#include "base/http.h"
#include "base/text.h"
#include "database/settings.h"
#include "workspace/redaction.h"

namespace brinvel::workspace {
namespace {

// The {count} mark is filled in by suggestion_system_text. The JSON string array demanded at the
// end is the form parse_suggestions tries first, so the two must change together.
constexpr const char* kPromptTemplate =
    "你是一个结对编程助手。下面会给你「用户」与「AI 编程助手」的最近对话。\n"
    "请站在用户的角度，推荐 {count} 条「用户下一步最可能想发给 AI 的提示词」。\n"
    "\n"
    "要求：\n"
    "- 每条尽量简短（建议 30 字以内，最长不要超过 50 字），第一人称、命令式、具体、可直接发送\n"
    "- 紧扣当前对话进展：例如刚改完代码→建议跑测试/提交/检查副作用；报错未解决→建议给更多日志/换思路；功能完成→建议补文档/边界用例\n"
    "- 不要重复用户已经问过的内容，不要空泛（如「继续」这种无信息量的不要）\n"
    "- 用户用什么语言对话，建议就用什么语言\n"
    "\n"
    "输出格式（极其重要）：\n"
    "- 只输出一个 JSON 字符串数组，例如：[\"帮我跑一下测试\",\"把这次改动提交了\",\"这个改动有什么副作用？\"]\n"
    "- 不要输出任何解释、前缀、markdown 代码块标记或多余文字";

// Counts code points, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "a你" is four
// bytes but counts as 2.
std::size_t suggestion_char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The last `n` characters of a UTF-8 text.
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t total = suggestion_char_count(s);
  if (total <= n) return s;
  std::size_t skip = total - n, i = 0;
  // Steps over one whole character per turn, so the cut never falls inside a valid UTF-8 sequence.
  // For "a你b" and n = 2, total is 3 and skip is 1, leaving "你b". The result is a view into the
  // input, which must outlive it.
  while (skip > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return s.substr(i);
}

// Applied both when saving and when generating, so a count of 0 acts as 1 and 9 as 6.
unsigned clamp_count(unsigned n) { return std::clamp(n, 1u, 6u); }

// Anything but an array gives an empty list, which parse_suggestions takes as a sign to try its
// next reading. Elements that are not strings are dropped without failing the rest.
std::vector<std::string> strings_of(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_string()) continue;
    std::string s(text::trim(e.get<std::string>()));
    std::size_t n = suggestion_char_count(s);
    // The bound is looser than the 50 characters the prompt asks for, so a slightly long
    // suggestion is still kept.
    if (n >= 2 && n <= 100) out.push_back(std::move(s));
  }
  return out;
}

// Reports bad JSON as nullopt instead of throwing, for places where a parse failure is expected
// and has a fallback.
std::optional<Json> parse_json(std::string_view s) {
  Json v = Json::parse(s, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

const char* reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted status gives an empty text, never null, since the caller dereferences the result
    // to decide whether to append it.
    default: return "";
  }
}

}  // namespace

Json to_json(const SuggestionConfig& c) {
  return Json{{"enabled", c.enabled}, {"baseUrl", c.baseUrl}, {"apiKey", c.apiKey},
              {"model", c.model},     {"count", c.count},     {"extraInstructions", c.extraInstructions}};
}

Result<SuggestionConfig> load_suggestion_config(const db::Database& db) {
  SuggestionConfig c;
  TRY_ASSIGN(c.enabled, db::read_setting(db.conn, kSuggestionEnabled));
  TRY_ASSIGN(auto base, db::read_setting(db.conn, kSuggestionBaseUrl));
  // An empty stored address or model leaves the default from SuggestionConfig in place, so
  // clearing the field in a form restores the default.
  if (base && !base->empty()) c.baseUrl = *base;
  TRY_ASSIGN(auto key, db::read_setting(db.conn, kSuggestionApiKey));
  if (key) c.apiKey = *key;
  TRY_ASSIGN(auto model, db::read_setting(db.conn, kSuggestionModel));
  if (model && !model->empty()) c.model = *model;
  TRY_ASSIGN(auto count, db::read_setting(db.conn, kSuggestionCount));
  if (count) c.count = static_cast<std::uint8_t>(*count);  // within the declared range
  TRY_ASSIGN(auto extra, db::read_setting(db.conn, kSuggestionExtraInstructions));
  if (extra) c.extraInstructions = *extra;
  return c;
}

Status<> save_suggestion_config(const db::Database& db, const SuggestionConfig& c) {
  // The key first: the one field its declaration may refuse (a value
  // holding the mask; the count is clamped), so a refused form stores
  // nothing of itself.
  TRY(db::write_setting(db, kSuggestionApiKey, c.apiKey));
  TRY(db::write_setting(db, kSuggestionEnabled, c.enabled));
  TRY(db::write_setting(db, kSuggestionBaseUrl, c.baseUrl));
  TRY(db::write_setting(db, kSuggestionModel, c.model));
  TRY(db::write_setting(db, kSuggestionCount, std::int64_t{clamp_count(c.count)}));
  TRY(db::write_setting(db, kSuggestionExtraInstructions, c.extraInstructions));
  return ok_unit();
}

Result<std::string> request_suggestion_completion(const SuggestionConfig& c, const std::string& system,
                                                  const std::string& user) {
  // Trailing slashes go so that the joined path has no double slash. The path appended below
  // already holds /v1, so the base address must stop before it.
  std::string base = c.baseUrl;
  while (base.ends_with('/')) base.pop_back();
  http::Request req;
  req.method = "POST";
  req.url = base + "/v1/chat/completions";
  req.timeout = std::chrono::seconds(30);
  req.headers = {{"Authorization", "Bearer " + c.apiKey}, {"Content-Type", "application/json"}};
  // With the replace handler, invalid UTF-8 in the dialogue becomes U+FFFD; the default handler
  // would make dump throw.
  req.body = Json{{"model", c.model},
                  {"messages", Json::array({Json{{"role", "system"}, {"content", system}},
                                            Json{{"role", "user"}, {"content", user}}})},
                  {"temperature", 0.7},
                  {"stream", false}}
                 .dump(-1, ' ', false, Json::error_handler_t::replace);
  auto r = http::send(req);
  if (!r.ok()) return AppError::other("请求失败: " + r.error().message);
  const std::string& body = r->body;
  if (r->status < 200 || r->status > 299) {
    std::string status = std::to_string(r->status);
    if (const char* phrase = reason_phrase(r->status); *phrase) status += std::string(" ") + phrase;
    // The raw body stands as the detail unless it is JSON with a string at error.message, so a
    // plain-text or HTML error page is still reported.
    std::string detail = body;
    if (auto j = parse_json(body); j && j->is_object() && j->contains("error") && (*j)["error"].is_object() &&
                                   (*j)["error"].contains("message") && (*j)["error"]["message"].is_string())
      detail = (*j)["error"]["message"].get<std::string>();
    return AppError::other("生成建议失败 [" + status + "]: " + detail);
  }
  // Qualified because the local parse_json hides this one, whose result carries the error text
  // used in the message.
  auto read = brinvel::parse_json(body);
  if (!read.ok())
    return AppError::other("响应非 JSON: " + read.error().text() + " (raw: " + text::excerpt(body) + ")");
  Json j = std::move(read).value();
  // Points into j, so j must stay alive and unchanged until the text is copied out in the return.
  const Json* content = nullptr;
  if (j.is_object() && j.contains("choices") && j["choices"].is_array() && !j["choices"].empty()) {
    const Json& first = j["choices"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object() &&
        first["message"].contains("content") && first["message"]["content"].is_string())
      content = &first["message"]["content"];
  }
  if (!content) return AppError::other("响应缺少 content 字段: " + body);
  return std::string(text::trim(content->get<std::string>()));
}

// Cleans one line of a plain-text list. For 1. "Run tests", the marker loop removes the number,
// dot and space, then the quote loops remove the opening quote, the comma and the closing quote,
// leaving Run tests.
std::optional<std::string> clean_suggestion_line(std::string_view line) {
  std::string_view s = text::trim(line);
  auto is_marker = [](std::string_view v) {
    // The bullet and the curly quotes below take three bytes each in UTF-8, so they are removed
    // whole; the other markers are single bytes.
    if (v.starts_with("\u2022")) return std::size_t{3};
    if (!v.empty() && std::string_view("0123456789.)-* ").find(v.front()) != std::string_view::npos)
      return std::size_t{1};
    return std::size_t{0};
  };
  while (std::size_t n = is_marker(s)) s.remove_prefix(n);
  auto quote_prefix = [](std::string_view v) -> std::size_t {
    if (v.starts_with("\u201C") || v.starts_with("\u201D")) return 3;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'' || v.front() == ',')) return 1;
    return 0;
  };
  auto quote_suffix = [](std::string_view v) -> std::size_t {
    if (v.ends_with("\u201C") || v.ends_with("\u201D")) return 3;
    if (!v.empty() && (v.back() == '"' || v.back() == '\'' || v.back() == ',')) return 1;
    return 0;
  };
  while (std::size_t n = quote_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = quote_suffix(s)) s.remove_suffix(n);
  s = text::trim(s);
  std::size_t n = suggestion_char_count(s);
  if (n < 2 || n > 100) return std::nullopt;
  return std::string(s);
}

std::vector<std::string> parse_suggestions(std::string_view answer) {
  std::string cleaned(text::trim(answer));
  if (cleaned.starts_with("```")) {
    // The search starts after the opening fence and drops the rest of that line, such as a "json"
    // tag. A fence with no line break after it leaves nothing to parse.
    auto nl = cleaned.find('\n', 3);
    cleaned = nl == std::string::npos ? std::string() : cleaned.substr(nl + 1);
    while (cleaned.ends_with("```")) cleaned.resize(cleaned.size() - 3);
    cleaned = std::string(text::trim(cleaned));
  }
  if (auto v = parse_json(cleaned)) {
    auto list = strings_of(*v);
    if (!list.empty()) return list;
  }
  // Finds an array surrounded by prose: from Sure: ["ab","cd"] done, only the part from the first
  // "[" to the last "]" is parsed.
  auto open = cleaned.find('['), close = cleaned.rfind(']');
  if (open != std::string::npos && close != std::string::npos && close > open)
    if (auto v = parse_json(std::string_view(cleaned).substr(open, close - open + 1))) {
      auto list = strings_of(*v);
      if (!list.empty()) return list;
    }
  std::vector<std::string> out;
  for (auto line : text::split(cleaned, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto s = clean_suggestion_line(line)) out.push_back(std::move(*s));
  }
  return out;
}

std::string suggestion_system_text(unsigned n, std::string_view extra_instructions) {
  std::string system = kPromptTemplate;
  // 7 is the length of "{count}". The loop ends because the digits put in never form the mark
  // again. The user's text is appended afterwards, so a "{count}" inside it stays as typed.
  for (std::size_t at; (at = system.find("{count}")) != std::string::npos;) system.replace(at, 7, std::to_string(n));
  std::string_view extra = text::trim(extra_instructions);
  if (!extra.empty()) system += "\n\n用户额外偏好（请遵守）：\n" + std::string(extra);
  return system;
}

Result<std::vector<std::string>> generate_suggestions(const db::Database& db, std::string_view context) {
  TRY_ASSIGN(auto c, load_suggestion_config(db));
  if (!c.enabled) return AppError::invalid_input("下一步建议未启用");
  if (text::trim(c.apiKey).empty()) return AppError::invalid_input("下一步建议 API Key 未配置");
  std::string_view kept = last_chars(context, kSuggestionContextChars);
  // A blank context is not an error: it returns an empty list and no request is made.
  if (text::trim(kept).empty()) return std::vector<std::string>{};
  // Only the redacted text goes into the request; the original context must not be passed on below
  // this point.
  const std::string redacted = redact_personal_data(redact_secrets(kept));
  const unsigned n = clamp_count(c.count);
  TRY_ASSIGN(auto answer, request_suggestion_completion(c, suggestion_system_text(n, c.extraInstructions), redacted));
  auto list = parse_suggestions(answer);
  // The model may answer with more than it was asked for. Fewer are returned as they are, without
  // padding.
  if (list.size() > n) list.resize(n);
  return list;
}

// Ignores the enabled flag, so settings can be tried before the feature is switched on or saved.
// The answer's wording does not matter, only that a content string came back.
Status<> test_suggestion_connection(const SuggestionConfig& c) {
  if (text::trim(c.apiKey).empty()) return AppError::invalid_input("API Key 不能为空");
  TRY(request_suggestion_completion(c, "你是一个测试助手。", "ok"));
  return ok_unit();
}

}  // namespace brinvel::workspace
