#pragma once
// The environment an agent is launched with: its active API profile's choice
// of proxy (or none) and the user's network settings, the map every child
// that runs an agent is started with (chat, app-server, one-shot exchanges).
// The profile lookup is the API profiles' own: they provide this service as
// managed state, so the agents' ground knows no profile and a launcher asks
// `app.state().try_get<agents::LaunchEnvironment>()`.
#include "agents/agent.h"
#include "agents/proxy_env.h"

namespace brinvel::agents {

class LaunchEnvironment {
 public:
  virtual ~LaunchEnvironment() = default;
  virtual EnvMap for_agent(const Agent& agent) const = 0;
};

// The launch environment of the agent this id names (the name of Claude
// Code's program names it too); empty without the service or for an id no
// agent has.
inline EnvMap launch_env_of(const LaunchEnvironment* service, std::string_view agent_id) {
  if (!service) return {};
  if (agent_id == kClaude.executable) agent_id = kClaude.id;
  const Agent* agent = find(agent_id);
  return agent ? service->for_agent(*agent) : EnvMap{};
}

}  // namespace brinvel::agents
