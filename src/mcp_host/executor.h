#pragma once
// The tool executor: one call of a workbench tool, selected by its exact name.
// The host's own families (sessions, transcripts, snippets, statistics,
// profiles, memories, resources) register here at start-up; later families
// (project broker, tasks, orchestration, the built-in browser) add theirs to
// the same registry from their own modules, without touching this table.
// A catalogue name nobody registered yet answers "not available yet".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::usage {
struct UsageStats;
}
namespace brinvel::providers {
class ProviderRegistry;
}

namespace brinvel::mcp_host {

// The failure of one tool call: kind ("error", "notfound", "denied",
// "timeout", "blocked", "approval", "unsupported") and message.
struct ToolError {
  std::string kind, message;
};
using ToolResult = Result<Json, ToolError>;

// None: full scope. A set: the workspaces an access token is limited to;
// "local" is this computer's session library.
using TokenScope = std::optional<std::set<std::string>>;
inline constexpr const char* kLocalWorkspace = "local";

// What one call sees of the application.
struct ToolContext {
  std::shared_ptr<const db::Database> db;  // null: no database (every storage tool fails)
  std::optional<std::uint32_t> instance;
  TokenScope scope;
  std::optional<std::string> caller_session_id;
  // Sends an event to the main window; empty until the window is up.
  std::function<Status<>(const std::string& event, const Json& payload)> emit;
  std::shared_ptr<usage::UsageStats> usage;
  // The agents' providers, which read every agent's own store; null: the
  // tools build the registry themselves.
  std::shared_ptr<const providers::ProviderRegistry> providers;
};

using ToolFn = std::function<ToolResult(const ToolContext& ctx, const Json& args)>;

// Who may use a built-in browser tab, as the browser's panel registry knows it.
struct PanelOwnership {
  std::optional<std::string> owner_session_id;
  std::set<std::string> shared_with;
  bool shared_with_all = false;
};
bool may_use_panel(const PanelOwnership& tab, const std::optional<std::string>& caller);

// What the browser module lends the tool run: the ownership of a tab (none:
// not registered), the activity event and the ring of recent browser errors.
struct BrowserHooks {
  std::function<std::optional<PanelOwnership>(const std::string& label)> panel;
  // The address a URL argument opens, as the browser reads it ("example.com"
  // is https, an absolute path a file address); none when it reads none.
  std::function<std::optional<std::string>(const std::string& text)> address;
  // The address the tab shows now; none when unknown.
  std::function<std::optional<std::string>(const std::string& label)> page_address;
  std::function<void(const std::string& label, const std::string& tool)> activity;
  std::function<void(const std::string& tool, const std::optional<std::string>& label, const std::string& kind,
                     const std::string& message)>
      error;
};

class ToolRegistry {
 public:
  // Adds (or replaces) the handler of a catalogue name.
  void add(const std::string& name, ToolFn fn);
  bool has(const std::string& name) const;
  void set_browser_hooks(BrowserHooks hooks);
  BrowserHooks browser_hooks() const;
  // Runs one call: exact name, scope rules, then the handler.
  ToolResult dispatch(const std::string& tool, const ToolContext& ctx, const Json& args) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const ToolFn>, std::less<>> tools_;
  BrowserHooks browser_;
};

// Every name the executor answers, in its table order: `ping`, the 75 tools
// of the catalogue and the two internal resource names.
const std::vector<std::string>& executor_tool_names();

// The host's own families: ping, sessions, transcripts, knowledge, resources.
void register_builtin_tools(ToolRegistry& registry);
void register_session_tools(ToolRegistry& registry);
void register_knowledge_tools(ToolRegistry& registry);

// ---- argument reading (a value of the wrong type counts as absent) ----------
std::optional<std::string> arg_text(const Json& args, std::string_view key);
std::optional<bool> arg_bool(const Json& args, std::string_view key);
// A JSON number holding a non-negative integer; anything else is absent.
std::optional<std::uint64_t> arg_u64(const Json& args, std::string_view key);
// The argument clamped into [lo, hi], or `fallback` when absent.
std::uint64_t arg_clamped(const Json& args, std::string_view key, std::uint64_t fallback, std::uint64_t lo,
                          std::uint64_t hi);
Result<std::string, ToolError> require_text_arg(const Json& args, std::string_view key);

bool scope_allows_local(const TokenScope& scope);
// "[notfound] x" -> {"notfound", "x"}; untagged texts are kind "error", whole.
ToolError classify_error_message(const std::string& text);
ToolError tool_error(std::string message);  // kind "error"
ToolError storage_error(const AppError& e);
// Emits through ctx.emit: "emit 失败: {e}" when it fails.
Result<bool, ToolError> emit_event(const ToolContext& ctx, const std::string& event, const Json& payload);
// The executor's objects serialise their members in ascending key order.
Json sorted_keys(Json value);

}  // namespace brinvel::mcp_host
