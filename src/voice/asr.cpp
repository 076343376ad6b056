/*
 * Turns recorded audio into text through DashScope's HTTP API and keeps the settings this needs in
 * the database. A transcription loads the config, stops early when speech recognition is off or
 * has no key, builds a provider for the config's region and sends one request, whose answer
 * `read_asr_answer` unpacks. The connection test takes the same path with a config handed in by
 * the caller. Failures come back as `AppError` values, HTTP statuses being turned into messages in
 * one place, `map_asr_http_error`.
 */
#include "voice/asr.h"

#include <chrono>

#include "base/http.h"
#include "base/text.h"
#include "voice/settings.h"

namespace brinvel::voice {
namespace {

constexpr const char* kMainland = "https://dashscope.aliyuncs.com";
constexpr const char* kInternational = "https://dashscope-intl.aliyuncs.com";

// A failed read and an unset value both give the empty string, which `create_asr_provider` takes
// as "use the region's host".
std::string base_override(const db::Database& db) {
  auto v = read_setting(db, kAsrBaseUrl);
  return v.ok() && v.value() ? **v : std::string();
}

// The service's error message when the body is its error record.
std::optional<std::string> error_message(const std::string& body) {
  // With exceptions switched off, a body that is not JSON (a proxy's HTML page, say) comes back as
  // discarded; callers then fall back to the raw body.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto e = j.find("error");
  if (e == j.end() || !e->is_object()) return std::nullopt;
  auto m = e->find("message");
  if (m == e->end() || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Holds its own copies of key, model and base. The base must come without a trailing slash, since
// each path appended to it starts with one.
class DashScopeAsrProvider : public AsrProvider {
 public:
  DashScopeAsrProvider(std::string key, std::string model, std::string base)
      : key_(std::move(key)), model_(std::move(model)), base_(std::move(base)) {}

  Result<std::string> transcribe(const std::string& audio_base64, const std::string& mime,
                                 const std::optional<std::string>& language) override {
    http::Request r;
    r.method = "POST";
    r.url = base_ + "/compatible-mode/v1/chat/completions";
    // Checked before the key is put into a header: a refused URL ends the call with nothing sent.
    TRY(check_key_url(r.url));
    r.headers = {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}};
    r.body = asr_request_body(model_, audio_base64, mime, language).dump();
    r.timeout = std::chrono::seconds(60);
    auto sent = http::send(r);
    // Only a request that got no answer is a network error; an HTTP error status goes on to
    // `read_asr_answer`.
    if (!sent.ok()) return AppError::network(sent.error().message);
    const auto& resp = sent.value();
    return read_asr_answer(resp.status, resp.body);
  }

  // Asks for the model list, so no audio is needed. Any 2xx passes with its body unread: the test
  // does not tell whether the configured model exists.
  Status<> test_connection() override {
    http::Request r;
    r.url = base_ + "/compatible-mode/v1/models";
    TRY(check_key_url(r.url));
    r.headers = {{"Authorization", "Bearer " + key_}};
    r.timeout = std::chrono::seconds(15);
    auto sent = http::send(r);
    if (!sent.ok()) return AppError::network(sent.error().message);
    const auto& resp = sent.value();
    if (resp.status >= 200 && resp.status <= 299) return ok_unit();
    // The detail is the service's own message, else the raw body, else the bare status: an empty
    // 503 answer gives "HTTP 503".
    std::string detail = error_message(resp.body).value_or(resp.body);
    if (detail.empty()) detail = "HTTP " + std::to_string(resp.status);
    return map_asr_http_error(resp.status, detail);
  }

 private:
  std::string key_, model_, base_;
};

}  // namespace

Result<std::string> read_asr_answer(long status, const std::string& body) {
  if (status < 200 || status > 299)
    return map_asr_http_error(status, error_message(body).value_or(body));
  Json j = Json::parse(body, nullptr, false);
  auto parse_failure = [&](const std::string& why) {
    return AppError::other("解析 DashScope 响应失败: " + why + " | 原始: " + body);
  };
  if (j.is_discarded()) return parse_failure("不是 JSON");
  if (!j.is_object() || !j.contains("choices") || !j["choices"].is_array())
    return parse_failure("missing field `choices`");
  const auto& choices = j["choices"];
  // Every choice is checked although only the first is returned: a good first choice followed by
  // `{}` still fails with "missing field `message`". Each `contains` must precede its `[]`, as
  // reading a missing key of a const object is undefined.
  for (const auto& c : choices) {
    if (!c.is_object() || !c.contains("message") || !c["message"].is_object())
      return parse_failure("missing field `message`");
    if (!c["message"].contains("content") || !c["message"]["content"].is_string())
      return parse_failure("invalid type: content is not a string");
  }
  // An empty array passes the loop above, so it has to be caught before `choices[0]`.
  if (choices.empty()) return AppError::other("DashScope 未返回任何 choice");
  return choices[0]["message"]["content"].get<std::string>();
}

// The names written here are the ones `decode_asr_config` reads; change both together.
Json to_json(const AsrConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.enabled;
  j["provider"] = c.provider;
  j["apiKey"] = c.api_key;
  j["model"] = c.model;
  j["region"] = c.region;
  j["micDeviceId"] = c.mic_device_id;
  return j;
}

// The braces fill the fields by position, and most are strings: reordering the struct's members
// would swap values without a compile error. The reader's failure is looked at once, after all
// fields are read.
Result<AsrConfig> decode_asr_config(const Json& j) {
  RecordReader r(j);
  AsrConfig c{r.flag("enabled"), r.text("provider"), r.text("apiKey"), r.text("model"), r.text("region"),
              r.text("micDeviceId", false)};
  if (r.failure()) return err(*r.failure());
  return c;
}

// Provider, model and region keep the struct's defaults when the stored value is missing or empty;
// key and microphone take an empty value as it is. The first failed read ends the load.
Result<AsrConfig> load_asr_config(const db::Database& db) {
  AsrConfig c;
  TRY_ASSIGN(c.enabled, read_setting(db, kAsrEnabled));
  TRY_ASSIGN(auto provider, read_setting(db, kAsrProvider));
  if (provider && !provider->empty()) c.provider = *provider;
  TRY_ASSIGN(auto key, read_setting(db, kAsrApiKey));
  if (key) c.api_key = *key;
  TRY_ASSIGN(auto model, read_setting(db, kAsrModel));
  if (model && !model->empty()) c.model = *model;
  TRY_ASSIGN(auto region, read_setting(db, kAsrRegion));
  if (region && !region->empty()) c.region = *region;
  TRY_ASSIGN(auto mic, read_setting(db, kAsrMicDeviceId));
  if (mic) c.mic_device_id = *mic;
  return c;
}

Status<> save_asr_config(const db::Database& db, const AsrConfig& c) {
  TRY_ASSIGN(auto key, unmasked_key(db, kAsrApiKey, c.api_key));
  // The key first: the one field its declaration may refuse (a value
  // holding the mask), so a refused form stores nothing of itself.
  TRY(write_setting(db, kAsrApiKey, key));
  TRY(write_setting(db, kAsrEnabled, c.enabled));
  TRY(write_setting(db, kAsrProvider, c.provider));
  TRY(write_setting(db, kAsrModel, c.model));
  TRY(write_setting(db, kAsrRegion, c.region));
  TRY(write_setting(db, kAsrMicDeviceId, c.mic_device_id));
  return ok_unit();
}

// Only the exact text "singapore" selects the international host; anything else, an empty region
// included, gets the mainland one.
std::string asr_region_base_url(const std::string& region) {
  return region == "singapore" ? kInternational : kMainland;
}

// 400, 401 and 403 count as invalid input, something the user can correct; 429 and the rest, such
// as 500, are reported as other errors.
AppError map_asr_http_error(long status, const std::string& detail) {
  const std::string s = std::to_string(status);
  if (status == 400) return AppError::invalid_input("请求参数错误（HTTP 400）: " + detail);
  if (status == 401 || status == 403) return AppError::invalid_input("API Key 无效或权限不足（HTTP " + s + "）: " + detail);
  if (status == 429) return AppError::other("请求过于频繁（HTTP 429）: " + detail);
  return AppError::other("DashScope 错误（HTTP " + s + "）: " + detail);
}

Result<std::unique_ptr<AsrProvider>> create_asr_provider(const AsrConfig& config, const std::string& base_override) {
  if (config.provider != "dashscope") return AppError::invalid_input("不支持的 ASR 服务商: " + config.provider);
  // A non-empty override wins over the region. Trailing slashes are then dropped, so a base ending
  // in "//" does not double the slash before "/compatible-mode".
  std::string base = base_override.empty() ? asr_region_base_url(config.region) : base_override;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::unique_ptr<AsrProvider>(std::make_unique<DashScopeAsrProvider>(config.api_key, config.model, base));
}

Json asr_request_body(const std::string& model, const std::string& audio_base64, const std::string& mime,
                      const std::optional<std::string>& language) {
  Json options = {{"enable_itn", false}};
  // No language, an empty one and "auto" all leave the field out of the request.
  if (language && !language->empty() && *language != "auto") options["language"] = *language;
  // The audio travels inside the JSON as a data URI: mime "audio/wav" and base64 "AAAA" give
  // "data:audio/wav;base64,AAAA".
  Json part = {{"type", "input_audio"}, {"input_audio", {{"data", "data:" + mime + ";base64," + audio_base64}}}};
  // Streaming stays off because `read_asr_answer` parses the body as one JSON document.
  return Json{{"model", model},
              {"messages", Json::array({Json{{"role", "user"}, {"content", Json::array({part})}}})},
              {"stream", false},
              {"extra_body", {{"asr_options", options}}}};
}

Result<std::string> asr_transcribe(const db::Database& db, const std::string& audio_base64, const std::string& mime,
                                   const std::optional<std::string>& language) {
  TRY_ASSIGN(auto config, load_asr_config(db));
  if (!config.enabled) return AppError::invalid_input("ASR 未启用");
  if (text::trim(config.api_key).empty()) return AppError::invalid_input("ASR API Key 未配置");
  TRY_ASSIGN(auto provider, create_asr_provider(config, base_override(db)));
  return provider->transcribe(audio_base64, mime, language);
}

// Tests the config passed in, not the saved one, and ignores `enabled`, so settings can be tried
// before they are stored or switched on. The key first goes through `unmasked_key`, as in
// `save_asr_config`; the base override still comes from the database.
Status<> asr_test_connection(const db::Database& db, AsrConfig config) {
  TRY_ASSIGN(config.api_key, unmasked_key(db, kAsrApiKey, config.api_key));
  if (text::trim(config.api_key).empty()) return AppError::invalid_input("API Key 不能为空");
  TRY_ASSIGN(auto provider, create_asr_provider(config, base_override(db)));
  return provider->test_connection();
}

}  // namespace brinvel::voice
