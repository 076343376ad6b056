#pragma once
// The registry of the agents' providers: built once at start-up, read-only
// afterwards, shared by every thread without a lock.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.h"

namespace brinvel::providers {

// Where the interface lists all agents.
inline constexpr const char* kRegistryOrder[] = {"claude-code", "codex",  "grok",        "kimi-code", "codebuddy",
                                                 "pi",          "gemini", "antigravity", "opencode"};

class ProviderRegistry {
 public:
  // Replaces a provider registered earlier under the same identifier.
  void register_provider(std::shared_ptr<CliProvider> provider);
  // Exact, case-sensitive match.
  std::shared_ptr<CliProvider> get(std::string_view id) const;
  // All providers in the registry order.
  std::vector<std::shared_ptr<CliProvider>> list() const;
  // One result per provider, in list order; all probes run at the same time.
  std::vector<ToolDetectionResult> detect_all() const;

  static ToolDetectionResult to_detection_result(const CliProvider& provider, std::optional<std::string> version);
  static ToolDetectionResult to_detection_result(const CliProvider& provider, const VersionProbe& probe);

 private:
  std::map<std::string, std::shared_ptr<CliProvider>, std::less<>> providers_;
};

// The registry with every provider this build has.
std::shared_ptr<ProviderRegistry> build_provider_registry();

}  // namespace brinvel::providers
