#pragma once
// The built-in browser as agents reach it through the MCP host: 42 tools that
// open, list, share and close tabs, navigate and evaluate, take pictures and
// page snapshots, and hand every page operation to the same code the
// browser's rows run. Each tool names its tab by label. The browser's guard
// in front of its tools asks the panel hook below who owns a tab and refuses
// a tab of another session before the tool runs; it then tells the tab's
// window that an agent acts in it (the activity event), and files every
// failure in the browser's error ring.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mcp_tool/tool.h"
#include "shell/app_handle.h"

namespace brinvel::browser {

// Who may use a built-in browser tab, as the browser's panel registry knows it.
struct PanelOwnership {
  std::optional<std::string> owner_session_id;
  std::set<std::string> shared_with;
  bool shared_with_all = false;
};
bool may_use_panel(const PanelOwnership& tab, const std::optional<std::string>& caller);

// What the guard asks of the browser: the ownership of a tab (none: not
// registered), the activity event and the ring of recent browser errors.
struct BrowserHooks {
  std::function<std::optional<PanelOwnership>(const std::string& label)> panel;
  // The address a URL argument opens, as the browser reads it ("example.com"
  // is https, an absolute path a file address); none when it reads none.
  std::function<std::optional<std::string>(const std::string& text)> address;
  // The address the tab shows now; none when unknown.
  std::function<std::optional<std::string>(const std::string& label)> page_address;
  // The steps a replay of the tab takes when the call gives none: its
  // recording, which the pages it showed wrote.
  std::function<std::vector<Json>(const std::string& label)> recording;
  // The answer to a call naming a tab that is not there; none: the guard's
  // own not-found answer.
  std::function<mcp_tool::ToolError(const std::string& label)> missing;
  std::function<void(const std::string& label, const std::string& tool)> activity;
  std::function<void(const std::string& tool, const std::optional<std::string>& label, const std::string& kind,
                     const FailureText& message)>
      error;
};

// The guard of every browser_ tool: a token limited to workspaces opens web
// pages only, a tab of another session that was not shared with the caller is
// refused, an admitted call is announced in its tab, a failure is filed.
std::shared_ptr<const mcp_tool::ToolGuard> browser_tool_guard(BrowserHooks hooks);

// What the browser's tools name by "label": a tab or an embedded panel.
inline constexpr const char* kTabObject = "browser tab";
// The scope's check of a tab (mcp_tool::ObjectCheck): for a token limited to
// workspaces, a tab of another session not shared with the caller answers
// exactly as a tab that is not there, before anything of it (its page) is
// read or told.
std::optional<mcp_tool::ToolError> scoped_tab_refusal(const BrowserHooks& hooks, const mcp_tool::ToolContext& ctx,
                                                      const std::string& label);

// "browser://ai-activity" {kind, childLabel, tool} to every window; kind
// "open" when an agent opened the tab, "act" before its tool acts in it.
// A failed emission is dropped.
void emit_ai_activity(shell::AppHandle& app, const std::string& kind, const std::string& label,
                      const std::string& tool);

// Registers the tools and their guard. `app` null: the program has no
// window (the command-line runner), and every tool that needs a tab answers
// that the main window is not ready.
void register_browser_tools(mcp_tool::ToolRegistry& registry, shell::AppHandle* app);

}  // namespace brinvel::browser
