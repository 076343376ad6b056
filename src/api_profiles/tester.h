#pragma once
// The connection tester and the model lists: one small real request to a
// provider with the values the interface passes, reported as a result the
// interface can show (never a failure for the provider's own answers).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::api_profiles {

struct TestResult {
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint16_t> status_code;
  // What a person reads of the verdict: "ok", the provider's sentence or why
  // the request failed; message_code is what the interface tells apart.
  FailureText message = "";
  std::string message_code;
  std::string probed_url;
  static constexpr auto fields = std::make_tuple(
      field("ok", &TestResult::ok), field("latency_ms", &TestResult::latency_ms),
      field("status_code", &TestResult::status_code), field("message", &TestResult::message),
      field("message_code", &TestResult::message_code), field("probed_url", &TestResult::probed_url));
};

struct TestInput {
  std::string tool_id, provider, api_key, base_url;
  std::optional<std::string> model;
  std::string key_auth_type = "auto";  // already normalised
};

// Every request of a test or a list is bounded by this; tests shorten it.
inline constexpr std::chrono::seconds kTesterTimeout{15};

Result<TestResult> run_api_test(const TestInput& in, std::chrono::milliseconds timeout = kTesterTimeout);

// Trimmed body; over 240 characters: the first 240 followed by "…".
std::string summarize_body(const std::string& body);
// A provider's answer to a refused request: its own sentence where the body
// is one of the usual error documents, else the body summarized.
std::string provider_words(const std::string& body);

// A failed model list: its text and, for an unsuccessful HTTP answer, the status.
struct ModelListError {
  FailureText text = "";
  std::optional<long> status;
};
enum class KeyStyle { Bearer, Anthropic };

std::vector<std::string> collect_model_ids(const Json& data);
// Gemini's list: each model's name without its "models/" prefix.
std::vector<std::string> collect_model_names(const Json& models);
// A model list's HTTP answer from `url`: the array under `member`, or the
// failure (a refusing status with its summary, a body that is not JSON, no
// such array).
Result<Json, ModelListError> read_model_list_answer(const std::string& url, long status, const std::string& body,
                                                    const char* member);
Result<std::vector<std::string>, ModelListError> fetch_model_ids_at(const std::string& url, const std::string& key,
                                                                    KeyStyle style,
                                                                    std::chrono::milliseconds timeout = kTesterTimeout);
Result<std::vector<std::string>> fetch_models_list(const std::string& base_url, const std::string& key,
                                                   std::chrono::milliseconds timeout = kTesterTimeout);
Result<std::vector<std::string>> fetch_provider_models(const std::string& tool_id, const std::string& base_url,
                                                       const std::string& key,
                                                       std::chrono::milliseconds timeout = kTesterTimeout);

}  // namespace brinvel::api_profiles
