/*
 * Gathers what a start or resume of Codex would use from its model cache, its config and a
 * session's rollout. The two public lookups return plain structs, not a Result, so a file that is
 * missing or cannot be read leaves defaults behind instead of an error. Both load the config
 * through the same quiet helper; the effort catalogue then looks values up through the active
 * profile, while the resume check compares provider ids with the config's provider tables.
 */
#include "codex_config/catalog.h"
#include "agents/paths.h"

#include <algorithm>

#include "base/casefold.h"
#include "base/file_read.h"
#include "base/fs.h"
#include "base/text.h"
#include "codex_config/files.h"
#include "providers/codex/provider.h"

namespace brinvel::codex_config {

namespace {

// A config that fails to load is treated as absent; the error is dropped here, so callers must
// cope with nullopt.
std::optional<toml::table> config_quietly() {
  auto t = load_config_for_read();
  if (!t.ok()) return std::nullopt;
  return std::move(*t);
}

// Blank text and values that are not strings count as unset: "  high " gives "high", "   " gives
// nothing.
std::optional<std::string> counting(const toml::node_view<const toml::node>& v) {
  auto s = v.value<std::string>();
  if (!s || !v.is_string()) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// The active profile's value wins. With profile = "work", the key is sought in [profiles.work]
// first; a missing table, a missing key or a blank value there falls through to the top-level key.
std::optional<std::string> effective(const toml::table& t, const char* key) {
  if (auto profile = counting(t["profile"])) {
    if (auto* profiles = t["profiles"].as_table())
      if (auto* p = (*profiles)[*profile].as_table())
        if (auto v = counting((*p)[key])) return v;
  }
  return counting(t[key]);
}


}  // namespace

CodexEffortCatalog get_codex_effort_catalog() {
  CodexEffortCatalog out;
  auto home = agents::codex_home_dir();
  if (!home.ok()) return out;
  if (auto text = fs::read_settings_file(*home / "models_cache.json"); text.ok()) {
    // With exceptions off, bad JSON parses to a discarded value, which fails is_object and leaves
    // the model list empty.
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("models") && j["models"].is_array())
      for (auto& m : j["models"]) {
        // An entry without a string slug is skipped alone, so one malformed model does not cost
        // the others.
        if (!m.is_object() || !m.contains("slug") || !m["slug"].is_string()) continue;
        CodexModelEfforts e;
        e.slug = m["slug"].get<std::string>();
        if (m.contains("supported_reasoning_levels") && m["supported_reasoning_levels"].is_array())
          for (auto& l : m["supported_reasoning_levels"])
            if (l.is_object() && l.contains("effort") && l["effort"].is_string())
              e.supported.push_back(l["effort"].get<std::string>());
        if (m.contains("default_reasoning_level") && m["default_reasoning_level"].is_string())
          e.default_effort = m["default_reasoning_level"].get<std::string>();
        e.hidden = m.contains("visibility") && m["visibility"].is_string() && m["visibility"] == "hide";
        out.models.push_back(std::move(e));
      }
  }
  // Read apart from the cache, so the configured choice is still filled in when models_cache.json
  // is missing.
  if (auto t = config_quietly()) {
    out.configured_effort = effective(*t, "model_reasoning_effort");
    out.configured_model = effective(*t, "model");
  }
  return out;
}

bool is_codex_provider_resolvable(const std::optional<std::string>& id, const std::vector<std::string>& configured) {
  if (!id) return true;
  std::string t(text::trim(*id));
  if (t.empty()) return true;
  // Only the built-in ids ignore ASCII case: "OpenAI" resolves, but "MyHost" does not match a
  // table named "myhost", since the search below uses the trimmed text as written.
  auto l = text::fold_ascii(t);
  if (l == "openai" || l == "ollama" || l == "lmstudio") return true;
  return std::find(configured.begin(), configured.end(), t) != configured.end();
}

CodexResumePrecheck precheck_codex_resume(const std::string& session_ref) {
  CodexResumePrecheck out;
  if (auto path = providers::find_codex_rollout_path(session_ref); path.ok() && *path)
    if (auto meta = providers::read_codex_session_meta(**path); meta.ok()) out.session_provider = meta->model_provider;
  std::vector<std::string> configured;
  auto t = config_quietly();
  if (t)
    if (auto* mp = (*t)["model_providers"].as_table())
      for (auto&& [k, v] : *mp) configured.emplace_back(k.str());
  out.resolvable = is_codex_provider_resolvable(out.session_provider, configured);
  out.fallback_provider = "openai";
  if (t)
    if (auto p = (*t)["model_provider"].value<std::string>()) {
      std::string trimmed(text::trim(*p));
      // The configured default replaces "openai" only if it resolves itself; otherwise the
      // fallback would name a provider with no table behind it.
      if (!trimmed.empty() && is_codex_provider_resolvable(trimmed, configured)) out.fallback_provider = trimmed;
    }
  return out;
}

}  // namespace brinvel::codex_config
