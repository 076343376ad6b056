/*
 * Finds the transcript of a session, copies it into the private memory folder and runs an agent's
 * program over that copy to get a summary. generate_ai_memory drives the run:
 * locate_session_transcript picks the source, ai_memory_prompt names the copy in the instructions,
 * and start_one_shot and finish_one_shot run the child and collect its answer. The copy has to
 * exist for as long as the child reads it, so its removal is tied to the scope of that function. A
 * failed step returns a text for the reader, and later steps are not tried.
 */
#include "memories/generate.h"

#include "agents/paths.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "agents/one_shot.h"
#include "memories/context.h"
#include "providers/claude_code/provider.h"
#include "providers/store_common.h"

namespace brinvel::memories {
namespace stdfs = std::filesystem;
namespace {

constexpr const char* kGenerateLog = "brinvel_lib::commands::memory";

// The first file below `dir` (depth first, in listing order) whose name
// holds the id and ends with `suffix`; links are not followed.
std::optional<stdfs::path> find_below(const stdfs::path& dir, const std::string& id, const std::string& suffix) {
  // A missing or unreadable folder sets ec and ends the loop, so it counts as holding no match and
  // is not reported as an error.
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // Kept apart from ec so that a failed type check on one entry does not end the walk over its
    // siblings.
    std::error_code ec2;
    // A linked folder fails this test and is matched by name alone, like a file, so a cycle of
    // links cannot trap the recursion.
    if (it->is_directory(ec2) && !it->is_symlink(ec2)) {
      if (auto hit = find_below(it->path(), id, suffix)) return hit;
    } else if (name.find(id) != std::string::npos && text::ends_with(name, suffix)) {
      // The id may stand anywhere in the name: with id "abc" and suffix ".jsonl", "x-abc.jsonl"
      // matches and "abc.json" does not.
      return it->path();
    }
  }
  return std::nullopt;
}

AppError fail(AppError::Words text) { return AppError::other(std::move(text)); }

}  // namespace

std::optional<stdfs::path> locate_session_transcript(const std::string& provider, const std::string& session_id) {
  // Checked before anything else because the id is compared with file names here and becomes part
  // of a file name in generate_ai_memory.
  if (!providers::is_safe_session_id(session_id)) return std::nullopt;
  if (provider == agents::kCodex.id) {
    auto home = agents::codex_home_dir();
    return home.ok() ? find_below(*home / "sessions", session_id, ".jsonl") : std::nullopt;
  }
  if (provider == agents::kGemini.id) {
    auto home = agents::gemini_home_dir();
    return home.ok() ? find_below(*home / "tmp", session_id, ".json") : std::nullopt;
  }
  // Any provider id other than the two above ends up here, and a failed look-up gives none, just
  // as an unresolved home folder does.
  auto found = providers::ClaudeCodeProvider::find_claude_transcript("", session_id);
  return found.ok() ? *found : std::nullopt;
}

std::string ai_memory_prompt(const std::string& transcript_copy) {
  return "请用 Read 工具阅读会话记录文件 " + transcript_copy +
         " ，用简洁的中文总结：\n1. 这次会话做了什么（关键决策、实现/修复了什么）\n2. 对未来开发有价值的经验教训\n3. "
         "重要的架构决策或技术选型\n\n只输出摘要内容，不要解释过程，不要客套话。控制在 500 字以内。";
}

Result<std::string> generate_ai_memory(const GenerateRequest& req,
                                       const std::function<void(const std::string&)>& on_chunk) {
  log::info(kGenerateLog, "[AI记忆] provider=" + req.provider + ", session_id=" + req.session_id);
  auto transcript = locate_session_transcript(req.provider, req.session_id);
  if (!transcript)
    return fail("未找到会话记录文件: provider=" + req.provider + ", session_id=" + req.session_id);
  log::info(kGenerateLog, "[AI记忆] 找到会话文件: " + transcript->string());
  TRY_ASSIGN(auto folder, memory_folder());
  // The id can serve as a file name because an id refused by is_safe_session_id has already ended
  // the call above. The copy is named ".jsonl" even when the source is a ".json" file.
  auto copy = folder / (req.session_id + ".jsonl");
  // The transcript holds the person's conversation: the copy is private and
  // never seen half written by the agent reading it.
  if (auto w = fs::copy_file_atomic(*transcript, copy, fs::AtomicWriteOptions{.backup = false, .private_file = true});
      !w.ok())
    return fail("复制会话记录失败: " + w.error().text());
  // Created once the copy exists, so each return below removes it. It is declared before `child`
  // and therefore destroyed after it. The error_code form keeps a failed removal from throwing out
  // of the destructor.
  struct RemoveCopy {
    stdfs::path p;
    ~RemoveCopy() {
      std::error_code e;
      stdfs::remove(p, e);
    }
  } remove_copy{copy};
  log::info(kGenerateLog, "[AI记忆] 临时文件: " + copy.string());
  log::info(kGenerateLog, "[AI记忆] 工作目录: " + req.project_path);

  // The transcript is outside input: the agent reads it with its read-only
  // tools, the way commit drafts run, never with its approvals bypassed.
  auto call = agents::agent_call(req.provider, ai_memory_prompt(copy.string()));
  process::Command cmd(req.program, call.args);
  cmd.cwd = stdfs::path(req.project_path);
  for (const auto& [k, v] : req.env) cmd.env[k] = v;
  // Applied after req.env, so an explicit path replaces a PATH given there.
  if (req.path) cmd.env["PATH"] = *req.path;
  // Claude may be named by its id or its executable. If its config folder cannot be resolved, the
  // variable stays as req.env left it.
  if (req.provider == agents::kClaude.id || req.provider == agents::kClaude.executable) {
    if (auto dir = agents::claude_config_dir(); dir.ok()) cmd.env["CLAUDE_CONFIG_DIR"] = dir->string();
  }
  auto spawned = agents::start_one_shot(cmd);
  if (!spawned.ok()) return fail("启动 Claude CLI 失败: " + spawned.error().text());
  auto child = std::move(*spawned);
  agents::OneShotRead how;
  how.stream_json = call.stream_json;
  how.limit = req.limit;
  how.log_target = kGenerateLog;
  how.peer = "memory agent";
  how.on_answer = on_chunk;
  auto run = agents::finish_one_shot(*child, how);
  if (!run.ok()) return fail(run.error().text());
  const bool timed_out = run->timed_out;
  const auto& status = run->status;
  const auto& stderr_text = run->stderr_text;
  // Tested before the exit status, so a run ended by the limit is reported with that limit (600
  // seconds by default) and not as a general CLI failure.
  if (timed_out) return fail("AI 记忆生成超时（" + std::to_string(req.limit.count()) + " 秒），已结束 CLI");
  if (!status.success()) {
    // The reason is taken from stderr, then from the answer in case the program printed its error
    // there, and last from a fixed text, so the message is not blank.
    auto e = std::string(text::trim(stderr_text));
    if (e.empty()) e = std::string(text::trim(run->answer));
    if (e.empty()) e = "Claude CLI 执行失败（未知原因）";
    log::error(kGenerateLog, "[AI记忆] CLI 失败: " + e);
    return fail(e);
  }
  auto answer = std::string(text::trim(run->answer));
  // A successful exit with only blanks as output is still a failure; a caller that gets a value
  // gets non-empty text.
  if (answer.empty()) return fail("AI 未生成任何内容");
  return answer;
}

}  // namespace brinvel::memories
