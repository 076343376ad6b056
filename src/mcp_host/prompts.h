#pragma once
// The eight prompts of the workbench's MCP server: static requests that tell
// an agent which workbench tools to call, in which order, and how to report.
#include <optional>
#include <string>

#include "base/json.h"

namespace brinvel::mcp_host {

// prompts/list: every prompt in table order; "arguments" only when a prompt has some.
Json prompt_list();
// The argument's value when it is a string that is not blank (untrimmed), else "<未填>".
std::string prompt_arg(const Json& args, const char* name);
// The one user message of prompts/get; none for an unknown name.
std::optional<std::string> render_prompt(const std::string& name, const Json& args);

}  // namespace brinvel::mcp_host
