#pragma once
// The orchestration tools agents reach over MCP: start a session in the main
// window, queue a message into one, register a wake-up for when sessions
// finish, read what sessions are doing, and press keys in a session. The
// host runs no agent: each tool checks the call, looks sessions up in the
// library and asks the window to act through an event; what the window last
// reported (SessionRuntime) is what the tools answer from.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_sessions/runtime.h"
#include "mcp_tool/tool.h"
#include "providers/tool_store.h"

namespace brinvel::agent_sessions {

struct ToolDeps {
  std::shared_ptr<Orchestration> state;
  // The session the user works in; empty: none known.
  std::function<std::optional<std::string>()> active_session;
  // The detected agent programs; empty: the provider check is skipped.
  std::function<Result<std::vector<providers::CliToolRow>>()> cli_tools;
};

void register_agent_session_tools(mcp_tool::ToolRegistry& registry, ToolDeps deps);

// The state a status answer gives one session ("unknown" before any report,
// "dead" without an open tab, "running", "idle" or the stop reason).
std::string session_state(const std::optional<RuntimeEntry>& entry, bool reported);
// The provider's arguments that skip its permission prompts ("" for the
// others): what a started agent gets without `cli_args` when the user allows
// it (mcp_tool/tool.h).
std::string default_cli_args(const std::string& provider_id);
// The first word of `argv` that the provider's declared launch options
// (agents/agent.h) do not allow, if any: what `cli_args` may hold without the
// user's leave to skip approvals.
std::optional<std::string> refused_cli_word(const std::string& provider_id, const std::vector<std::string>& argv);

}  // namespace brinvel::agent_sessions
