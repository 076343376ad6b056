#include "mcp_host/executor.h"

#include <algorithm>
#include <mutex>

#include "base/json_access.h"
#include "base/text.h"
#include "mcp_host/catalogue.h"

namespace brinvel::mcp_host {

namespace {

constexpr const char* kProjectToolsNeedFullScope =
    "project_* 工具需完整作用域 token（per-install）；scoped token 不可跨项目读写磁盘";
constexpr const char* kTaskToolsNeedFullScope =
    "当前 MCP 连接用的是【受限作用域 token】，出于安全不允许它启动 / 扫描任意本机项目进程。项目任务类工具（list/scan/"
    "resolve_and_start_task、start_agent_session）需要【完整作用域 token】（per-install 全权 token）。请让用户在 "
    "Brinvel「设置 → MCP / 远程接入」里改用全权 token 接入本会话，再重连 brinvel 后重试。";

const std::set<std::string, std::less<>>& project_tools() {
  static const std::set<std::string, std::less<>> s = {
      "inspect_project",    "match_project_skills", "read_project_skill",        "list_project_dir", "read_project_file",
      "write_project_file", "edit_project_file",    "recall_project_experience", "ask_project"};
  return s;
}

const std::set<std::string, std::less<>>& task_tools() {
  static const std::set<std::string, std::less<>> s = {
      "list_project_tasks",  "scan_project_tasks", "resolve_and_start_task", "start_agent_session",
      "send_to_session",     "watch_session",      "get_session_status",     "control_session"};
  return s;
}

ToolResult ping(const ToolContext& ctx, const Json&) {
  Json scope;
  if (!ctx.scope) {
    scope = "full";
  } else {
    Json ids = Json::array();
    for (const auto& id : *ctx.scope) ids.push_back(id);
    scope = Json{{"limited_to", ids}};
  }
  return Json{{"instance_id", ctx.instance ? Json(*ctx.instance) : Json()}, {"pong", true}, {"scope", scope}};
}

}  // namespace

const std::vector<std::string>& executor_tool_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"ping"};
    for (const auto& r : mcp_tool_router().routes()) n.push_back(r.name);
    n.push_back("__list_brinvel_resources");
    n.push_back("__read_brinvel_resource");
    return n;
  }();
  return names;
}

bool may_use_panel(const PanelOwnership& tab, const std::optional<std::string>& caller) {
  if (!tab.owner_session_id) return true;
  if (tab.shared_with_all) return true;
  if (caller && *caller == *tab.owner_session_id) return true;
  return caller && tab.shared_with.count(*caller) > 0;
}

void ToolRegistry::add(const std::string& name, ToolFn fn) {
  std::unique_lock lock(mu_);
  tools_[name] = std::make_shared<const ToolFn>(std::move(fn));
}

bool ToolRegistry::has(const std::string& name) const {
  std::shared_lock lock(mu_);
  return tools_.count(name) > 0;
}

void ToolRegistry::set_browser_hooks(BrowserHooks hooks) {
  std::unique_lock lock(mu_);
  browser_ = std::move(hooks);
}

BrowserHooks ToolRegistry::browser_hooks() const {
  std::shared_lock lock(mu_);
  return browser_;
}

ToolResult ToolRegistry::dispatch(const std::string& tool, const ToolContext& ctx, const Json& args) const {
  const auto& names = executor_tool_names();
  if (std::find(names.begin(), names.end(), tool) == names.end()) return ToolError{"notfound", "未知工具 " + tool};
  if (ctx.scope) {
    if (project_tools().count(tool)) return ToolError{"denied", kProjectToolsNeedFullScope};
    if (task_tools().count(tool)) return ToolError{"denied", kTaskToolsNeedFullScope};
  }
  std::shared_ptr<const ToolFn> fn;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(tool);
    if (it != tools_.end()) fn = it->second;
  }
  // A tool of the catalogue whose family has not been built into this program.
  if (!fn) return ToolError{"unsupported", tool + ": not available yet"};
  return (*fn)(ctx, args);
}

void register_builtin_tools(ToolRegistry& registry) {
  registry.add("ping", ping);
  register_session_tools(registry);
  register_knowledge_tools(registry);
}

std::optional<std::string> arg_text(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> arg_bool(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> arg_u64(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::uint64_t arg_clamped(const Json& args, std::string_view key, std::uint64_t fallback, std::uint64_t lo,
                          std::uint64_t hi) {
  auto v = arg_u64(args, key);
  if (!v) return fallback;
  return std::clamp(*v, lo, hi);
}

Result<std::string, ToolError> require_text_arg(const Json& args, std::string_view key) {
  auto v = arg_text(args, key);
  if (!v || text::trim(*v).empty()) return ToolError{"error", "缺少必填参数 " + std::string(key)};
  return *v;
}

bool scope_allows_local(const TokenScope& scope) { return !scope || scope->count(kLocalWorkspace) > 0; }

ToolError classify_error_message(const std::string& text) {
  static constexpr const char* kTags[] = {"notfound", "timeout", "denied", "blocked", "approval", "unsupported", "error"};
  for (const char* tag : kTags) {
    std::string bracketed = std::string("[") + tag + "]";
    if (text.rfind(bracketed, 0) == 0) {
      std::string_view rest(text);
      rest.remove_prefix(bracketed.size());
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r'))
        rest.remove_prefix(1);
      return ToolError{tag, std::string(rest)};
    }
  }
  return ToolError{"error", text};
}

ToolError tool_error(std::string message) { return ToolError{"error", std::move(message)}; }

ToolError storage_error(const AppError& e) { return ToolError{"error", e.text()}; }

Result<bool, ToolError> emit_event(const ToolContext& ctx, const std::string& event, const Json& payload) {
  if (!ctx.emit) return false;
  auto r = ctx.emit(event, payload);
  if (!r.ok()) return ToolError{"error", "emit 失败: " + r.error().text()};
  return true;
}

Json sorted_keys(Json value) { return ::brinvel::sorted_keys(value); }

}  // namespace brinvel::mcp_host
