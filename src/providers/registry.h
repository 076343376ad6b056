#pragma once
// The registry of the agents' providers: built once at start-up, read-only
// afterwards, shared by every thread without a lock.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "providers/provider.h"

namespace brinvel::providers {

// Where the interface lists all agents: the ids of the agents' own order.
inline constexpr auto kRegistryOrder = [] {
  std::array<std::string_view, std::size(agents::kAll)> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = agents::kAll[i]->id;
  return ids;
}();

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
