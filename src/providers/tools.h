#pragma once
// The agent tool list and its settings, launch configurations, and tool
// detection with its stored versions (the cache of the interface's tool list).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/registry.h"
#include "providers/tool_store.h"
#include "shell/app_handle.h"

namespace brinvel::providers {

struct ToolInfo {
  std::string id;
  std::string display_name;
  std::string executable;
  std::optional<std::string> version;
  bool is_installed = false;
  bool is_enabled = true;
  ProviderCapabilities capabilities;
  std::vector<ModelInfo> models;
  std::string default_model;
  std::optional<std::string> project_config_filename;
  static constexpr auto fields = std::make_tuple(
      field("id", &ToolInfo::id), field("display_name", &ToolInfo::display_name),
      field("executable", &ToolInfo::executable), field("version", &ToolInfo::version),
      field("is_installed", &ToolInfo::is_installed), field("is_enabled", &ToolInfo::is_enabled),
      field("capabilities", &ToolInfo::capabilities), field("models", &ToolInfo::models),
      field("default_model", &ToolInfo::default_model),
      field("project_config_filename", &ToolInfo::project_config_filename));
};

// `store` may be null: reads then count as failed and writes are dropped.
std::vector<ToolInfo> list_tools(const ProviderRegistry& registry, ToolStore* store);
// The provider's launch configuration; a custom executable path that is set
// and exists replaces the command, so that launch and resume start the same
// executable detection reports. `store` may be null (no custom paths).
Result<SpawnConfig> get_spawn_config(const ProviderRegistry& registry, ToolStore* store, const std::string& provider_id,
                                     const SpawnOptions& options);
std::vector<std::string> detect_project_providers(const std::string& project_path);
Result<std::vector<ModelInfo>> get_provider_models(const ProviderRegistry& registry, const std::string& provider_id);
Status<> set_tool_enabled(const ProviderRegistry& registry, ToolStore& store, const std::string& tool_id,
                          bool enabled);
Status<> set_tool_custom_path(const ProviderRegistry& registry, ToolStore& store, const std::string& tool_id,
                              const std::optional<std::string>& custom_path);
Result<std::optional<std::string>> get_tool_custom_path(ToolStore& store, const std::string& tool_id);
// The stored custom path of a tool when it is set and something exists there.
std::optional<std::string> usable_custom_path(ToolStore* store, const std::string& tool_id);

// The version of an executable at a user-set path: "installed" when it exists
// but prints no version or runs out of time, none when nothing is there.
VersionProbe detect_custom_path_version(const std::string& path, std::chrono::seconds limit = kVersionProbeLimit);

Result<ToolDetectionResult> detect_tool(const ProviderRegistry& registry, ToolStore* store,
                                                     const std::string& provider_id);
std::vector<ToolDetectionResult> detect_all_tools(const ProviderRegistry& registry, ToolStore* store);

// Starts work on a thread of its own: the task owner's (base/task_owner.h); tests pass one they can join.
using ThreadStarter = std::function<void(std::function<void()>)>;
void start_owned_task(std::function<void()> work);

inline constexpr std::int64_t kVersionFreshSeconds = 259200;

// Answers from the stored versions at once; when they are stale or
// incomplete, announces "tool-detection-started" and probes every agent on a
// background thread that reports "tool-versions-updated".
std::vector<ToolDetectionResult> detect_all_tools_cached(
    std::shared_ptr<const ProviderRegistry> registry, std::shared_ptr<ToolStore> store, shell::AppHandle& app,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    const ThreadStarter& start_thread = start_owned_task);
void refresh_tool_versions_in_background(const ProviderRegistry& registry, ToolStore* store, shell::AppHandle& app);

// Seconds a "%Y-%m-%d %H:%M:%S" local time lies before `now`; none when it does not parse.
std::optional<std::int64_t> seconds_since_local(const std::string& stamp, std::chrono::system_clock::time_point now);

}  // namespace brinvel::providers
