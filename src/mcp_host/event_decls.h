#pragma once
// The events of the MCP host: its health as the probe finds it.
#include "shell/event.h"

namespace brinvel::mcp_host {

// {lastProbeError, ...}: sent when the probe's finding changed.
inline constexpr shell::Event<Json> kHealthChanged{"mcp-health-changed"};

inline constexpr shell::EventDecl kMcpHostEvents[] = {shell::declared(kHealthChanged)};

}  // namespace brinvel::mcp_host
