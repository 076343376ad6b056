// The broker's two tools beyond a project's files: `ask_project` hands a task
// to a headless Claude Code run inside the project (its own CLAUDE.md, skills
// and hooks take part), `recall_project_experience` answers what the
// workbench already knows of the project (its memories and sessions).
#include <chrono>

#include "agents/argv.h"
#include "agents/paths.h"
#include "agents/launch_env.h"
#include "base/casefold.h"
#include "base/process.h"
#include "base/path_arg.h"
#include "base/text.h"
#include "base/text_arg.h"
#include "database/settings.h"
#include "mcp_tool/tool.h"
#include "memories/store.h"
#include "project_broker/paths.h"
#include "project_broker/tools.h"
#include "providers/enhanced_path.h"
#include "sessions/records.h"
#include "project_broker/setting_decls.h"

namespace brinvel::project_broker {

// A key for comparing project paths, not a path to open: outer blanks and trailing separators go,
// backslashes become '/' and case is folded, so "C:\Work\App\" and "c:/work/app" meet. Both sides
// of a comparison must pass through here. "/" and a blank text both end as the empty key.
std::string normalize_project_key(std::string_view path) {
  std::string s(text::trim(path));
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  std::replace(s.begin(), s.end(), '\\', '/');
  return text::fold_case(s);
}

namespace {

using mcp_tool::ToolError;
using mcp_tool::ToolResult;

constexpr const char* kAskDisabled =
    "ask_project 已在「设置 → MCP 接入」里关闭（它会在目标项目内起一个 headless claude）。要用请去打开（默认开）；"
    "一般了解/读/改请用 inspect_project / read_project_file / edit_project_file。";

}  // namespace

std::vector<std::string> ask_project_args(bool bypass, const std::string& prompt) {
  // "--" ends the options: a prompt that begins with "-" stays the prompt.
  // Without the user's leave the run may only read (its approvals stay on and
  // nobody can answer them in a headless run, so anything else is refused).
  // The prompt is typed as the agent would take it from a person: never a
  // shell line or a command of its own.
  const std::string typed = agents::typed_prompt(agents::kClaude, prompt);
  if (bypass) return {"-p", std::string(agents::kClaude.approval_bypass_flag), "--", typed};
  // Naming the mode on the command line keeps a different mode from the settings from taking its
  // place.
  return {"-p", "--allowedTools", "Read", "--permission-mode", "default", "--", typed};
}

namespace {

// The argument records of the tools below: what agents may pass.
struct RecallExperienceArgs {
  FolderPath path;
  std::optional<std::string> query;
  // Only "deep", in any ASCII case, asks for the long memory texts; any other word reads as
  // "cheap" instead of being refused, and the depth in the answer shows which was taken.
  std::optional<std::string> depth;
  static constexpr const char* record_name = "RecallExperienceArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("path", &RecallExperienceArgs::path, "目标项目根目录绝对路径（须与 Brinvel 记录的项目路径一致）。"),
      mcp_tool::arg("query", &RecallExperienceArgs::query, "想回忆的主题 / 关键词；省略 = 列该项目最近的记忆与会话。"),
      mcp_tool::arg("depth", &RecallExperienceArgs::depth,
                    "\"cheap\"（默认，记忆首段 + 会话头）或 \"deep\"（记忆返回更长正文）。"));
};

struct AskProjectArgs {
  FolderPath path;
  NonBlank prompt;
  std::optional<std::uint32_t> timeout_sec;
  static constexpr const char* record_name = "AskProjectArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("path", &AskProjectArgs::path, "目标项目根目录绝对路径。"),
                      mcp_tool::arg("prompt", &AskProjectArgs::prompt, "交给\"目标项目里的 AI\"的指令 / 问题。"),
                      mcp_tool::arg("timeout_sec", &AskProjectArgs::timeout_sec, "超时秒数，默认 120，范围 15-600。"));
};

// Runs claude in the target folder and holds the caller until the run ends or its time is up. The
// refusals come first, so a switched-off tool or a missing folder starts no process. A run that
// printed something is returned even when it did not succeed, with ok set to false.
ToolResult ask_project(const mcp_tool::ToolContext& ctx, const AskProjectArgs& a) {
  if (ctx.db) {
    auto enabled = db::read_setting(ctx.db->conn, kAskProjectEnabled);
    if (enabled.ok() && !*enabled) return ToolError{ToolError::Kind::Denied, kAskDisabled};
  }
  const std::string& path = a.path;
  const std::string& prompt = a.prompt;
  std::error_code ec;
  // False for a missing path, for a plain file and for a folder that cannot be examined, so these
  // share one answer.
  if (!stdfs::is_directory(path, ec)) return ToolError{ToolError::Kind::NotFound, "目标项目目录不存在: " + path};
  auto timeout = mcp_tool::clamped(a.timeout_sec, 120, 15, 600);

  // Asked once and used for both the arguments and the note below, so the answer cannot describe
  // another mode than the one the run had.
  const bool bypass = mcp_tool::approval_bypass_allowed(ctx);
  process::Command cmd("claude", ask_project_args(bypass, prompt));
  cmd.cwd = stdfs::path(path);
  cmd.env["PATH"] = providers::build_enhanced_path();
  if (auto dir = agents::claude_config_dir(); dir.ok()) cmd.env["CLAUDE_CONFIG_DIR"] = dir->string();
  // Applied last, so a variable of the same name replaces the PATH or CLAUDE_CONFIG_DIR set above;
  // moving this loop up would reverse that.
  for (const auto& [k, v] : agents::launch_env_of(ctx.service<agents::LaunchEnvironment>().get(), agents::kClaude.id))
    cmd.env[k] = v;
  process::RunOptions opts;
  opts.timeout = std::chrono::seconds(timeout);
  opts.grace = std::chrono::seconds(2);
  opts.kill_after_grace = true;  // the agent's whole process group, its tools included
  auto started = std::chrono::steady_clock::now();
  auto run = process::run(cmd, opts);
  if (!run.ok()) {
    // Each case returns, so the lines below may read run as a success. A new failure kind needs a
    // case of its own, or control would leave the switch and dereference a failed result.
    switch (run.error().kind) {
      case process::RunFailure::StartFailed:
        return ToolError{ToolError::Kind::Error, "启动 claude 失败（确认已装 Claude Code 且在 PATH）: " + run.error().message};
      case process::RunFailure::TimedOut:
        return ToolError{ToolError::Kind::Timeout, "ask_project 超时（" + std::to_string(timeout) +
                                        "s）：目标项目内的 claude 未在时限内完成，可调大 timeoutSec"};
      case process::RunFailure::WaitFailed:
        return ToolError{ToolError::Kind::Error, "等待 claude 退出失败: " + run.error().message};
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto answer = std::string(text::trim(text::lossy_utf8(run->out)));
  // Silence is a failure even with exit code 0: the error then reads "exit=Some(0)", or
  // "exit=None" when the process did not exit by itself, with up to 400 characters of stderr as
  // the clue.
  if (answer.empty()) {
    std::string code = run->status.exited ? "Some(" + std::to_string(run->status.code) + ")" : "None";
    return ToolError{ToolError::Kind::Error, "claude 无输出（exit=" + code + "）。stderr: " +
                                  truncate_chars(text::lossy_utf8(run->err), 400).first};
  }
  return Json{{"answer", answer},
              {"durationMs", ms.count()},
              {"note", std::string("由目标项目内 headless `claude -p` 生成：真加载该项目 CLAUDE.md/skills、真触发其 hooks。") +
                           (bypass ? "用户已允许跳过审批（可读可改），仅 Full scope 可用。"
                                   : "只读运行（用户未在设置里允许跳过审批），仅 Full scope 可用。")},
              {"ok", run->status.success()}};
}

// Filters memories and sessions by the same query in two passes. A memory passes when its title,
// content or tags contain it, a session when its title or last message does; a blank query lets
// everything through. Finding nothing is no error: the arrays stay empty and the note says what
// that may mean.
ToolResult recall_project_experience(const mcp_tool::ToolContext& ctx, const RecallExperienceArgs& a) {
  const std::string& path = a.path;
  auto query = std::string(text::trim(a.query.value_or("")));
  bool deep = text::fold_ascii(a.depth.value_or("")) == "deep";
  if (!ctx.db) return ToolError{ToolError::Kind::Error, "数据库不可用"};
  auto key = normalize_project_key(path);
  auto q = text::fold_case(query);
  auto contains = [&](const std::string& hay) { return text::fold_case(hay).find(q) != std::string::npos; };

  auto memories = memories::db_list_project_memories(*ctx.db, path);
  if (!memories.ok()) return mcp_tool::storage_error(memories.error());
  Json from_memory = Json::array();
  for (const auto& m : *memories) {
    // Counts the entries accepted, not those looked at, so a match far down the list still gets in
    // while fewer than 30 are taken.
    if (from_memory.size() >= 30) break;
    if (!q.empty() && !contains(m.title) && !contains(m.content) && !contains(m.tags)) continue;
    std::string snippet;
    if (deep) snippet = ellipsize_chars(m.content, 2000);
    else snippet = snippet_around(m.content, q).value_or(ellipsize_chars(m.content, 160));
    from_memory.push_back(Json{{"category", m.category}, {"id", m.id}, {"snippet", snippet}, {"tags", m.tags},
                               {"title", m.title}});
  }
  auto sessions = sessions::db_list_sessions(*ctx.db);
  if (!sessions.ok()) return mcp_tool::storage_error(sessions.error());
  Json from_sessions = Json::array();
  for (const auto& s : *sessions) {
    if (from_sessions.size() >= 20) break;
    // The list is not limited to this project, so each session is matched by its normalized key;
    // one without a project path never matches.
    if (!s.project_path || normalize_project_key(*s.project_path) != key) continue;
    if (!q.empty() && !contains(s.title) && !(s.last_message && contains(*s.last_message))) continue;
    // The title is tried first, then the last message; when neither gives a snippet the field is
    // null, not left out.
    auto snippet = snippet_around(s.title, q);
    if (!snippet && s.last_message) snippet = snippet_around(*s.last_message, q);
    from_sessions.push_back(Json{{"id", s.id}, {"model", s.model}, {"snippet", snippet ? Json(*snippet) : Json()},
                                 {"title", s.title}});
  }
  return Json{{"depth", deep ? "deep" : "cheap"},
              {"fromMemory", from_memory},
              {"fromSessions", from_sessions},
              {"note", "fromMemory 是已沉淀经验(最值钱)；要某会话细节用 read_session_transcript(id, grep) 取片段(更贵)。"
                       "两边都空 = 可能没历史，或 path 与记录的项目路径不一致。"}};
}

}  // namespace

// The descriptions repeat defaults and result fields kept in the code above, so a change there has
// to be carried into these texts, which are what an agent goes by.
void register_delegate_tools(mcp_tool::ToolRegistry& registry) {
  registry.add(
      mcp_tool::tool<AskProjectArgs>(
          "ask_project",
          "把一个任务/问题委派给『目标项目里的 AI』执行：在该项目目录内起一个 headless `claude -p` "
          "子进程，**真加载它的 CLAUDE.md/skills、真触发它的 hooks**，返回它的回答。这是最忠实的『如同在对方项目里调 "
          "AI』（但最贵：独立计费+上下文；默认只读，用户在设置里允许跳审批时才可读可改）。一般了解/读/改优先用 "
          "inspect_project/read_project_file/edit_project_file "
          "这些轻量工具；只有当你确实需要『让对方项目自己的技能体系+hooks 端到端跑一遍』时才用 ask_project。返回 { ok, "
          "answer, durationMs }。"),
      ask_project, mcp_tool::kProjectToolAccess);
  registry.add(mcp_tool::tool<RecallExperienceArgs>(
                   "recall_project_experience",
                   "回忆『我们以前在某项目怎么解决 X / 有什么决策与教训』——融合 Brinvel 已沉淀的该项目记忆 + "
                   "历史会话（裸读文件给不了的差异化能力）。返回 { fromMemory:[{title,category,snippet}], "
                   "fromSessions:[{id,title,snippet}] }。要某会话细节再用 read_session_transcript(id, grep)。path 须与 "
                   "Brinvel 记录的项目路径一致。"),
               recall_project_experience, mcp_tool::kProjectToolAccess);
}

}  // namespace brinvel::project_broker
