// The session library of one SSH host: its seams (shell_remote_host), and
// each agent's own store on the host, found, listed, titled and read by
// small bounded scripts.
#include "sessions/remote_library.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "agents/agent.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/uuid.h"
#include "providers/antigravity/provider.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/codebuddy/provider.h"
#include "providers/codex/provider.h"
#include "providers/gemini/provider.h"
#include "providers/grok/provider.h"
#include "providers/kimi_code/provider.h"
#include "providers/opencode/provider.h"
#include "providers/pi/provider.h"
#include "providers/utils.h"
#include "sessions/remote_library_parts.h"

namespace brinvel::sessions {

namespace {

namespace stdfs = std::filesystem;
namespace claude = providers::claude;
using providers::CliSession;
using text::shell_single_quote;
using OptText = std::optional<std::string>;

}  // namespace

// One bounded command; its time-out is told with `timeout_text` when given
// (the shell reports a time limit reached by its error kind).
Result<remote::RemoteExec> run(remote::RemoteShell& shell, const std::string& script, std::chrono::seconds limit,
                               std::size_t ceiling, const std::string& timeout_text) {
  auto r = shell.exec_bounded(script, limit, ceiling);
  if (!r.ok() && !timeout_text.empty() && r.error().kind() == AppError::Kind::TimedOut)
    return err(AppError::timed_out(timeout_text));
  return r;
}

std::string scan_timeout(const std::string& label, std::chrono::seconds limit) {
  return "远端" + label + "超时（" + std::to_string(limit.count()) + "s）";
}

Status<> require_plain_id(const std::string& id) {
  if (!providers::is_safe_session_id(id)) return err(providers::unsafe_session_id_error(id));
  return ok_unit();
}

Result<std::string> decode_b64(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  return encoding::base64_decode(compact);
}

namespace {

constexpr const char* kCodexUserLines =
    "grep -E '\"type\": *\"(turn_context|user_message)\"|\"type\": *\"response_item\".*\"role\": *\"user\"' \"$f\" "
    "2>/dev/null | grep -v -E '\"text\": *\"(# AGENTS\\.md|<environment_context>|<permissions|<collaboration_mode>|"
    "<user_instructions>|<recommended_plugins>|<turn_aborted>|<user_shell_command>)' | head -n 6";

// ---- the agents' own stores ------------------------------------------------------------

// Sets d to the folder of a Grok session on the host, or exits 3: the
// folder named by the id, else the one whose summary.json records it (the
// id the local store lists), as grok_session_info reads it.
std::string grok_session_dir_script(const std::string& ref) {
  return "R=\"$HOME/" + std::string(agents::kGrok.default_home) + "/sessions\"; d=$(find \"$R\" -mindepth 2 -maxdepth 2 -type d -name '" + ref +
         "' 2>/dev/null | head -n 1); [ -n \"$d\" ] || { f=$(grep -l -F -e '\"" + ref +
         "\"' \"$R\"/*/*/summary.json 2>/dev/null | head -n 1); [ -n \"$f\" ] && d=${f%/summary.json}; }; "
         "[ -n \"$d\" ] || exit 3; ";
}

// How a session of an agent is found on the host: a script printing something
// (`expected` exactly, or anything when empty) when it is there.
struct ExistenceCheck {
  std::string script;
  std::string expected;
  std::string timeout_text;
};

std::optional<ExistenceCheck> existence_check(const std::string& agent, const std::string& ref) {
  const auto label = [](const char* what) { return scan_timeout(what, kLookupLimit); };
  if (agent == agents::kCodex.id)
    return ExistenceCheck{"find \"" + std::string(agents::kCodex.remote_home) + "/sessions\" -type f -name '*" + ref +
                              "*.jsonl' 2>/dev/null | head -n 1",
                          "", "远端查找 Codex rollout 超时"};
  if (agent == agents::kGrok.id) return ExistenceCheck{grok_session_dir_script(ref) + "echo \"$d\"", "", "远端查找 Grok 会话超时"};
  if (agent == agents::kKimiCode.id)
    return ExistenceCheck{"H=\"$HOME/.kimi-code\"; d=$(find \"$H/sessions\" -mindepth 2 -maxdepth 2 -type d -name '" +
                              ref + "' 2>/dev/null | head -n 1); [ -n \"$d\" ] && [ -f \"$d/agents/main/wire.jsonl\" ] && echo yes",
                          "yes", "远端查找 Kimi 会话超时"};
  if (agent == agents::kCodeBuddy.id)
    return ExistenceCheck{"find \"" + std::string(agents::kCodeBuddy.remote_home) + "/projects\" -maxdepth 2 -type f -name '" + ref +
                              ".jsonl' 2>/dev/null | head -n 1",
                          "", label("查找 CodeBuddy 会话")};
  if (agent == agents::kPi.id)
    // Pi names a file "<time>_<id>.jsonl": its id is the part after the "_".
    return ExistenceCheck{"find \"" + std::string(agents::kPi.remote_home) + "/sessions\" -maxdepth 2 -type f \\( -name '" +
                              ref + ".jsonl' -o -name '*_" + ref + ".jsonl' \\) 2>/dev/null | head -n 1",
                          "", label("查找 Pi 会话")};
  if (agent == agents::kGemini.id)
    return ExistenceCheck{"grep -rl --include='*.json' -F '\"" + ref + "\"' \"" + std::string(agents::kGemini.remote_home) + "/tmp\" 2>/dev/null | head -n 1",
                          "", label("查找 Gemini 会话")};
  if (agent == agents::kAntigravity.id)
    return ExistenceCheck{"[ -f \"" + std::string(agents::kAntigravity.remote_home) + "/brain/" + ref +
                              "/.system_generated/logs/transcript.jsonl\" ] && echo OK",
                          "OK", label("查找 Antigravity 会话")};
  return std::nullopt;
}

class ShellProviderSessions final : public providers::RemoteProviderSessions {
 public:
  ShellProviderSessions(std::shared_ptr<remote::RemoteShell> shell, std::shared_ptr<RemoteSessionLibrary> claude,
                        std::function<std::optional<RemoteToolEnv>()> tool_env)
      : shell_(std::move(shell)), claude_(std::move(claude)), tool_env_(std::move(tool_env)) {}

  Result<bool> session_exists(const std::string& provider_id, const std::string& ref,
                              const std::string& project_path) override {
    if (provider_id == agents::kClaude.id || provider_id.empty()) {
      // The id becomes part of a path: only a plain name is looked up.
      if (!providers::is_safe_session_id(ref)) return false;
      TRY_ASSIGN(auto r, run(*shell_,
                             std::string("[ -f ") + kProjects + "/" +
                                 shell_single_quote(claude::encode_claude_project_dir(project_path)) + "/" +
                                 shell_single_quote(ref + ".jsonl") + " ] && echo YES; true",
                             kLookupLimit, kDigestCeiling, {}));
      return text::trim(r.out) == "YES";
    }
    // OpenCode keeps no file per session: its own list answers, and the id is
    // compared, never put into a command.
    if (provider_id == agents::kOpenCodeData.id) {
      TRY_ASSIGN(auto ids, opencode_ids());
      return std::find(ids.begin(), ids.end(), ref) != ids.end();
    }
    // The id goes into the script as it is: only a plain name is looked up.
    if (!providers::is_safe_session_id(ref)) return false;
    auto check = existence_check(provider_id, ref);
    if (!check) return false;
    TRY_ASSIGN(auto r, run(*shell_, check->script, kLookupLimit, kDigestCeiling, check->timeout_text));
    const auto out = text::trim(r.out);
    return check->expected.empty() ? !out.empty() : out == check->expected;
  }

  // How many messages each listed transcript holds, counted as the local
  // listing counts them over the lines that can count (a user's or the
  // assistant's record without a tool result), which the host picks out;
  // a transcript is asked for again only once its size or time changed.
  Status<> count_claude_messages(const std::vector<RemoteSessionFile>& files) {
    std::string names;
    {
      std::lock_guard lk(counts_mu_);
      for (const auto& f : files) {
        auto it = counts_.find(f.project_dir + "/" + f.file_name);
        if (it == counts_.end() || it->second.size != f.size || it->second.modified != f.modified)
          names += " " + shell_single_quote("./" + f.project_dir + "/" + f.file_name);
      }
    }
    if (names.empty()) return ok_unit();
    TRY_ASSIGN(auto r, run(*shell_,
                           std::string("cd ") + kProjects + " 2>/dev/null || exit 0; for f in" + names +
                               "; do echo \"===CCFILE===$f\"; grep -E '\"type\": *\"(user|human|assistant)\"' \"$f\" "
                               "2>/dev/null | grep -v -F '\"type\":\"tool_result\"' | base64; done",
                           kScanLimit, kTranscriptCeiling, scan_timeout("统计 Claude 会话消息", kScanLimit)));
    std::map<std::string, std::uint32_t> counted;
    for (std::size_t at = r.out.find("===CCFILE===./"); at != std::string::npos;) {
      const auto line_end = r.out.find('\n', at);
      if (line_end == std::string::npos) break;
      std::string name = r.out.substr(at + 14, line_end - at - 14);
      const auto next = r.out.find("===CCFILE===./", line_end);
      auto lines = decode_b64(std::string_view(r.out).substr(line_end + 1, next == std::string::npos ? std::string::npos
                                                                                                   : next - line_end - 1));
      if (lines.ok()) counted[name] = claude::count_messages_in_lines(*lines);
      at = next;
    }
    std::lock_guard lk(counts_mu_);
    for (const auto& f : files) {
      auto key = f.project_dir + "/" + f.file_name;
      if (auto c = counted.find(key); c != counted.end()) counts_[key] = CountedFile{f.size, f.modified, c->second};
    }
    return ok_unit();
  }

  // A project's Claude Code transcripts as the local listing gives them: the
  // files of its own folder (every folder for an empty path), each with its
  // time and its message count.
  Result<std::vector<CliSession>> list_claude_project(const std::string& project_path) {
    TRY_ASSIGN(auto files, list_remote_claude_session_files(*shell_));
    const std::string folder = claude::encode_claude_project_dir(project_path);
    std::erase_if(files, [&](const RemoteSessionFile& f) {
      return !text::ends_with(f.file_name, ".jsonl") || f.file_name.size() <= 6 ||
             f.file_name.find('/') != std::string::npos || f.project_dir.find("..") != std::string::npos ||
             (!project_path.empty() && f.project_dir != folder);
    });
    TRY(count_claude_messages(files));
    std::lock_guard lk(counts_mu_);
    std::vector<CliSession> out;
    for (const auto& f : files) {
      CliSession s;
      s.id = f.file_name.substr(0, f.file_name.size() - 6);
      s.provider_id = "claude-code";
      s.project_path = f.project_dir;
      s.created_at = s.updated_at = std::to_string(f.modified);
      if (auto c = counts_.find(f.project_dir + "/" + f.file_name); c != counts_.end()) s.message_count = c->second.count;
      s.file_path = "~/.claude/projects/" + f.project_dir + "/" + f.file_name;
      out.push_back(std::move(s));
    }
    providers::sort_newest_first(out);
    return out;
  }

  Result<std::vector<CliSession>> list_sessions(const std::string& provider_id,
                                                const std::string& project_path) override {
    if (provider_id == agents::kCodeBuddy.id || provider_id == agents::kGemini.id || provider_id == agents::kPi.id)
      return list_project_files(provider_id, project_path);
    if (provider_id == agents::kGrok.id) {
      TRY_ASSIGN(auto r, run(*shell_, grok_listing_script(), kLookupLimit, kDigestCeiling, "远端扫描 Grok 会话超时"));
      return parse_remote_grok_listing(r.out, project_path);
    }
    if (provider_id == agents::kAntigravity.id) {
      TRY_ASSIGN(auto r, run(*shell_, antigravity_listing_script(), kLookupLimit, kDigestCeiling,
                             scan_timeout("扫描 Antigravity 会话", kLookupLimit)));
      return parse_remote_antigravity_listing(r.out, project_path);
    }
    if (provider_id == agents::kKimiCode.id) {
      TRY_ASSIGN(auto r, run(*shell_, kimi_listing_script(), kLookupLimit, kDigestCeiling, "远端读取 Kimi 索引超时"));
      return parse_remote_kimi_listing(r.out, project_path);
    }
    if (provider_id == agents::kOpenCodeData.id) return list_opencode();
    if (provider_id == agents::kClaude.id) return list_claude_project(project_path);
    if (provider_id != agents::kCodex.id) return std::vector<CliSession>{};
    TRY_ASSIGN(auto r, run(*shell_, codex_listing_script(), kLookupLimit, kDigestCeiling,
                           "远端扫描 Codex rollout 超时"));
    std::vector<CliSession> out;
    const std::string wanted = claude::normalize_slashes(project_path);
    for (const auto& rec : marker_records(r.out, "===CXSESS===", "---META---")) {
      auto path = field_of(rec, "PATH");
      if (!path) continue;
      const auto lines_at = rec.body.find("---LINES---");
      const std::string_view body = text::trim(std::string_view(rec.body).substr(0, lines_at));
      const auto first_line = text::trim(body.substr(0, body.find('\n')));
      auto meta = providers::parse_codex_session_meta(first_line);
      if (!meta || meta->cwd.empty() || claude::normalize_slashes(meta->cwd) != wanted) continue;
      const auto mtime = epoch_text(int_field(rec, "MTIME"));
      CliSession s;
      s.id = !meta->id.empty() ? meta->id : providers::codex_id_from_rollout_name(file_stem(*path).value_or(""));
      if (s.id.empty()) continue;
      s.provider_id = "codex";
      s.project_path = project_path;
      auto ts = providers::parse_rfc3339(meta->timestamp);
      s.created_at = ts ? epoch_text(*ts) : mtime;
      s.updated_at = mtime;
      s.file_path = *path;
      if (lines_at != std::string::npos)
        if (auto lines = decode_b64(std::string_view(rec.body).substr(lines_at + 11)); lines.ok()) {
          auto facts = providers::codex_listing_facts(text::lossy_utf8(*lines));
          s.title = std::move(facts.title);
          s.message_count = facts.message_count;
        }
      out.push_back(std::move(s));
    }
    return out;
  }

  // CodeBuddy, Gemini and Pi keep a folder per project: its newest files are the sessions.
  Result<std::vector<CliSession>> list_project_files(const std::string& agent, const std::string& project_path) {
    const bool gemini = agent == agents::kGemini.id;
    std::string script, label;
    if (gemini) {
      script = project_files_script("\"" + std::string(agents::kGemini.remote_home) + "/tmp/" +
                                        providers::gemini_project_hash(project_path) + "/chats\"",
                                    "*.json", "===GMSESS===",
                                    "grep -o '\"sessionId\"[[:space:]]*:[[:space:]]*\"[^\"]*\"' \"$f\" 2>/dev/null | "
                                    "head -n 1; echo; ");
      label = "扫描 Gemini 会话";
    } else if (agent == agents::kPi.id) {
      script = project_files_script("\"" + std::string(agents::kPi.remote_home) + "/sessions/\"" +
                                        shell_single_quote(providers::pi_project_dir_name(project_path)),
                                    "*.jsonl", "===PISESS===", "head -n 1 \"$f\" 2>/dev/null; echo; ");
      label = "扫描 Pi 会话";
    } else {
      script = project_files_script("\"" + std::string(agents::kCodeBuddy.remote_home) + "/projects/\"" +
                                        shell_single_quote(providers::codebuddy_project_dir_name(project_path)),
                                    "*.jsonl", "===CBSESS===", "");
      label = "扫描 CodeBuddy 会话";
    }
    TRY_ASSIGN(auto r, run(*shell_, script, kLookupLimit, kDigestCeiling, scan_timeout(label, kLookupLimit)));
    if (agent == agents::kPi.id) return parse_remote_pi_listing(r.out, project_path);
    std::vector<CliSession> out;
    for (const auto& rec : marker_records(r.out, gemini ? "===GMSESS===" : "===CBSESS===", "---BODY---")) {
      auto file = field_of(rec, "FILE");
      if (!file) continue;
      OptText id = gemini ? quoted_value_after_colon(text::trim(rec.body)) : std::nullopt;
      if (!id) id = file_stem(*file);
      if (!id) continue;
      CliSession s;
      s.id = *id;
      s.provider_id = agent;
      s.project_path = project_path;
      s.created_at = s.updated_at = epoch_text(int_field(rec, "MTIME"));
      s.file_path = *file;
      out.push_back(std::move(s));
    }
    return out;
  }

  // How a command line runs one of the host's agents: the host's PATH
  // exported first, then the program's probed path (else its name), quoted.
  struct ProgramLine {
    std::string prefix;
    std::string exe;
  };
  ProgramLine program_line(const std::string& program) const {
    const auto env = tool_env_ ? tool_env_() : std::nullopt;
    ProgramLine l{{}, program};
    if (env && !env->path.empty()) l.prefix = "export PATH=" + shell_single_quote(env->path) + " && ";
    if (env)
      if (auto it = env->tool_paths.find(program); it != env->tool_paths.end() && !it->second.empty())
        l.exe = it->second;
    l.exe = shell_single_quote(l.exe);
    return l;
  }

  // The agent with its arguments (quoted by the caller), by default under the lookup limit.
  Result<remote::RemoteExec> run_with_path(const std::string& program, const std::string& args,
                                           std::chrono::seconds limit = kLookupLimit,
                                           std::size_t ceiling = kDigestCeiling) {
    const auto l = program_line(program);
    return run(*shell_, l.prefix + l.exe + " " + args, limit, ceiling,
               "远端命令超时（" + std::to_string(limit.count()) + "s）: " + program + " " + args);
  }

  Result<std::vector<std::string>> opencode_ids() {
    TRY_ASSIGN(auto r, run_with_path("opencode", "session list"));
    return providers::opencode_session_ids(r.out);
  }

  // The first three sessions of OpenCode's list, each from its export cut before the messages.
  Result<std::vector<CliSession>> list_opencode() {
    TRY_ASSIGN(auto ids, opencode_ids());
    if (ids.size() > 3) ids.resize(3);
    if (ids.empty()) return std::vector<CliSession>{};
    std::string words;
    for (const auto& id : ids) words += (words.empty() ? "" : " ") + shell_single_quote(id);
    const auto l = program_line("opencode");
    const std::string line = l.prefix + "for __id in " + words + "; do echo '===OCSESS==='; " + l.exe +
                             " export \"$__id\" 2>/dev/null | sed -n '/\"messages\"/q;p'; done";
    TRY_ASSIGN(auto r, run(*shell_, line, kLookupLimit, kDigestCeiling, "远端批量 export 超时"));
    return parse_remote_opencode_exports(r.out);
  }

  Result<OptText> session_title(const std::string& provider_id, const std::string& ref,
                                const std::string&) override {
    if (provider_id == agents::kClaude.id || provider_id.empty()) return claude_->claude_session_title(ref);
    if (provider_id == agents::kCodex.id) {
      TRY(require_plain_id(ref));
      TRY_ASSIGN(auto r, run(*shell_,
                             "f=$(find \"" + std::string(agents::kCodex.remote_home) + "/sessions\" -type f -name '*" + ref +
                                 "*.jsonl' 2>/dev/null | head -n 1); [ -n \"$f\" ] || exit 3; " + kCodexUserLines +
                                 " | head -c 262144",
                             kLookupLimit, kDigestCeiling, "远端读取 Codex rollout 超时"));
      if (r.status == 3) return OptText{};
      return providers::codex_title_from_lines(r.out);
    }
    if (provider_id == agents::kCodeBuddy.id || provider_id == agents::kGemini.id || provider_id == agents::kGrok.id || provider_id == agents::kKimiCode.id) {
      TRY(require_plain_id(ref));
      const auto [script, timeout_text] = title_script(provider_id, ref);
      TRY_ASSIGN(auto r, run(*shell_, script, kLookupLimit, kDigestCeiling, timeout_text));
      // "exit 3": the session's file is not on the host.
      if (r.status == 3) return OptText{};
      return title_from_output(provider_id, r.out);
    }
    return OptText{};
  }

  Result<std::string> search_sessions_json(const std::string& agent, const std::string& query,
                                           std::size_t max_results) override {
    if (agent == agents::kOpenCodeData.id)
      return max_results == 0 ? std::string("[]") : search_opencode_on_host(*shell_, query, max_results);
    auto store = agent_search_store(agent);
    if (!store) return err("远程主机上暂不能搜索此 Agent 的会话: " + agent);
    if (max_results == 0) return std::string("[]");
    return search_on_host(*shell_, *store, query, max_results);
  }

  // The session's file comes over whole into a private temporary copy, where
  // the agent's own reader reads it as it reads this machine's.
  Result<std::vector<providers::CliMessage>> read_messages(const std::string& agent, const std::string& ref,
                                                           const std::string&) override {
    TRY(require_plain_id(ref));
    // OpenCode's messages are in its database: its own export gives them.
    if (agent == agents::kOpenCodeData.id) {
      TRY_ASSIGN(auto r, run_with_path("opencode", "export " + shell_single_quote(ref), kReadLimit, kTranscriptCeiling));
      auto exported = parse_truncated_json_object(r.out);
      if (!exported) return err("远程会话不存在: " + ref);
      return providers::opencode_export_messages(*exported);
    }
    std::string locate;
    if (agent == agents::kCodex.id)
      locate = "f=$(find \"" + std::string(agents::kCodex.remote_home) + "/sessions\" -type f -name '*" + ref +
               "*.jsonl' 2>/dev/null | head -n 1); ";
    else if (agent == agents::kGrok.id)
      locate = grok_session_dir_script(ref) + "f=\"$d/updates.jsonl\"; ";
    else if (agent == agents::kKimiCode.id)
      locate = "d=$(find \"$HOME/.kimi-code/sessions\" -mindepth 2 -maxdepth 2 -type d -name '" + ref +
               "' 2>/dev/null | head -n 1); [ -n \"$d\" ] || exit 3; f=\"$d/agents/main/wire.jsonl\"; ";
    else if (agent == agents::kPi.id)
      locate = "f=$(find \"" + std::string(agents::kPi.remote_home) + "/sessions\" -maxdepth 2 -type f \\( -name '" + ref +
               ".jsonl' -o -name '*_" + ref + ".jsonl' \\) 2>/dev/null | head -n 1); ";
    else if (agent == agents::kCodeBuddy.id)
      locate = "f=$(find \"" + std::string(agents::kCodeBuddy.remote_home) + "/projects\" -maxdepth 2 -type f -name '" + ref +
               ".jsonl' 2>/dev/null | head -n 1); ";
    else if (agent == agents::kGemini.id)
      locate = "f=$(grep -rl --include='*.json' -F '\"" + ref + "\"' \"" + std::string(agents::kGemini.remote_home) + "/tmp\" 2>/dev/null | "
               "head -n 1); ";
    else if (agent == agents::kAntigravity.id)
      locate = "f=\"" + std::string(agents::kAntigravity.remote_home) + "/brain/" + ref + "/.system_generated/logs/transcript.jsonl\"; ";
    else
      return err("远程主机上暂不能读取此 Agent 的会话: " + agent);
    TRY_ASSIGN(auto r, run(*shell_, locate + "[ -n \"$f\" ] && [ -f \"$f\" ] || exit 3; base64 < \"$f\"", kReadLimit,
                           kTranscriptCeiling, {}));
    if (r.status == 3) return err("远程会话文件不存在: " + ref);
    if (r.status != 0)
      return err("远程读取失败 (exit=" + std::to_string(r.status) + ")：" + std::string(text::trim(r.err)));
    TRY_ASSIGN(auto bytes, decode_b64(r.out));
    auto dir = providers::private_temp_dir("brinvel-remote-sessions");
    if (!dir.ok()) return err("写入临时文件失败: " + dir.error().message());
    const stdfs::path copy = *dir / ("read-" + uuid::new_v4());
    auto w = providers::write_new_private_file(copy, bytes);
    if (!w.ok() || !*w) return err("写入临时文件失败: " + (w.ok() ? std::string("File exists") : w.error().message()));
    Result<std::vector<providers::CliMessage>> messages = std::vector<providers::CliMessage>{};
    if (agent == agents::kCodex.id) messages = providers::read_codex_rollout_messages(copy);
    else if (agent == agents::kGrok.id) messages = providers::read_grok_updates(copy);
    else if (agent == agents::kKimiCode.id) messages = providers::scan_kimi_wire(copy).messages;
    else if (agent == agents::kPi.id) messages = providers::PiProvider().read_messages_of_file(copy);
    else if (agent == agents::kCodeBuddy.id) messages = providers::CodeBuddyProvider().read_messages_of_file(copy);
    else if (agent == agents::kAntigravity.id)
      messages = providers::antigravity_messages_of(providers::transcript_entries_of_file(copy));
    else if (auto chat = providers::read_gemini_session_file(copy)) messages = providers::gemini_messages_of(*chat);
    else messages = err("Gemini 会话文件解析失败: " + ref);
    ::unlink(copy.c_str());
    return messages;
  }

  // What each agent's title is read from on the host, and its time-out text.
  static std::pair<std::string, std::string> title_script(const std::string& agent, const std::string& ref) {
    const auto session_dir = [&](const std::string& root) {
      return "d=$(find \"" + root + "\" -mindepth 2 -maxdepth 2 -type d -name '" + ref +
             "' 2>/dev/null | head -n 1); [ -n \"$d\" ] || exit 3; ";
    };
    if (agent == agents::kCodeBuddy.id)
      return {"f=$(find \"" + std::string(agents::kCodeBuddy.remote_home) + "/projects\" -maxdepth 2 -type f -name '" + ref +
                  ".jsonl' 2>/dev/null | head -n 1); [ -n \"$f\" ] || exit 3; head -c 65536 \"$f\"",
              scan_timeout("读取 CodeBuddy 会话", kLookupLimit)};
    if (agent == agents::kGemini.id)
      return {"f=$(grep -rl --include='*.json' -F '\"" + ref +
                  "\"' \"" + std::string(agents::kGemini.remote_home) + "/tmp\" 2>/dev/null | head -n 1); [ -n \"$f\" ] || exit 3; "
                  "head -c 2097152 \"$f\"",
              scan_timeout("读取 Gemini 会话", kLookupLimit)};
    if (agent == agents::kGrok.id)
      return {grok_session_dir_script(ref) +
                  "echo '---SUMMARY---'; cat \"$d/summary.json\" 2>/dev/null; echo; echo '---FIRSTUSER---'; "
                  "grep -m 1 -F 'user_message_chunk' \"$d/updates.jsonl\" 2>/dev/null | head -c 262144",
              "远端读取 Grok 会话超时"};
    return {session_dir("$HOME/.kimi-code/sessions") +
                "grep -m 1 -F '\"turn.prompt\"' \"$d/agents/main/wire.jsonl\" 2>/dev/null | head -c 262144",
            "远端读取 Kimi 会话超时"};
  }

  static OptText title_from_output(const std::string& agent, const std::string& out) {
    if (agent == agents::kCodeBuddy.id) return providers::transcript_lines_title(out);
    if (agent == agents::kGemini.id) {
      auto chat = providers::parse_json_line(text::trim(out));
      return chat ? providers::first_message_preview(*chat) : std::nullopt;
    }
    if (agent == agents::kGrok.id) {
      const auto at = out.find("---SUMMARY---");
      const std::string rest = at == std::string::npos ? std::string() : out.substr(at + 13);
      const auto split = rest.find("---FIRSTUSER---");
      auto summary = providers::parse_json_line(text::trim(rest.substr(0, split)));
      if (!summary) return std::nullopt;
      const std::string first_user = split == std::string::npos ? std::string() : rest.substr(split + 15);
      return providers::pick_summary_title(*summary, providers::acp_user_message_text(first_user));
    }
    for (auto raw : text::split(out, '\n')) {
      auto line = text::trim(raw);
      // Lines carrying tool snapshots are long and never hold the prompt.
      if (line.size() > 4096 && (line.find("\"llm.tools_snapshot\"") != std::string_view::npos ||
                                 line.find("\"profile.bind\"") != std::string_view::npos))
        continue;
      auto event = providers::parse_json_line(line);
      if (!event) continue;
      if (auto title = providers::prompt_text_from_event(*event)) return title;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<remote::RemoteShell> shell_;
  std::shared_ptr<RemoteSessionLibrary> claude_;
  std::function<std::optional<RemoteToolEnv>()> tool_env_;
  // The message counts of the host's transcripts, by "<folder>/<file>", with
  // the size and time they were counted at.
  struct CountedFile {
    std::uint64_t size = 0, modified = 0;
    std::uint32_t count = 0;
  };
  std::mutex counts_mu_;
  std::map<std::string, CountedFile> counts_;
};

}  // namespace

RemoteHost shell_remote_host(std::shared_ptr<remote::RemoteShell> shell, std::string host_id,
                             std::shared_ptr<platform::AppState> state,
                             std::function<std::optional<RemoteToolEnv>()> tool_env) {
  auto library = shell_session_library(shell, std::move(host_id), std::move(state));
  auto providers_side = std::make_shared<ShellProviderSessions>(shell, library, std::move(tool_env));
  return RemoteHost{library, providers_side};
}

}  // namespace brinvel::sessions
