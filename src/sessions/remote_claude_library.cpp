// A host's Claude Code transcripts: listed, found, titled, read, deleted,
// brought over into a private copy for the chain readers, and added to the
// session list.
#include "agents/agent.h"
#include "agents/paths.h"
#include "sessions/remote_library.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/text.h"
#include "base/uuid.h"
#include "database/record_row.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/store_common.h"
#include "providers/utils.h"
#include "sessions/analysis.h"
#include "sessions/host_conversations.h"
#include "sessions/host_transcripts.h"
#include "sessions/records.h"
#include "sessions/remote_library_parts.h"

namespace brinvel::sessions {

namespace {

namespace stdfs = std::filesystem;
namespace claude = providers::claude;
using providers::CliSession;
using text::shell_single_quote;
using OptText = std::optional<std::string>;

// The transcripts named `sid` in any project folder of the host.
std::string transcript_candidates_script(const std::string& sid) {
  return std::string("for f in ") + kProjects + "/*/" + shell_single_quote(sid + ".jsonl") +
         "; do [ -e \"$f\" ] && printf '%s\\n' \"$f\"; done; true";
}

// As the local reader chooses: the project's own folder, else the first one holding the id.
OptText pick_transcript(const std::string& listing, const std::string& project_path) {
  const std::string wanted = claude::encode_claude_project_dir(project_path);
  OptText first;
  for (auto line : text::split(listing, '\n')) {
    std::string path(text::trim(line));
    if (path.empty()) continue;
    auto slash = path.rfind('/');
    auto dir_end = slash == std::string::npos ? 0 : slash;
    auto dir_start = path.rfind('/', dir_end ? dir_end - 1 : 0);
    std::string dir = path.substr(dir_start == std::string::npos ? 0 : dir_start + 1,
                                  dir_end - (dir_start == std::string::npos ? 0 : dir_start + 1));
    if (!project_path.empty() && (dir == wanted || dir.find(wanted) != std::string::npos)) return path;
    if (!first) first = path;
  }
  return first;
}

OptText first_user_prompt_in_lines(std::string_view lines) {
  bool caveat = false;
  for (auto raw : text::split(lines, '\n')) {
    auto j = providers::parse_json_line(text::trim(raw));
    if (!j) continue;
    if (auto p = claude::first_user_prompt_text(*j, caveat)) return p;
  }
  return std::nullopt;
}

// ---- the library ----------------------------------------------------------------------

class ShellSessionLibrary final : public RemoteSessionLibrary {
 public:
  ShellSessionLibrary(std::shared_ptr<remote::RemoteShell> shell, std::string host_id,
                      std::shared_ptr<platform::AppState> state, std::shared_ptr<HostTranscripts> transcripts)
      : shell_(std::move(shell)),
        host_id_(std::move(host_id)),
        state_(std::move(state)),
        transcripts_(std::move(transcripts)) {}

  Result<bool> claude_session_exists(const std::string&, const std::string& sid) override {
    TRY(require_plain_id(sid));
    TRY_ASSIGN(auto r, run(*shell_, transcript_candidates_script(sid), kLookupLimit, kDigestCeiling, {}));
    return !text::trim(r.out).empty();
  }

  Result<OptText> claude_session_title(const std::string& sid) override {
    TRY(require_plain_id(sid));
    TRY_ASSIGN(auto path, locate("", sid));
    if (!path) return OptText{};
    const std::string f = shell_single_quote(*path);
    TRY_ASSIGN(auto r, run(*shell_,
                           "head -c 32768 " + f + " | base64; echo '===TAIL==='; tail -c 65536 " + f + " | base64",
                           kLookupLimit, kDigestCeiling, {}));
    auto split = r.out.find("===TAIL===");
    if (split == std::string::npos) return OptText{};
    TRY_ASSIGN(auto head, decode_b64(std::string_view(r.out).substr(0, split)));
    TRY_ASSIGN(auto tail, decode_b64(std::string_view(r.out).substr(split + 10)));
    const std::string head_text = text::lossy_utf8(head);
    return claude_title_from(tail, [&]() -> Result<OptText> { return first_user_prompt_in_lines(head_text); });
  }

  Result<std::string> read_claude_transcript(const std::string& project_path, const std::string& sid) override {
    TRY(require_plain_id(sid));
    TRY_ASSIGN(auto path, locate(project_path, sid));
    if (!path) return err("远程会话文件不存在: " + sid);
    // The candidate is ".../projects/<folder>/<id>.jsonl".
    const auto slash = path->rfind('/');
    const auto folder_start = slash == std::string::npos || slash == 0 ? std::string::npos : path->rfind('/', slash - 1);
    if (folder_start == std::string::npos) return err("远程会话文件不存在: " + sid);
    TRY_ASSIGN(auto text, read_remote_claude_project_file(*shell_, path->substr(folder_start + 1, slash - folder_start - 1),
                                                          sid + ".jsonl"));
    if (!text) return err("远程会话文件不存在: " + sid);
    return std::move(*text);
  }

  Status<> delete_claude_session_file(const std::string& sid) override {
    return delete_remote_session_file(*shell_, sid);
  }

  // What the readers need of the session's project folder: a /clear goes on
  // in another transcript of the same folder, which the chain reading finds
  // by the heads and times as it does here; the chain comes over whole.
  Status<> with_claude_project_copy(const std::string& project_path, const std::string& sid,
                                    const std::function<Status<>(const stdfs::path&)>& use) override {
    TRY(require_plain_id(sid));
    return transcripts_->with_session(project_path, sid, use);
  }

  Result<std::vector<CliSession>> scan_agent_sessions(const std::string& provider_id,
                                                      const std::vector<std::string>& hints) override {
    if (provider_id == agents::kClaude.id) {
      TRY_ASSIGN(auto scanned, scan_claude_conversations());
      return std::move(scanned.sessions);
    }
    if (provider_id == agents::kCodex.id) {
      TRY_ASSIGN(auto r, run(*shell_, codex_scan_script(), kScanLimit, kTranscriptCeiling,
                             scan_timeout("扫描 Codex rollout", kScanLimit)));
      return parse_remote_codex_scan(r.out, std::nullopt);
    }
    if (provider_id == agents::kGemini.id) {
      // The newest chats of either layout with projects.json, read by the
      // Gemini provider as this machine's discovery reads its own.
      const std::string pick = gemini_projects_pick() + "; find ./tmp " + gemini_chat_tests() +
                               " -print0";
      return gemini_sessions_on_host(*shell_, pick, "扫描 Gemini 会话", [&](const providers::GeminiProvider& gemini) {
        return gemini.list_all_sessions_with_hints(hints);
      });
    }
    return std::vector<CliSession>{};
  }

  // Every transcript of the host, kept copies of, where this machine's
  // listing reads each (title, times, message count) and links the
  // transcripts that go on after /clear, as it does for its own.
  Result<ScannedClaudeConversations> scan_claude_conversations() override {
    ScannedClaudeConversations out;
    TRY(transcripts_->with_all([&](const stdfs::path& copy, const std::string& host_projects) -> Status<> {
      TRY_ASSIGN(out, claude_conversations_of_copy(copy, host_projects));
      return ok_unit();
    }));
    return out;
  }

  Result<std::uint64_t> sync_remote_sessions() override {
    if (!state_) return err("会话库不可用");
    const db::Database& db = state_->db;
    const std::string workspace = platform::WorkspaceRef::remote(host_id_).to_string();
    TRY_ASSIGN(auto listing, transcripts_->list_all());
    const auto& listed = listing.files;
    std::set<std::string> known;
    {
      TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
      TRY_ASSIGN(auto st, guard->prepare("SELECT claude_session_id FROM sessions WHERE COALESCE(workspace_id, "
                                         "'local') = ?1 AND claude_session_id IS NOT NULL"));
      TRY(st.bind_all(workspace));
      TRY_ASSIGN(int id_col, db::column_index(st, "claude_session_id"));
      for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(auto id, st.text(id_col));
        known.insert(id);
      }
    }
    // The folders holding a transcript the list does not know come over, so
    // that a conversation continued after /clear becomes one row, as
    // discovery offers it.
    // A transcript an earlier sync read and left out (the start of a chain
    // with a row) is read again only once it changed.
    std::set<std::string> folders;
    for (const auto& f : listed) {
      auto sid = f.name.substr(0, f.name.size() - 6);
      if (sid.empty() || known.count(sid) || !providers::is_safe_session_id(sid)) continue;
      std::lock_guard lk(settled_mu_);
      auto it = settled_.find(f.folder + "/" + f.name);
      if (it == settled_.end() || it->second != std::pair{f.size, f.mtime_ns}) folders.insert(f.folder);
    }
    if (folders.empty()) return std::uint64_t{0};
    std::vector<CliSession> fresh;
    TRY(transcripts_->with_folders(folders, [&](const stdfs::path& copy, const std::string& host_projects) -> Status<> {
      TRY_ASSIGN(auto scanned, claude_conversations_of_copy(copy, host_projects));
      fresh = conversations_to_add(scanned, known);
      return ok_unit();
    }));
    {
      std::lock_guard lk(settled_mu_);
      for (const auto& f : listed)
        if (folders.count(f.folder)) settled_[f.folder + "/" + f.name] = {f.size, f.mtime_ns};
    }
    std::uint64_t added = 0;
    for (const auto& c : fresh) {
      NewSession s;
      s.id = uuid::new_v4();
      s.title = c.title.value_or("新会话");
      s.project_path = c.project_path;
      s.claude_session_id = c.id;
      s.provider_id = agents::kClaude.id;
      s.workspace_id = workspace;
      if (db_insert_session(db, s).ok()) ++added;
    }
    return added;
  }

  // Every transcript of the host, its kept copies brought up to date, read
  // by this machine's search: the hits are the local ones for the same files,
  // capped at `max_results` as here.
  Result<std::string> search_claude_transcripts_json(const std::string& query, std::uint64_t max_results) override {
    if (query.empty() || max_results == 0) return std::string("[]");
    std::string reply;
    TRY(transcripts_->with_all([&](const stdfs::path& copy, const std::string&) -> Status<> {
      TRY_ASSIGN(reply, search_transcripts_json(copy, query, max_results));
      return ok_unit();
    }));
    return reply;
  }

 private:
  Result<OptText> locate(const std::string& project_path, const std::string& sid) {
    TRY_ASSIGN(auto r, run(*shell_, transcript_candidates_script(sid), kLookupLimit, kDigestCeiling, {}));
    return pick_transcript(r.out, project_path);
  }

  std::shared_ptr<remote::RemoteShell> shell_;
  std::string host_id_;
  std::shared_ptr<platform::AppState> state_;
  std::shared_ptr<HostTranscripts> transcripts_;
  // The transcripts ("<folder>/<file>") the sync has read, with the size and
  // time it read them at.
  std::mutex settled_mu_;
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> settled_;
};

}  // namespace

std::shared_ptr<RemoteSessionLibrary> shell_session_library(std::shared_ptr<remote::RemoteShell> shell,
                                                            std::string host_id,
                                                            std::shared_ptr<platform::AppState> state,
                                                            std::shared_ptr<HostTranscripts> transcripts) {
  return std::make_shared<ShellSessionLibrary>(std::move(shell), std::move(host_id), std::move(state),
                                               std::move(transcripts));
}

Status<> delete_remote_session_file(remote::RemoteShell& shell, const std::string& session_id) {
  const bool plain = !session_id.empty() && std::all_of(session_id.begin(), session_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain) return err("非法的会话 ID: " + session_id);
  TRY(run(shell,
          "find " + kProjects + " -type f -name '" + session_id + ".jsonl' -delete 2>/dev/null; true",
          kLookupLimit, kDigestCeiling, {}));
  return ok_unit();
}

Result<std::optional<std::string>> read_remote_claude_project_file(remote::RemoteShell& shell,
                                                                   const std::string& project_dir,
                                                                   const std::string& file_name) {
  if (project_dir.find("..") != std::string::npos || file_name.find("..") != std::string::npos ||
      file_name.find('/') != std::string::npos)
    return err("非法的项目/文件名");
  const std::string word = remote::remote_path_word(agents::remote_path(agents::kClaude, "projects/" + project_dir + "/" + file_name));
  // Base64 keeps every byte intact through the channel; 44: no such file.
  TRY_ASSIGN(auto r, run(shell, "f=" + word + "; [ -f \"$f\" ] || exit 44; base64 < \"$f\"", kReadLimit,
                         kTranscriptCeiling, {}));
  if (r.status == 44) return std::optional<std::string>{};
  if (r.status != 0)
    return err("远程读取失败 (exit=" + std::to_string(r.status) + ")：" + std::string(text::trim(r.err)));
  TRY_ASSIGN(auto bytes, decode_b64(r.out));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace brinvel::sessions
