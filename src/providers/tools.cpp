/*
 * Works out which agent tools are installed, in which version, and how to launch them, by joining
 * the provider registry, the rows and custom paths in the store, and probes that run an
 * executable. list_tools and detect_all_tools_cached answer from stored rows, while detect_tool
 * and detect_all_tools probe first and write the outcome back for those two to read. A custom path
 * that exists goes before the provider's own executable, in detection as in launching. A null
 * store or a failed read falls back to what the registry alone can tell.
 */
#include "providers/tools.h"

#include <array>
#include <filesystem>
#include <thread>

#include "agents/agent.h"
#include "platform/logs.h"
#include "base/log.h"
#include "base/text.h"
#include "providers/enhanced_path.h"
#include "providers/event_decls.h"
#include "base/task_owner.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// Looks at the entry itself without following a symlink, so a link counts as present whatever its
// target. An error, such as a directory that may not be searched, counts as absent.
bool tool_path_exists(const std::string& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec)) && !ec;
}

std::map<std::string, std::string> custom_paths_or_empty(ToolStore* store) {
  if (!store) return {};
  auto r = store->load_cli_tool_custom_paths();
  return r.ok() ? std::move(r).value() : std::map<std::string, std::string>{};
}

// Runs after the registry's own detection and overrides it tool by tool. A path with nothing there
// yields no version and leaves the registry's result untouched; one that exists yields at least
// "installed" and so replaces it.
void apply_custom_paths(std::vector<ToolDetectionResult>& results, const std::map<std::string, std::string>& paths) {
  for (auto& r : results) {
    auto it = paths.find(r.id);
    if (it == paths.end()) continue;
    if (auto v = detect_custom_path_version(it->second); v.version) {
      r.version = v.version;
      r.is_installed = true;
      r.version_timed_out = v.timed_out;
    }
  }
}

// A tool that was not found is recorded too, with no version. A failed write is ignored, as the
// caller already has its results.
void record_all(ToolStore* store, const std::vector<ToolDetectionResult>& results) {
  if (!store) return;
  for (const auto& r : results) (void)store->record_tool_detection(r.id, r.display_name, r.executable, r.version);
}

}  // namespace

// Takes versions from the store instead of probing. A stored empty version counts as none, and a
// tool is enabled unless the store says otherwise.
std::vector<ToolInfo> list_tools(const ProviderRegistry& registry, ToolStore* store) {
  std::map<std::string, std::string> stored;
  if (store) {
    if (auto rows = store->db_list_cli_tools(); rows.ok())
      for (auto& row : *rows)
        if (row.version && !row.version->empty()) stored[row.id] = *row.version;
  }
  std::vector<ToolInfo> out;
  for (const auto& p : registry.list()) {
    std::optional<std::string> version;
    if (auto it = stored.find(p->id()); it != stored.end()) version = it->second;
    auto d = ProviderRegistry::to_detection_result(*p, version);
    ToolInfo t;
    t.id = d.id;
    t.display_name = d.display_name;
    t.executable = d.executable;
    t.version = d.version;
    t.is_installed = d.is_installed;
    t.is_enabled = true;
    if (store)
      if (auto e = store->db_cli_tool_enabled(d.id); e.ok()) t.is_enabled = *e;
    t.capabilities = d.capabilities;
    t.models = d.models;
    t.default_model = d.default_model;
    t.project_config_filename = d.project_config_filename;
    out.push_back(std::move(t));
  }
  return out;
}

Result<SpawnConfig> get_spawn_config(const ProviderRegistry& registry, ToolStore* store, const std::string& provider_id,
                                     const SpawnOptions& options) {
  auto p = registry.get(provider_id);
  if (!p) return err("未知的 Provider: " + provider_id);
  TRY_ASSIGN(SpawnConfig config, p->spawn_config(options));
  // Only the command changes; the arguments, environment and directory stay as the provider built
  // them.
  if (auto custom = usable_custom_path(store, provider_id)) config.command = *custom;
  return config;
}

// Existence is checked on each call, so a path whose file has since been removed gives none and
// callers fall back to the provider's own executable.
std::optional<std::string> usable_custom_path(ToolStore* store, const std::string& tool_id) {
  if (!store) return std::nullopt;
  auto r = store->get_cli_tool_custom_path(tool_id);
  if (!r.ok() || !*r || (*r)->empty() || !tool_path_exists(**r)) return std::nullopt;
  return **r;
}

std::vector<std::string> detect_project_providers(const std::string& project_path) {
  std::error_code ec;
  if (!stdfs::is_directory(project_path, ec)) return {};
  // The files by which a project shows it was worked on with an agent.
  struct Marker {
    // A reference, so the agent constants must live as long as this static table.
    const agents::Agent& agent;
    std::vector<const char*> names;
  };
  static const std::array<Marker, 4> markers = {Marker{agents::kClaude, {".claude", "CLAUDE.md", ".claude.json"}},
                                                Marker{agents::kCodex, {".codex", "AGENTS.md"}},
                                                Marker{agents::kGemini, {".gemini", "GEMINI.md"}},
                                                Marker{agents::kOpenCodeData, {".opencode", "OPENCODE.md"}}};
  std::vector<std::string> out;
  for (const auto& m : markers) {
    for (const char* name : m.names) {
      std::error_code ec2;
      if (stdfs::exists(stdfs::path(project_path) / name, ec2)) {
        out.emplace_back(m.agent.id);
        // One marker is enough, so an agent is listed once and in table order: a project with
        // CLAUDE.md, .claude and AGENTS.md gives the Claude id, then the Codex id.
        break;
      }
    }
  }
  return out;
}

Result<std::vector<ModelInfo>> get_provider_models(const ProviderRegistry& registry, const std::string& provider_id) {
  auto p = registry.get(provider_id);
  if (!p) return err("未知的 Provider: " + provider_id);
  return p->models();
}

// The id must be known to the registry, because the stored row also needs the display name and
// executable.
Status<> set_tool_enabled(const ProviderRegistry& registry, ToolStore& store, const std::string& tool_id,
                          bool enabled) {
  auto p = registry.get(tool_id);
  if (!p) return err("未知的工具: " + tool_id);
  return store.upsert_cli_tool_enabled(tool_id, p->display_name(), p->executable(), enabled);
}

Status<> set_tool_custom_path(const ProviderRegistry& registry, ToolStore& store, const std::string& tool_id,
                              const std::optional<std::string>& custom_path) {
  auto p = registry.get(tool_id);
  if (!p) return err("未知的工具: " + tool_id);
  // Stays empty when no path or only whitespace is given, and the store then receives no path.
  // Otherwise the trimmed text is stored, provided something exists there at this moment.
  std::optional<std::string> value;
  if (custom_path) {
    auto t = std::string(text::trim(*custom_path));
    if (!t.empty()) {
      if (!tool_path_exists(t)) return err("路径不存在: " + t);
      value = t;
    }
  }
  return store.upsert_cli_tool_custom_path(tool_id, p->display_name(), p->executable(), value);
}

Result<std::optional<std::string>> get_tool_custom_path(ToolStore& store, const std::string& tool_id) {
  return store.get_cli_tool_custom_path(tool_id);
}

// Once something exists at the path the result holds a version, either the parsed one or the word
// "installed". Callers rely on this: only an absent path makes them turn to the provider's own
// probe.
VersionProbe detect_custom_path_version(const std::string& path, std::chrono::seconds limit) {
  if (!tool_path_exists(path)) return {};
  process::Command cmd(path, {"--version"});
  apply_enhanced_path(cmd);
  auto out = run_detect_command(cmd, static_cast<std::uint64_t>(limit.count()));
  if (out.out)
    if (auto v = parse_cli_version(*out.out)) return {v};
  return {std::string("installed"), out.timed_out};
}

Result<ToolDetectionResult> detect_tool(const ProviderRegistry& registry, ToolStore* store,
                                                     const std::string& provider_id) {
  auto p = registry.get(provider_id);
  if (!p) return err("未知的 Provider: " + provider_id);
  // The same executable a launch starts (get_spawn_config).
  auto custom = usable_custom_path(store, provider_id);
  VersionProbe probe;
  if (custom) probe = detect_custom_path_version(*custom);
  // Reached without a custom path, and also when the file vanished between the check above and the
  // probe.
  if (!probe.version) probe = p->probe_version();
  if (store) (void)store->record_tool_detection(p->id(), p->display_name(), p->executable(), probe.version);
  return ProviderRegistry::to_detection_result(*p, probe);
}

std::vector<ToolDetectionResult> detect_all_tools(const ProviderRegistry& registry, ToolStore* store) {
  // Must come before detection, so that the probes look programs up on a freshly built path and
  // find a tool installed since the last run.
  invalidate_enhanced_path_cache();
  auto paths = custom_paths_or_empty(store);
  auto results = registry.detect_all();
  // Merged before recording, so the store keeps the version found at the custom path, not the one
  // it replaced.
  apply_custom_paths(results, paths);
  record_all(store, results);
  std::string summary;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i) summary += ", ";
    summary += results[i].id + "=" + results[i].version.value_or("未安装");
  }
  platform::append_startup_log("[DETECT] 手动检测完成：" + summary);
  return results;
}

void start_owned_task(std::function<void()> work) {
  tasks::spawn("tool install", tasks::kNoWait, std::move(work));
}

std::optional<std::int64_t> seconds_since_local(const std::string& stamp, std::chrono::system_clock::time_point now) {
  // Zeroed because strptime fills only the fields its format names.
  std::tm tm{};
  const char* end = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime returns where it stopped, so a stamp with trailing text, such as a zone or fractions,
  // is refused.
  if (!end || *end != '\0') return std::nullopt;
  // Both sides as naive local date-times.
  std::time_t stored = timegm(&tm);
  std::time_t n = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&n, &local);
  // Reading both wall-clock times as UTC cancels the zone out: a stamp of 10:00:00 against a local
  // clock of 10:05:00 gives 300 in any zone. A stamp ahead of `now` gives a negative number.
  std::time_t now_naive = timegm(&local);
  return static_cast<std::int64_t>(now_naive - stored);
}

std::vector<ToolDetectionResult> detect_all_tools_cached(std::shared_ptr<const ProviderRegistry> registry,
                                                         std::shared_ptr<ToolStore> store, shell::AppHandle& app,
                                                         std::chrono::system_clock::time_point now,
                                                         const ThreadStarter& start_thread) {
  std::vector<CliToolRow> rows;
  if (store)
    if (auto r = store->db_list_cli_tools(); r.ok()) rows = std::move(r).value();
  std::map<std::string, std::optional<std::string>> stored;
  std::map<std::string, bool> fresh;  // per identifier: detected within the freshness limit
  bool stale = false;
  for (const auto& row : rows) {
    std::optional<std::string> v = row.version && !row.version->empty() ? row.version : std::nullopt;
    stored[row.id] = v;
    // Stays false when the time is missing or unreadable. An age of 259200 seconds is still fresh,
    // 259201 is not.
    bool row_fresh = false;
    if (row.last_detected_at)
      if (auto age = seconds_since_local(*row.last_detected_at, now)) row_fresh = *age <= kVersionFreshSeconds;
    fresh[row.id] = row_fresh;
    if (!v || !row_fresh) stale = true;
  }
  auto providers = registry->list();
  // Fresh rows alone do not suffice: an empty store, or a provider without a row, also calls for a
  // refresh.
  if (!stale) {
    if (stored.empty()) stale = true;
    for (const auto& p : providers)
      if (!stored.count(p->id())) stale = true;
  }
  std::vector<ToolDetectionResult> out;
  for (const auto& p : providers) {
    std::optional<std::string> v;
    if (auto it = stored.find(p->id()); it != stored.end()) v = it->second;
    out.push_back(ProviderRegistry::to_detection_result(*p, v));
  }
  if (!stale) return out;

  // Names the tools whose version is missing or old, though the refresh probes them all. It is
  // emitted before the thread starts, so the started event precedes the update.
  std::vector<std::string> announce;
  for (const auto& p : providers) {
    auto it = stored.find(p->id());
    bool has_version = it != stored.end() && it->second.has_value();
    if (!has_version || !fresh[p->id()]) announce.push_back(p->id());
  }
  (void)app.emit(kToolDetectionStarted, announce);
  // The work shares ownership of the registry and the store but holds only a plain pointer to
  // `app`, which must therefore outlive it.
  shell::AppHandle* handle = &app;
  start_thread([registry, store, handle] { refresh_tool_versions_in_background(*registry, store.get(), *handle); });
  return out;
}

// Emits even without a store; custom paths and recording are then left out. A tool that was not
// found is sent with no version, so listeners can clear an old one.
void refresh_tool_versions_in_background(const ProviderRegistry& registry, ToolStore* store, shell::AppHandle& app) {
  auto results = registry.detect_all();
  if (store) {
    apply_custom_paths(results, custom_paths_or_empty(store));
    record_all(store, results);
  }
  std::map<std::string, std::optional<std::string>> versions;
  std::string summary;
  for (const auto& r : results) {
    versions[r.id] = r.version;
    if (!summary.empty()) summary += ", ";
    summary += r.id + "=" + r.version.value_or("无");
  }
  (void)app.emit(kToolVersionsUpdated, versions);
  log::debug("brinvel_lib::commands::provider", "后台 CLI 检测完成: " + summary);
}

}  // namespace brinvel::providers
