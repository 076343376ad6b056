#pragma once
// Speech recognition: one recorded clip to text through DashScope's
// OpenAI-compatible chat-completions interface, the audio travelling as an
// `input_audio` content part. The settings are read at every call.
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::voice {

struct AsrConfig {
  bool enabled = true;
  std::string provider = "dashscope";
  std::string api_key;
  std::string model = "qwen3-asr-flash";
  std::string region = "beijing";
  std::string mic_device_id;
};
// The record for the interface, key in clear (callers mask it).
Json to_json(const AsrConfig& c);
// "enabled", "provider", "apiKey", "model", "region" required; "micDeviceId"
// optional; the text is the dispatcher's argument error.
Result<AsrConfig> decode_asr_config(const Json& j);

Result<AsrConfig> load_asr_config(const db::Database& db);
Status<> save_asr_config(const db::Database& db, const AsrConfig& c);

// "asr.baseUrl", when set, replaces the region's endpoint (a gateway of the
// user's own, or a stand-in service on this machine).
std::string asr_region_base_url(const std::string& region);
AppError map_asr_http_error(long status, const std::string& detail);
// The service's answer to a recognition request: the text of its first
// choice, or the error its status or body says.
Result<std::string> read_asr_answer(long status, const std::string& body);

class AsrProvider {
 public:
  virtual ~AsrProvider() = default;
  virtual Result<std::string> transcribe(const std::string& audio_base64, const std::string& mime,
                                         const std::optional<std::string>& language) = 0;
  virtual Status<> test_connection() = 0;
};

// `base_override`: the endpoint that replaces the region's, when not empty.
Result<std::unique_ptr<AsrProvider>> create_asr_provider(const AsrConfig& config, const std::string& base_override = "");

// The body of a recognition request (exposed for tests).
Json asr_request_body(const std::string& model, const std::string& audio_base64, const std::string& mime,
                      const std::optional<std::string>& language);

Result<std::string> asr_transcribe(const db::Database& db, const std::string& audio_base64, const std::string& mime,
                                   const std::optional<std::string>& language);
// Tests a configuration that is not saved ("enabled" not looked at).
Status<> asr_test_connection(const db::Database& db, AsrConfig config);

}  // namespace brinvel::voice
