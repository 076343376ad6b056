/*
 * Tries a provider's key with one small request, and reads the model lists that providers offer.
 * run_api_test picks the request from tool and provider, and send_probe turns either a transport
 * failure or an HTTP status into a TestResult, so a refusal is still a successful Result. Model
 * lists pass through fetch_model_ids_at and get_json_array to read_model_list_answer, whose
 * ModelListError carries the status that fetch_provider_models uses to choose its next attempt. No
 * state is kept between calls. The timeout bounds a single request, so a list that falls back
 * twice can take three times as long.
 */
#include "api_profiles/tester.h"

#include "agents/agent.h"
#include "base/casefold.h"
#include "base/http.h"
#include "base/text.h"

namespace brinvel::api_profiles {
namespace {

// The providers' public API bases (scheme and host) used when a profile names none.
constexpr const char* kAnthropicBase = "https://api.anthropic.com";
constexpr const char* kOpenAiBase = "https://api.openai.com";
constexpr const char* kGeminiBase = "https://generativelanguage.googleapis.com";
constexpr const char* kZaiHost = "api.z.ai";
// Stands in when the profile's model is absent or blank, since the messages request names a model
// in its body.
constexpr const char* kDefaultModel = "claude-sonnet-4-5-20250929";

std::string normalize_base(const std::string& url) {
  std::string s(text::trim(url));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string models_url(const std::string& base) { return base + (ends_with(base, "/v1") ? "/models" : "/v1/models"); }

// Characters, not bytes, so a cut never splits a multi-byte character.
std::string first_chars(const std::string& s, size_t n, bool& cut) {
  const std::string_view head = text::head_chars(s, n);
  cut = head.size() < s.size();
  return std::string(head);
}

// For input that cannot be tried: ok stays false, and the missing status_code and empty probed_url
// show that nothing was sent.
TestResult no_request(const std::string& code, FailureText message) {
  TestResult r;
  r.message_code = code;
  r.message = std::move(message);
  return r;
}

// Sets ok together with the name through the comma operator. 400 and 422 count as ok because they
// are taken to mean the key was accepted and just the probe's content was refused. Statuses
// outside the listed ones, such as 302, become "unexpected_status".
std::string status_code_name(long status, bool& ok) {
  ok = false;
  if (status >= 200 && status < 300) return ok = true, "success";
  if (status == 400 || status == 422) return ok = true, "bad_request_auth_ok";
  if (status == 401 || status == 403) return "auth_failed";
  if (status == 404) return "not_found";
  if (status == 429) return "rate_limited";
  if (status >= 500 && status < 600) return "server_error";
  return "unexpected_status";
}

TestResult send_probe(http::Request req, std::chrono::milliseconds timeout) {
  req.timeout = timeout;
  TestResult r;
  // The Gemini probe carries the key in its query, and probed_url is shown by the interface, so
  // the query must go before the address is stored.
  r.probed_url = http::strip_query(req.url);
  auto res = http::send(req);
  if (!res.ok()) {
    const auto& f = res.error();
    r.latency_ms = static_cast<std::uint64_t>(f.latency.count());
    switch (f.kind) {
      case http::FailureKind::TimedOut:
        r.message_code = "timeout";
        // duration_cast drops the fraction: 15000 ms reads "15s" and 1500 ms reads "1s".
        r.message = "request timeout after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s";
        break;
      // The code says what kind of failure it was; the message is the
      // transfer's own sentence (base/http words curl's codes).
      case http::FailureKind::Connect:
        r.message_code = "network_error";
        r.message = f.message;
        break;
      case http::FailureKind::Send:
        r.message_code = "invalid_url";
        r.message = f.message;
        break;
      default:
        r.message_code = "network_error";
        r.message = f.message;
    }
    return r;
  }
  r.latency_ms = static_cast<std::uint64_t>(res->latency.count());
  r.status_code = static_cast<std::uint16_t>(res->status);
  r.message_code = status_code_name(res->status, r.ok);
  // A web page or a proxy's own page answers 200 too: a model API answers
  // these probes with a JSON document, so anything else is the wrong address,
  // not a working one (and its body is no sentence to show).
  if (r.message_code == "success" && !Json::parse(res->body, nullptr, false).is_object()) {
    // status_code_name has already set ok for the 2xx status, so it is taken back here;
    // status_code keeps the real number.
    r.ok = false;
    r.message_code = "not_an_api";
    r.message = "";
    return r;
  }
  // A 400 or 422 keeps ok true yet still shows the provider's own sentence, so ok and message can
  // differ in tone.
  r.message = r.message_code == "success" ? std::string("ok") : provider_words(res->body);
  return r;
}

}  // namespace

std::string provider_words(const std::string& body) {
  // The providers answer a refusal as {"error":{"message":…}}, {"error":"…"},
  // {"message":…} or {"detail":…}: their sentence, not the whole document.
  const auto doc = Json::parse(body, nullptr, false);
  // The parse does not throw: broken JSON gives a discarded value, which is no object and falls
  // through to the plain summary.
  if (doc.is_object()) {
    // doc is const, and operator[] on a const object must not be used with a missing key, hence
    // the contains test before each access.
    const Json* error = doc.contains("error") ? &doc["error"] : nullptr;
    if (error && error->is_object() && error->contains("message") && (*error)["message"].is_string())
      return summarize_body((*error)["message"].get<std::string>());
    if (error && error->is_string()) return summarize_body(error->get<std::string>());
    // Also reached when "error" holds no usable text: {"error":{"code":1},"detail":"no"} yields
    // "no".
    for (const char* key : {"message", "detail"})
      if (doc.contains(key) && doc[key].is_string()) return summarize_body(doc[key].get<std::string>());
  }
  return summarize_body(body);
}

std::string summarize_body(const std::string& body) {
  std::string trimmed(text::trim(body));
  bool cut = false;
  std::string head = first_chars(trimmed, 240, cut);
  return cut ? head + "…" : head;
}

Result<TestResult> run_api_test(const TestInput& in, std::chrono::milliseconds timeout) {
  if (text::trim(in.api_key).empty()) return no_request("missing_key", "api_key is empty");
  std::string base = normalize_base(in.base_url);
  http::Request req;
  // A Claude profile whose provider is "openai_compat", in whatever ASCII case, is tested through
  // the model list in the last branch, and there it needs a base URL.
  bool anthropic = in.tool_id == agents::kClaude.id && text::fold_ascii(in.provider) != "openai_compat";
  bool gemini = in.tool_id == agents::kGemini.id && (in.provider == "google" || in.provider == agents::kGemini.id || in.provider.empty());
  if (anthropic) {
    std::string root = base.empty() ? kAnthropicBase : base;
    req.method = "POST";
    req.url = root + "/v1/messages";
    // An explicit "auth_token" wins; "auto" chooses Bearer just for bases naming these hosts. An
    // empty base matches neither, so the default Anthropic address gets x-api-key.
    bool bearer = in.key_auth_type == "auth_token" ||
                  (in.key_auth_type == "auto" &&
                   (base.find(kZaiHost) != std::string::npos || base.find("deepseek") != std::string::npos));
    req.headers = {{"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    if (bearer) req.headers.push_back({"Authorization", "Bearer " + in.api_key});
    else req.headers.push_back({"x-api-key", in.api_key});
    std::string model(text::trim(in.model.value_or("")));
    // A completion limited to one token exercises the key and the model together at little cost.
    Json body = {{"model", model.empty() ? kDefaultModel : model},
                 {"max_tokens", 1},
                 {"messages", Json::array({Json{{"role", "user"}, {"content", "ping"}}})}};
    req.body = body.dump();
  } else if (gemini) {
    std::string root = base.empty() ? kGeminiBase : base;
    req.url = root + (root.find("v1beta") != std::string::npos ? "/models" : "/v1beta/models") +
              "?key=" + http::percent_encode(in.api_key);
  } else {
    // Codex alone has a default address in this branch; for other tools a guess would send their
    // key to the wrong provider.
    if (base.empty() && in.tool_id != agents::kCodex.id) {
      return no_request("missing_base_url", "base_url is required for tool '" + in.tool_id + "'");
    }
    std::string root = base.empty() ? kOpenAiBase : base;
    req.url = models_url(root);
    req.headers = {{"Authorization", "Bearer " + in.api_key}};
  }
  return send_probe(std::move(req), timeout);
}

// Keeps the provider's order and duplicates; entries without a string id are skipped rather than
// failing the list.
std::vector<std::string> collect_model_ids(const Json& data) {
  std::vector<std::string> out;
  for (const auto& e : data)
    if (e.is_object() && e.contains("id") && e["id"].is_string()) out.push_back(e["id"].get<std::string>());
  return out;
}

std::vector<std::string> collect_model_names(const Json& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
    std::string name = m["name"].get<std::string>();
    // rfind with position 0 is a prefix test, and 7 is the length of "models/": "models/abc"
    // becomes "abc", while "abc" stays.
    if (name.rfind("models/", 0) == 0) name = name.substr(7);
    out.push_back(name);
  }
  return out;
}

// The status is set just for an answer outside 2xx. Bad JSON or a missing array leaves it empty,
// so such failures never look like a refused key to fetch_provider_models.
Result<Json, ModelListError> read_model_list_answer(const std::string& url, long status, const std::string& body,
                                                    const char* member) {
  if (status < 200 || status >= 300)
    return ModelListError{url + " 返回 HTTP " + std::to_string(status) + ": " + summarize_body(body), status};
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return ModelListError{"解析 " + url + " JSON 失败: 不是合法的 JSON", std::nullopt};
  if (!parsed.is_object() || !parsed.contains(member) || !parsed[member].is_array())
    return ModelListError{url + " 响应缺少 " + member + " 数组", std::nullopt};
  return parsed[member];
}

namespace {

// GET and read; the array under `member` is handed back.
Result<Json, ModelListError> get_json_array(const http::Request& req, const char* member) {
  auto res = http::send(req);
  // The text quotes the address; the list requests send their key in a header, so it does not
  // appear here.
  if (!res.ok()) return ModelListError{"请求 " + req.url + " 失败: " + res.error().message, std::nullopt};
  return read_model_list_answer(req.url, res->status, res->body, member);
}

}  // namespace

Result<std::vector<std::string>, ModelListError> fetch_model_ids_at(const std::string& url, const std::string& key,
                                                                    KeyStyle style, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  if (style == KeyStyle::Bearer) req.headers = {{"Authorization", "Bearer " + key}};
  else req.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  auto data = get_json_array(req, "data");
  if (!data.ok()) return data.error();
  return collect_model_ids(*data);
}

Result<std::vector<std::string>> fetch_models_list(const std::string& base_url, const std::string& key,
                                                   std::chrono::milliseconds timeout) {
  std::string base = normalize_base(base_url);
  if (base.empty()) return err(std::string("base_url is required"));
  auto ids = fetch_model_ids_at(models_url(base), key, KeyStyle::Bearer, timeout);
  // The status is dropped here, so callers of this function get the text and cannot retry by
  // status.
  if (!ids.ok()) return err(ids.error().text);
  return std::move(*ids);
}

Result<std::vector<std::string>> fetch_provider_models(const std::string& tool_id, const std::string& base_url,
                                                       const std::string& key, std::chrono::milliseconds timeout) {
  std::string base = normalize_base(base_url);
  if (tool_id == agents::kGemini.id || tool_id == agents::kAntigravity.id) {
    if (base.empty()) return err(std::string("base_url is required"));
    bool versioned =
        base.find("/v1beta") != std::string::npos || base.find("/v1/") != std::string::npos || ends_with(base, "/v1");
    http::Request req;
    req.url = base + (versioned ? "/models?pageSize=1000" : "/v1beta/models?pageSize=1000");
    req.timeout = timeout;
    req.headers = {{"x-goog-api-key", key}};
    auto models = get_json_array(req, "models");
    if (!models.ok()) return err(models.error().text);
    return collect_model_names(*models);
  }
  if (tool_id != agents::kClaude.id) return fetch_models_list(base_url, key, timeout);

  if (base.empty()) return err(std::string("base_url is required"));
  // Providers that serve an Anthropic endpoint often serve an OpenAI-compatible one beside it.
  std::optional<std::string> counterpart;
  if (ends_with(base, "/apps/anthropic"))
    counterpart = base.substr(0, base.size() - std::string_view("/apps/anthropic").size()) + "/compatible-mode/v1";
  else if (ends_with(base, "/anthropic"))
    counterpart = base.substr(0, base.size() - std::string_view("/anthropic").size()) + "/v1";
  else if (ends_with(base, "/coding"))
    counterpart = base + "/v1";
  // With no sign of an Anthropic endpoint in the address, the Bearer list is the sole attempt.
  if (base.find("anthropic") == std::string::npos && !counterpart) return fetch_models_list(base, key, timeout);

  std::string url = models_url(base);
  auto first = fetch_model_ids_at(url, key, KeyStyle::Anthropic, timeout);
  if (first.ok()) return std::move(*first);
  ModelListError last = first.error();
  // Another header can help only where the key was refused; a timeout or a 404 skips this retry.
  // last then holds the newer failure.
  if (last.status == 401 || last.status == 403) {
    auto second = fetch_model_ids_at(url, key, KeyStyle::Bearer, timeout);
    if (second.ok()) return std::move(*second);
    last = second.error();
  }
  if (!counterpart) return err(last.text);
  // Reached after whatever failure came first, not just a refused key. The counterpart ends in
  // "/v1", so models_url adds "/models" alone.
  auto fallback = fetch_model_ids_at(models_url(*counterpart), key, KeyStyle::Bearer, timeout);
  if (fallback.ok()) return std::move(*fallback);
  // Matching 401 or 403 also establishes that status is set before it is dereferenced below.
  if (fallback.error().status == 401 || fallback.error().status == 403)
    return err(*counterpart + " 拒绝了当前 API Key（HTTP " + std::to_string(*fallback.error().status) +
               "），请核对 Base URL 与 API Key 是否配套—— 同一厂商的不同计费端点常各绑一把 Key（…例如按量计费与包月套餐的 Key 前缀不同）");
  // Other failures name both addresses instead of the last error's text, since neither one gave a
  // list.
  return err("该端点未提供模型清单接口（" + base + " 与 " + *counterpart + " 均失败）");
}

}  // namespace brinvel::api_profiles
