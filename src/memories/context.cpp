/*
 * Turns stored memories and finished sessions into text, in both directions. One path reads a
 * project's memories and builds the prompt block for a new session, adding deployment rules when
 * the project is of a detected kind; a separate call writes such a block to a private file and
 * returns its path. The other path finds a session's transcript, condenses it into a title and a
 * body, and stores that as a memory, which the first path then lists. Apart from the database and
 * the disk, the functions share no state.
 */
#include "memories/context.h"

#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/uuid.h"
#include "providers/project_framework.h"
#include "providers/claude_code/provider.h"
#include "providers/store_common.h"
#include "providers/utils.h"

namespace brinvel::memories {
namespace stdfs = std::filesystem;
namespace {

constexpr const char* kContextLog = "brinvel_lib::commands::memory";

// The separator goes between items only, never after the last: "a" and "b" with "\n" give "a\nb".
// An empty list gives an empty string.
std::string join(const std::vector<std::string>& lines, const char* sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

std::string deployment_part(const std::string& kind) {
  // Neighbouring literals without a comma merge into one bullet, so the commas alone decide where
  // the lines break. Only the first bullet depends on kind.
  return join(
      {
          "## 部署 / 运维纪律（Brinvel 注入）",
          "- 当前项目检测为 **" + kind + "**，通常自带 Dockerfile / docker-compose。",
          "- **远程部署 / 运维**：本机若有 **Wendrel** 的 MCP 工具（`list_servers` / `ssh_exec` / `deploy_run` / "
          "`web_create_proxy` / `web_issue_ssl` / `install_with_secret` 等）→ **优先用 Wendrel 工具**完成（自带 AI 策略 / "
          "审计 / 凭据托管，且部署产物进 Wendrel 工作台可见可管），别自己裸 SSH 堆命令。",
          "- **部署方式：优先 Docker**（用项目自带的 Dockerfile / compose）。若想换方案（服务器内存 / 磁盘紧张、缺 Docker "
          "等）——**先停下把权衡讲给用户、让用户选**，不要自作主张改成原生 apt 安装。",
          "- **内存紧张 ≠ 弃 Docker**：正解是 **加 swap + compose 给容器设 `mem_limit` / JVM `-Xmx` + 仍用 Docker**；原生只是"
          "兜底，且必须用户同意。",
      },
      "\n");
}

std::string memory_part(const std::vector<ProjectMemory>& list) {
  // An empty result tells build_memory_prompt to leave the section out, heading included.
  if (list.empty()) return {};
  std::vector<std::string> lines{"## 项目记忆（来自同项目的其他会话）", ""};
  for (const auto& m : list) {
    // Keeps the first ten characters of created_at, which is the day when the text starts as
    // YYYY-MM-DD. A shorter value is kept whole, since substr from 0 doesn't throw.
    std::string line = "- [" + m.created_at.substr(0, 10) + "] " + m.title + ": " + m.content;
    if (m.jsonl_path) line += "\n  → 详情: " + *m.jsonl_path;
    lines.push_back(std::move(line));
  }
  lines.emplace_back("");
  lines.emplace_back("如需某条记忆的完整上下文，可以用 Read 工具读取对应的 .jsonl 文件。");
  return join(lines, "\n");
}

}  // namespace

// Deployment rules come first, then the memories, with a blank line between them. With neither,
// the prompt is an empty string and still a success; a failed read of the store ends the call
// before anything is built.
Result<std::string> build_memory_prompt(const db::Database& db, const std::string& project_path) {
  TRY_ASSIGN(auto list, db_list_project_memories(db, project_path));
  std::vector<std::string> parts;
  if (auto kind = providers::detect_tarvo_project(project_path)) parts.push_back(deployment_part(kind->second));
  if (auto m = memory_part(list); !m.empty()) parts.push_back(std::move(m));
  return join(parts, "\n\n");
}

SummaryText summary_memory_text(const sessions::SessionSummary& s, const std::string& session_title) {
  SummaryText out;
  if (!s.key_topics.empty()) {
    const auto& first = s.key_topics.front();
    // The title stays within 50 characters: a topic of 50 is kept whole, one of 51 is cut to 47
    // plus the three dots. Counting and cutting go through the provider helpers, not through
    // size(), which counts bytes and could split a Chinese character.
    out.title = providers::char_count(first) > 50 ? std::string(providers::take_chars(first, 47)) + "..." : first;
  } else {
    out.title = session_title.empty() ? "会话摘要" : session_title;
  }
  // Sections without entries are skipped, heading and all. The empty string that ends each section
  // becomes a blank line once joined.
  std::vector<std::string> lines;
  if (!s.key_topics.empty()) {
    lines.emplace_back("## 用户需求");
    for (size_t i = 0; i < s.key_topics.size(); ++i) lines.push_back(std::to_string(i + 1) + ". " + s.key_topics[i]);
    lines.emplace_back("");
  }
  if (!s.files_created.empty() || !s.files_modified.empty()) {
    lines.emplace_back("## 文件变更");
    for (const auto& f : s.files_created) lines.push_back("+ " + f);
    for (const auto& f : s.files_modified) lines.push_back("~ " + f);
    lines.emplace_back("");
  }
  if (!s.commands_executed.empty()) {
    lines.emplace_back("## 关键命令");
    // Only the first five commands are kept, so a session with seven loses the last two.
    for (size_t i = 0; i < s.commands_executed.size() && i < 5; ++i) lines.push_back("$ " + s.commands_executed[i]);
    lines.emplace_back("");
  }
  // This closing line of counts is added unconditionally, so the content is never empty, even for
  // a session without topics, files or commands.
  lines.push_back("---\n" + std::to_string(s.total_messages) + "条消息 | 用户" + std::to_string(s.human_messages) +
                  "条 | AI" + std::to_string(s.assistant_messages) + "条 | 工具调用" +
                  std::to_string(s.tool_use_count) + "次");
  out.content = join(lines, "\n");
  return out;
}

Result<std::optional<ProjectMemory>> auto_summarize_session(const db::Database& db, const std::string& project_path,
                                                            const std::string& session_id,
                                                            const std::string& session_title,
                                                            const std::string& claude_session_id) {
  TRY_ASSIGN(auto transcript, providers::ClaudeCodeProvider::find_claude_transcript(project_path, claude_session_id));
  // Having no transcript is not a failure: it is logged and answered with an empty optional, and
  // nothing is written to the store. A failed search has already returned its error above.
  if (!transcript) {
    log::warn(kContextLog, "未找到会话 " + claude_session_id + " 的 JSONL 文件，跳过自动摘要");
    return std::optional<ProjectMemory>{};
  }
  auto summary = sessions::build_session_summary(*transcript);
  if (!summary.ok()) return AppError::other("解析 JSONL 失败: " + summary.error().message());
  auto text = summary_memory_text(*summary, session_title);
  // The values are matched by position and nearly all are text, so two swapped ones would still
  // compile. text.title is the derived heading, while session_title further on is the session's
  // own name.
  CreateMemoryInput fresh{project_path, text.title,         text.content, "summary", "auto", session_id,
                          session_title, transcript->string(), true};
  TRY_ASSIGN(auto written, upsert_session_summary(db, session_id, fresh));
  return std::optional<ProjectMemory>(std::move(written));
}

Result<stdfs::path> memory_folder() {
  auto dir = fs::private_user_dir("memory");
  if (!dir) return AppError::other("创建临时目录失败: 无法建立仅本用户可用的目录");
  return *dir;
}

Result<std::string> write_memory_prompt_file(const std::string& content, const std::string& session_id) {
  // The id becomes a file name: one plain name, never a path.
  if (!providers::is_safe_session_id(session_id))
    return AppError::invalid_input("非法的会话 ID: " + session_id);
  TRY_ASSIGN(auto dir, memory_folder());
  auto target = dir / ("memory-" + session_id + ".txt");
  // The random part keeps two writers of the same session from sharing a temporary file. It sits
  // in the target's folder so that the rename stays within one file system.
  auto temp = dir / (".memory-" + session_id + "." + uuid::new_v4() + ".tmp");
  if (auto w = fs::create_private_file(temp, content); !w.ok())
    return AppError::other("写入记忆文件失败: " + w.error().message());
  std::error_code ec;
  // The final name is touched only after the whole content has been written, and the rename
  // replaces an earlier file of the same session.
  stdfs::rename(temp, target, ec);
  if (ec) {
    stdfs::remove(temp, ec);
    return AppError::other("写入记忆文件失败: " + AppError::io_message(ec));
  }
  return target.string();
}

}  // namespace brinvel::memories
