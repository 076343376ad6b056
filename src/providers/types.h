#pragma once
// Records that cross the provider interface and reach the interface as JSON
// (snake_case keys, in the order declared here; absent optionals are null).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brinvel::providers {

struct ProviderCapabilities {
  bool session_history = true;
  bool token_stats = true;
  bool search = true;
  bool export_markdown = true;
  bool export_html = true;
  bool model_selection = true;
  bool project_config = true;
  bool mcp_support = true;
  bool resume_session = true;
  static constexpr auto fields = std::make_tuple(
      field("session_history", &ProviderCapabilities::session_history),
      field("token_stats", &ProviderCapabilities::token_stats), field("search", &ProviderCapabilities::search),
      field("export_markdown", &ProviderCapabilities::export_markdown),
      field("export_html", &ProviderCapabilities::export_html),
      field("model_selection", &ProviderCapabilities::model_selection),
      field("project_config", &ProviderCapabilities::project_config),
      field("mcp_support", &ProviderCapabilities::mcp_support),
      field("resume_session", &ProviderCapabilities::resume_session));
};

struct ModelInfo {
  std::string id;
  std::string name;
  bool is_default = false;
  static constexpr auto fields = std::make_tuple(field("id", &ModelInfo::id), field("name", &ModelInfo::name),
                                                 field("is_default", &ModelInfo::is_default));
};

enum class SpawnMode { New, Resume, WithPrompt };
const char* spawn_mode_word(SpawnMode m);

struct SpawnOptions {
  std::string project_path;
  SpawnMode mode = SpawnMode::New;
  std::optional<std::string> model;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> initial_prompt;
  std::map<std::string, std::string> env_overrides;
};
// Reads the options from an object with snake_case keys (unknown keys ignored)
// or from an array of the six values in declaration order.
Result<SpawnOptions> parse_spawn_options(const Json& v);

struct SpawnConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
  static constexpr auto fields = std::make_tuple(field("command", &SpawnConfig::command),
                                                 field("args", &SpawnConfig::args), field("env", &SpawnConfig::env),
                                                 field("cwd", &SpawnConfig::cwd));
};

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_creation_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<double> cost_usd;
  static constexpr auto fields = std::make_tuple(field("input_tokens", &TokenUsage::input_tokens),
                                                 field("output_tokens", &TokenUsage::output_tokens),
                                                 field("cache_creation_tokens", &TokenUsage::cache_creation_tokens),
                                                 field("cache_read_tokens", &TokenUsage::cache_read_tokens),
                                                 field("cost_usd", &TokenUsage::cost_usd));
};

struct CliSession {
  std::string id;
  std::string provider_id;
  std::string project_path;
  std::optional<std::string> title;
  std::string created_at;
  std::string updated_at;
  std::uint32_t message_count = 0;
  std::string file_path;
  // Lines over the readers' bound that were passed over unread (so the
  // count may miss their messages).
  std::uint32_t skipped_lines = 0;
  static constexpr auto fields = std::make_tuple(
      field("id", &CliSession::id), field("provider_id", &CliSession::provider_id),
      field("project_path", &CliSession::project_path), field("title", &CliSession::title),
      field("created_at", &CliSession::created_at), field("updated_at", &CliSession::updated_at),
      field("message_count", &CliSession::message_count), field("file_path", &CliSession::file_path),
      field("skipped_lines", &CliSession::skipped_lines));
};

// A piece of a message that is more than its text: "text" (text) or
// "image" (the saved file's path and its media type).
struct MessagePart {
  std::string kind;
  std::string text;
  std::string path;
  std::string media_type;
  static constexpr auto fields =
      std::make_tuple(field("kind", &MessagePart::kind), field("text", &MessagePart::text),
                      field("path", &MessagePart::path), field("media_type", &MessagePart::media_type));
};

struct CliMessage {
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
  std::optional<TokenUsage> token_usage;
  // Present when the message holds an image: its pieces in order.
  std::optional<std::vector<MessagePart>> parts;
  static constexpr auto fields =
      std::make_tuple(field("role", &CliMessage::role), field("content", &CliMessage::content),
                      field("timestamp", &CliMessage::timestamp), field("token_usage", &CliMessage::token_usage),
                      field("parts", &CliMessage::parts));
};
// How many of a reader's messages a listing and a count give: the user's and
// the agent's, no separator, failure or reader's note.
std::uint32_t conversation_message_count(const std::vector<CliMessage>& messages);

struct ProviderSearchResult {
  std::string session_id;
  std::string provider_id;
  std::string project_path;
  std::optional<std::string> title;
  std::string matched_text;
  std::string context;
  std::optional<std::string> timestamp;
  static constexpr auto fields = std::make_tuple(
      field("session_id", &ProviderSearchResult::session_id), field("provider_id", &ProviderSearchResult::provider_id),
      field("project_path", &ProviderSearchResult::project_path), field("title", &ProviderSearchResult::title),
      field("matched_text", &ProviderSearchResult::matched_text), field("context", &ProviderSearchResult::context),
      field("timestamp", &ProviderSearchResult::timestamp));
};

enum class SessionState { Found, Missing, Unknown };
const char* session_state_word(SessionState s);

struct ToolDetectionResult {
  std::string id;
  std::string display_name;
  std::string executable;
  std::optional<std::string> version;
  bool is_installed = false;
  std::string install_hint;
  ProviderCapabilities capabilities;
  std::vector<ModelInfo> models;
  std::string default_model;
  std::optional<std::string> project_config_filename;
  // The program started but had not told its version when the probe's time
  // ran out: installed, version unchecked ("installed"), never "not installed".
  bool version_timed_out = false;
  static constexpr auto fields = std::make_tuple(
      field("id", &ToolDetectionResult::id), field("display_name", &ToolDetectionResult::display_name),
      field("executable", &ToolDetectionResult::executable), field("version", &ToolDetectionResult::version),
      field("is_installed", &ToolDetectionResult::is_installed),
      field("install_hint", &ToolDetectionResult::install_hint),
      field("capabilities", &ToolDetectionResult::capabilities), field("models", &ToolDetectionResult::models),
      field("default_model", &ToolDetectionResult::default_model),
      field("project_config_filename", &ToolDetectionResult::project_config_filename),
      field("version_timed_out", &ToolDetectionResult::version_timed_out));
};

}  // namespace brinvel::providers

// Spawn options arrive inside command arguments; their decoder is the reader above.
namespace brinvel::json_detail {
template <>
struct Decoder<providers::SpawnOptions> {
  static Result<providers::SpawnOptions> run(const Json& v) { return providers::parse_spawn_options(v); }
};
}  // namespace brinvel::json_detail

namespace nlohmann {
template <>
struct adl_serializer<brinvel::providers::SessionState> {
  template <class J>
  static void to_json(J& j, brinvel::providers::SessionState s) {
    j = brinvel::providers::session_state_word(s);
  }
};
template <>
struct adl_serializer<brinvel::providers::SpawnMode> {
  template <class J>
  static void to_json(J& j, brinvel::providers::SpawnMode m) {
    j = brinvel::providers::spawn_mode_word(m);
  }
};
}  // namespace nlohmann
