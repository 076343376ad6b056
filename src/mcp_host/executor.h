#pragma once
// The host's tool executor: the names it publishes and its own families of
// tools. The contract every family is written against (registry, context,
// errors) is mcp_tool/tool.h; the host's files use its names unqualified.
// A published name nobody registered yet answers "not available yet".
#include <string>
#include <vector>

#include "mcp_tool/tool.h"

namespace brinvel::mcp_host {

using mcp_tool::tool_error_of;
using mcp_tool::emit_event;
using mcp_tool::kLocalWorkspace;
using mcp_tool::scope_allows;
using mcp_tool::scope_allows_local;
using mcp_tool::sorted_keys;
using mcp_tool::storage_error;
using mcp_tool::tool_database;
using mcp_tool::tool_error;
using mcp_tool::TokenScope;
using mcp_tool::ToolContext;
using mcp_tool::ToolError;
using mcp_tool::ToolFn;
using mcp_tool::ToolRegistry;
using mcp_tool::ToolResult;

// Every name the executor answers, in its table order: `ping`, the tools
// of the catalogue and the two internal resource names.
const std::vector<std::string>& executor_tool_names();

// The host's own families: ping, sessions, transcripts, knowledge, resources;
// and the published names, so that a call of one nobody registered says so.
void register_builtin_tools(ToolRegistry& registry);
void register_session_tools(ToolRegistry& registry);
void register_knowledge_tools(ToolRegistry& registry);

}  // namespace brinvel::mcp_host
