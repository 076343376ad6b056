#pragma once
// The events of the MCP host: its health as the probe finds it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "shell/event.h"

namespace brinvel::mcp_host {

// The published endpoint's health, sent when the probe's finding changed:
// the last probe's failure (none when it answered), failures in a row and
// whether the host serves.
struct HealthChange {
  std::optional<FailureText> last_probe_error;
  std::uint32_t probe_failures = 0;
  bool serving = false;
  static constexpr auto fields = std::make_tuple(field("lastProbeError", &HealthChange::last_probe_error),
                                                 field("probeFailures", &HealthChange::probe_failures),
                                                 field("serving", &HealthChange::serving));
};
inline constexpr shell::Event<HealthChange> kHealthChanged{"mcp-health-changed"};

inline constexpr shell::EventDecl kMcpHostEvents[] = {shell::declared(kHealthChanged)};

}  // namespace brinvel::mcp_host
