#pragma once
// The built-in browser as agents reach it through the MCP host: 42 tools that
// open, list, share and close tabs, navigate and evaluate, take pictures and
// page snapshots, and hand every page operation to the same code the
// browser's rows run. Each tool names its tab by label. The host's tool run
// asks the panel hook below who owns a tab and refuses a tab of another
// session before the tool runs; it then tells the tab's window that an agent
// acts in it (the activity event), and files every failure in the browser's
// error ring.
#include <string>

#include "shell/app_handle.h"

namespace brinvel::mcp_host {
class ToolRegistry;
}

namespace brinvel::browser {

// "browser://ai-activity" {kind, childLabel, tool} to every window; kind
// "open" when an agent opened the tab, "act" before its tool acts in it.
// A failed emission is dropped.
void emit_ai_activity(shell::AppHandle& app, const std::string& kind, const std::string& label,
                      const std::string& tool);

// Registers the tools and the panel hooks. `app` null: the program has no
// window (the command-line runner), and every tool that needs a tab answers
// that the main window is not ready.
void register_browser_tools(mcp_host::ToolRegistry& registry, shell::AppHandle* app);

}  // namespace brinvel::browser
