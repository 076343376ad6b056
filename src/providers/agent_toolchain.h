#pragma once
// What the core's environment checks need from the agent provider subsystem:
// the enhanced search path under which agents are started, its detection
// runner, the registered providers and the user-chosen executable paths. The
// provider subsystem registers its implementation as managed state.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace brinvel::providers {

class ProviderRegistry;
class ToolStore;

// The tool row under which the user-chosen Node.js executable is kept.
inline constexpr const char* kNodeToolId = "node";

struct ToolProbe {
  std::string id, display_name, executable;
  // The version the tool reports; nullopt when the probe fails.
  std::function<std::optional<std::string>()> version;
};

class AgentToolchain {
 public:
  virtual ~AgentToolchain() = default;
  // The login shell's PATH with the agents' installation directories.
  virtual std::string enhanced_path() = 0;
  virtual void apply_enhanced_path(process::Command& cmd) = 0;
  // Runs a probe with a limit: its trimmed output ("unknown" when it printed
  // nothing) on exit status 0; nullopt when it fails, cannot start or runs out of time.
  virtual std::optional<std::string> run_detect(const process::Command& cmd, std::uint64_t limit_secs) = 0;
  // In the registry's listing order.
  virtual std::vector<ToolProbe> providers() = 0;
  virtual Result<std::optional<std::string>> custom_path(const std::string& tool_id) = 0;
  virtual Status<> set_custom_path(const std::string& tool_id, const std::optional<std::string>& path) = 0;
};

// The real toolchain over the registry and the tool store (`store` may be
// null: the custom paths then fail with "数据库未就绪").
std::shared_ptr<AgentToolchain> make_agent_toolchain(std::shared_ptr<const ProviderRegistry> registry,
                                                     std::shared_ptr<ToolStore> store);

}  // namespace brinvel::providers
