#include "memories/generate.h"

#include <poll.h>
#include <unistd.h>

#include <thread>

#include "agents/paths.h"
#include "base/fs.h"
#include "base/line_splitter.h"
#include "base/log.h"
#include "base/piped_child.h"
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
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    std::error_code ec2;
    if (it->is_directory(ec2) && !it->is_symlink(ec2)) {
      if (auto hit = find_below(it->path(), id, suffix)) return hit;
    } else if (name.find(id) != std::string::npos && text::ends_with(name, suffix)) {
      return it->path();
    }
  }
  return std::nullopt;
}

AppError fail(std::string text) { return AppError::other(std::move(text)); }

}  // namespace

std::optional<stdfs::path> locate_session_transcript(const std::string& provider, const std::string& session_id) {
  if (!providers::is_safe_session_id(session_id)) return std::nullopt;
  if (provider == agents::kCodex.id) {
    auto home = agents::codex_home_dir();
    return home.ok() ? find_below(*home / "sessions", session_id, ".jsonl") : std::nullopt;
  }
  if (provider == agents::kGemini.id) {
    auto home = agents::gemini_home_dir();
    return home.ok() ? find_below(*home / "tmp", session_id, ".json") : std::nullopt;
  }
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
  auto copy = folder / (req.session_id + ".jsonl");
  std::error_code ec;
  stdfs::copy_file(*transcript, copy, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return fail("复制会话记录失败: " + AppError::io_message(ec));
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
  if (req.path) cmd.env["PATH"] = *req.path;
  if (req.provider == agents::kClaude.id || req.provider == agents::kClaude.executable) {
    if (auto dir = agents::claude_config_dir(); dir.ok()) cmd.env["CLAUDE_CONFIG_DIR"] = dir->string();
  }
  process::PipedOptions po;
  po.own_process_group = true;
  po.null_stdin = true;
  auto spawned = process::spawn_piped(cmd, po);
  if (!spawned.ok()) return fail("启动 Claude CLI 失败: " + spawned.error().text());
  auto child = std::move(*spawned);
  int out_fd = child->take_stdout();
  int err_fd = child->take_stderr();
  if (out_fd < 0) {
    if (err_fd >= 0) ::close(err_fd);
    return fail("无法获取 CLI 输出流");
  }
  std::string stderr_text;
  std::thread err_reader([err_fd, &stderr_text] {
    text::LineSplitter lines(kGenerateLog, "memory agent stderr");
    char buf[8192];
    for (;;) {
      auto n = ::read(err_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (auto& l : lines.push(std::string_view(buf, static_cast<std::size_t>(n)))) stderr_text += l + "\n";
    }
    if (auto rest = lines.finish()) stderr_text += *rest + "\n";
    ::close(err_fd);
  });

  agents::AnswerReader reader(call.stream_json);
  text::LineSplitter lines(kGenerateLog, "memory agent");
  auto deadline = std::chrono::steady_clock::now() + req.limit;
  bool timed_out = false;
  auto feed = [&](const std::string& line) {
    if (reader.feed(line) && on_chunk) on_chunk(reader.answer());
  };
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out_fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    auto n = ::read(out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (auto& l : lines.push(std::string_view(buf, static_cast<std::size_t>(n)))) feed(l);
  }
  if (!timed_out) {
    if (auto rest = lines.finish()) feed(*rest);
  }
  ::close(out_fd);
  if (timed_out) (void)child->kill();  // the whole group: the agent and what it started
  auto status = child->wait();
  err_reader.join();
  if (timed_out) return fail("AI 记忆生成超时（" + std::to_string(req.limit.count()) + " 秒），已结束 CLI");
  if (!status.success()) {
    auto e = std::string(text::trim(stderr_text));
    if (e.empty()) e = std::string(text::trim(reader.answer()));
    if (e.empty()) e = "Claude CLI 执行失败（未知原因）";
    log::error(kGenerateLog, "[AI记忆] CLI 失败: " + e);
    return fail(e);
  }
  auto answer = std::string(text::trim(reader.answer()));
  if (answer.empty()) return fail("AI 未生成任何内容");
  return answer;
}

}  // namespace brinvel::memories
