/*
 * Holds the plain results and lookups used before Codex is started or resumed. None of the
 * functions returns an error, so callers see a failed read as an empty list, an empty optional or
 * a default. The provider rule is declared on its own and takes the configured ids as an argument,
 * so it can be applied without reading any file.
 */
#pragma once
// Read-only helps for starting Codex: each cached model's efforts with the
// configured choice, and whether a session's recorded provider still resolves.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brinvel::codex_config {

struct CodexModelEfforts {
  std::string slug;
  // Kept in the cache's order; empty if the cache gives no usable list.
  std::vector<std::string> supported;
  std::optional<std::string> default_effort;
  bool hidden = false;
  static constexpr auto fields =
      std::make_tuple(field("slug", &CodexModelEfforts::slug), field("supported", &CodexModelEfforts::supported),
                      field("default_effort", &CodexModelEfforts::default_effort),
                      field("hidden", &CodexModelEfforts::hidden));
};

struct CodexEffortCatalog {
  std::vector<CodexModelEfforts> models;
  // Trimmed and never blank when set.
  std::optional<std::string> configured_effort, configured_model;
  static constexpr auto fields = std::make_tuple(field("models", &CodexEffortCatalog::models),
                                                 field("configured_effort", &CodexEffortCatalog::configured_effort),
                                                 field("configured_model", &CodexEffortCatalog::configured_model));
};

struct CodexResumePrecheck {
  // Empty if the rollout is not found, cannot be read or records no provider; resolvable is then
  // true.
  std::optional<std::string> session_provider;
  bool resolvable = true;
  std::string fallback_provider;
  static constexpr auto fields =
      std::make_tuple(field("session_provider", &CodexResumePrecheck::session_provider),
                      field("resolvable", &CodexResumePrecheck::resolvable),
                      field("fallback_provider", &CodexResumePrecheck::fallback_provider));
};

CodexEffortCatalog get_codex_effort_catalog();
// An absent or blank id resolves, as it asks for no particular provider.
bool is_codex_provider_resolvable(const std::optional<std::string>& id, const std::vector<std::string>& configured);
CodexResumePrecheck precheck_codex_resume(const std::string& session_ref);

}  // namespace brinvel::codex_config
