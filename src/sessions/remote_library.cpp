// The session library of one SSH host: its seams (shell_remote_host, and the
// listener that connects them as the host's shell comes and goes), and
// each agent's own store on the host, found, listed, titled and read by
// small bounded scripts.
#include "sessions/remote_library.h"
#include "sessions/remote.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>

#include <unistd.h>

#include "agents/agent.h"
#include "agents/paths.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "providers/antigravity/provider.h"
#include "providers/claude_code/provider.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/codebuddy/provider.h"
#include "providers/codex/provider.h"
#include "providers/gemini/provider.h"
#include "providers/grok/provider.h"
#include "providers/kimi_code/provider.h"
#include "providers/opencode/provider.h"
#include "providers/pi/provider.h"
#include "providers/utils.h"
#include "sessions/archive.h"
#include "sessions/discovery.h"
#include "sessions/host_transcripts.h"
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
                               std::size_t ceiling, const std::string& timeout_text,
                               const std::optional<std::string>& input) {
  auto r = shell.exec_bounded(script, limit, ceiling, input);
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

constexpr const char* kLibraryTarget = "brinvel_lib::sessions::remote_library";
// What stands before each session's file when several come over at once,
// and in place of one longer than kHostCopiedWhole (it comes over alone).
constexpr std::string_view kCopyMark = "===COPY===";
constexpr std::string_view kCopyTooLong = "---TOOLONG---";
// Between a session's facts and its file's bytes.
constexpr std::string_view kBodyMark = "===BODY===";
// A listing's sessions come over together while each is this short, so
// that a host's whole listing stays far under a transcript's ceiling.
constexpr std::size_t kHostCopiedWhole = 1u << 20;

constexpr const char* kCodexUserLines =
    "grep -E '\"type\": *\"(turn_context|user_message)\"|\"type\": *\"response_item\".*\"role\": *\"user\"' \"$f\" "
    "2>/dev/null | grep -v -E '\"text\": *\"(# AGENTS\\.md|<environment_context>|<permissions|<collaboration_mode>|"
    "<user_instructions>|<recommended_plugins>|<turn_aborted>|<user_shell_command>)' | head -n 6";

// ---- the agents' own stores ------------------------------------------------------------

// Sets `var` to the first path `find` (a find command without its action)
// names, whole: a name's line feeds are kept (only the one find ends it
// with is dropped, the "x" guarding any of its own at its end); empty when
// none.
std::string first_found(const char* var, const std::string& find) {
  const std::string v(var);
  return v + "=$(" + find + " -print -quit 2>/dev/null; echo x); " + v + "=${" + v + "%x}; " + v + "=${" + v +
         "%?}; ";
}

// Sets d to the folder of a Grok session on the host, or exits 3: the
// folder named by the id, else the one whose summary.json records it (the
// id the local store lists), as grok_session_info reads it.
std::string grok_session_dir_script(const std::string& ref) {
  return "R=\"" + agents::remote_path(agents::kGrok, "sessions") + "\"; " +
         first_found("d", "find \"$R\" -mindepth 2 -maxdepth 2 -type d -name '" + ref + "'") +
         "[ -n \"$d\" ] || for s in \"$R\"/*/*/summary.json; do grep -q -F -e '\"" + ref +
         "\"' \"$s\" 2>/dev/null && { d=${s%/summary.json}; break; }; done; "
         "[ -n \"$d\" ] || exit 3; ";
}

// How a session of an agent is found on the host: a script printing something
// (`expected` exactly, or anything when empty) when it is there.
struct ExistenceCheck {
  std::string script;
  std::string expected;
  std::string timeout_text;
};

// ---- each agent's store on a host, by its own layout ------------------------------------

using Messages = Result<std::vector<providers::CliMessage>>;

std::string label_of(const char* what) { return scan_timeout(what, kLookupLimit); }

std::string codex_find(const std::string& ref) {
  return "find \"" + std::string(agents::kCodex.remote_home) + "/sessions\" -type f -name '*" + ref + "*.jsonl'";
}
// Pi names a file "<time>_<id>.jsonl": its id is the part after the "_".
std::string pi_find(const std::string& ref) {
  return "find \"" + std::string(agents::kPi.remote_home) + "/sessions\" -maxdepth 2 -type f \\( -name '" + ref +
         ".jsonl' -o -name '*_" + ref + ".jsonl' \\)";
}
std::string codebuddy_find(const std::string& ref) {
  return "find \"" + std::string(agents::kCodeBuddy.remote_home) + "/projects\" -maxdepth 2 -type f -name '" + ref +
         ".jsonl'";
}
// Gemini CLI's chat files that name the session (its header, or an older
// chat's document), picked in its home on the host as its copies are.
std::string gemini_grep(const std::string& ref) {
  return "cd \"" + std::string(agents::kGemini.remote_home) + "\" 2>/dev/null && " + gemini_session_pick(ref);
}
std::string kimi_session_dir(const std::string& ref) {
  return first_found("d", "find \"" + agents::remote_path(agents::kKimiCode, "sessions") +
                              "\" -mindepth 2 -maxdepth 2 -type d -name '" + ref + "'");
}
std::string antigravity_transcript(const std::string& ref) {
  return std::string(agents::kAntigravity.remote_home) + "/brain/" + ref + "/.system_generated/logs/transcript.jsonl";
}

std::optional<ExistenceCheck> codex_exists(const std::string& ref) {
  return ExistenceCheck{codex_find(ref) + " 2>/dev/null | head -n 1", "", "远端查找 Codex rollout 超时"};
}
std::optional<ExistenceCheck> grok_exists(const std::string& ref) {
  return ExistenceCheck{grok_session_dir_script(ref) + "echo \"$d\"", "", "远端查找 Grok 会话超时"};
}
std::optional<ExistenceCheck> kimi_exists(const std::string& ref) {
  return ExistenceCheck{kimi_session_dir(ref) + "[ -n \"$d\" ] && [ -f \"$d/agents/main/wire.jsonl\" ] && echo yes", "yes",
                        "远端查找 Kimi 会话超时"};
}
std::optional<ExistenceCheck> codebuddy_exists(const std::string& ref) {
  return ExistenceCheck{codebuddy_find(ref) + " 2>/dev/null | head -n 1", "", label_of("查找 CodeBuddy 会话")};
}
std::optional<ExistenceCheck> pi_exists(const std::string& ref) {
  return ExistenceCheck{pi_find(ref) + " 2>/dev/null | head -n 1", "", label_of("查找 Pi 会话")};
}
std::optional<ExistenceCheck> gemini_exists(const std::string& ref) {
  return ExistenceCheck{gemini_grep(ref) + " 2>/dev/null | head -n 1", "", label_of("查找 Gemini 会话")};
}
std::optional<ExistenceCheck> antigravity_exists(const std::string& ref) {
  return ExistenceCheck{"[ -f \"" + antigravity_transcript(ref) + "\" ] && echo OK", "OK", label_of("查找 Antigravity 会话")};
}

// Scripts that set f to the session's file (or exit 3).
std::string codex_locate(const std::string& ref) { return first_found("f", codex_find(ref)); }
std::string grok_locate(const std::string& ref) { return grok_session_dir_script(ref) + "f=\"$d/updates.jsonl\"; "; }
std::string kimi_locate(const std::string& ref) {
  return kimi_session_dir(ref) + "[ -n \"$d\" ] || exit 3; f=\"$d/agents/main/wire.jsonl\"; ";
}
std::string pi_locate(const std::string& ref) { return first_found("f", pi_find(ref)); }
std::string codebuddy_locate(const std::string& ref) {
  return first_found("f", codebuddy_find(ref));
}
std::string antigravity_locate(const std::string& ref) { return "f=\"" + antigravity_transcript(ref) + "\"; "; }

// The agents' own readers, on the private copy of the session's file.
Messages codex_read(const stdfs::path& copy, const std::string&) { return providers::read_codex_rollout_messages(copy); }
Messages grok_read(const stdfs::path& copy, const std::string&) { return providers::read_grok_updates(copy); }
Messages kimi_read(const stdfs::path& copy, const std::string&) { return providers::scan_kimi_wire(copy).messages; }
// What comes over with a listed session's file besides its bytes: the
// file's times on the host (a copy's own are the copy's), and the file the
// store reads beside it, when it has one.
struct CopyFacts {
  providers::FileTimes times;
  OptText beside;
};
// A Kimi Code row as the local listing makes it of the same files: the title
// its index line does not name, and its times from the state file beside
// the log, the log's record of its start, or the log file's times.
void kimi_row_of_copy(CliSession& row, const stdfs::path& copy, const CopyFacts& facts) {
  const auto scan = providers::scan_kimi_wire(copy);
  if (!row.title) row.title = scan.title;
  std::optional<Json> state;
  if (facts.beside) {
    Json j = Json::parse(*facts.beside, nullptr, false);
    if (!j.is_discarded()) state = std::move(j);
  }
  providers::date_kimi_session(row, state, scan, facts.times);
}
// The state file in the session's folder (`locate` sets d).
std::string kimi_state_beside(const std::string&) { return "\"$d/state.json\""; }
// The conversation's database, which holds the title the agent stored.
std::string antigravity_database_beside(const std::string& id) {
  return "\"" + std::string(agents::kAntigravity.remote_home) + "/conversations/" + id + ".db\"";
}
// An Antigravity row titled and dated as the local listing makes it: by the
// whole transcript and the title its database stores (read from a private
// copy laid out as the agent's folder).
void antigravity_row_of_copy(CliSession& row, const stdfs::path& copy, const CopyFacts& facts) {
  const auto entries = providers::transcript_entries_of_file(copy);
  std::optional<providers::AntigravityMetadata> meta;
  if (facts.beside && providers::is_safe_session_id(row.id)) {
    if (auto folder = new_private_copy_folder("agy"); folder.ok()) {
      std::error_code ec;
      stdfs::create_directories(*folder / "conversations", ec);
      if (providers::write_new_private_file(*folder / "conversations" / (row.id + ".db"), *facts.beside).ok())
        meta = providers::read_conversation_metadata_in(*folder, row.id);
      stdfs::remove_all(*folder, ec);
    }
  }
  row.title = providers::antigravity_display_title(meta, entries);
  providers::date_antigravity_session(row, entries, facts.times);
}
// A CodeBuddy row as the local listing makes it of the same file: titled,
// counted and dated by its records, else by the host's last write of it.
void codebuddy_row_of_copy(CliSession& row, const stdfs::path& copy, const CopyFacts& facts) {
  if (!facts.times.modified) return;
  auto listed = providers::CodeBuddyProvider().row_of_file(copy, {*facts.times.modified, 0}, row.project_path);
  row.title = std::move(listed.title);
  row.created_at = std::move(listed.created_at);
  row.updated_at = std::move(listed.updated_at);
}
Messages pi_read(const stdfs::path& copy, const std::string&) { return providers::PiProvider().read_messages_of_file(copy); }
Messages codebuddy_read(const stdfs::path& copy, const std::string&) {
  return providers::CodeBuddyProvider().read_messages_of_file(copy);
}
Messages antigravity_read(const stdfs::path& copy, const std::string&) {
  return providers::antigravity_messages_of(providers::transcript_entries_of_file(copy));
}

// What a title is read from on the host, with its time-out text, and the reading of it.
struct TitleScript {
  std::string script;
  std::string timeout_text;
};
TitleScript codebuddy_title_script(const std::string& ref) {
  return {first_found("f", codebuddy_find(ref)) + "[ -n \"$f\" ] || exit 3; head -c 65536 \"$f\"",
          scan_timeout("读取 CodeBuddy 会话", kLookupLimit)};
}
TitleScript grok_title_script(const std::string& ref) {
  return {grok_session_dir_script(ref) +
              "echo '---SUMMARY---'; cat \"$d/summary.json\" 2>/dev/null; echo; echo '---FIRSTUSER---'; "
              "grep -m 1 -F 'user_message_chunk' \"$d/updates.jsonl\" 2>/dev/null | head -c 262144",
          "远端读取 Grok 会话超时"};
}
TitleScript kimi_title_script(const std::string& ref) {
  return {kimi_session_dir(ref) + "[ -n \"$d\" ] || exit 3; " +
              "grep -m 1 -F '\"turn.prompt\"' \"$d/agents/main/wire.jsonl\" 2>/dev/null | head -c 262144",
          "远端读取 Kimi 会话超时"};
}
TitleScript codex_title_script(const std::string& ref) {
  return {first_found("f", codex_find(ref)) + "[ -n \"$f\" ] || exit 3; " + kCodexUserLines +
              " | head -c 262144",
          "远端读取 Codex rollout 超时"};
}

OptText codex_title_from(const std::string& out) { return providers::codex_title_from_lines(out); }
OptText codebuddy_title_from(const std::string& out) { return providers::transcript_lines_title(out); }
OptText grok_title_from(const std::string& out) {
  const auto at = out.find("---SUMMARY---");
  const std::string rest = at == std::string::npos ? std::string() : out.substr(at + 13);
  const auto split = rest.find("---FIRSTUSER---");
  auto summary = providers::parse_json_line(text::trim(rest.substr(0, split)));
  if (!summary) return std::nullopt;
  const std::string first_user = split == std::string::npos ? std::string() : rest.substr(split + 15);
  return providers::pick_summary_title(*summary, providers::acp_user_message_text(first_user));
}
OptText kimi_title_from(const std::string& out) {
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

// The agents that keep a folder per project, whose newest files are the sessions.
struct ProjectFolder {
  std::string (*folder)(const std::string& project);  // a shell expression
  const char* pattern;
  const char* marker;
  const char* per_file;  // what is printed of each file after its facts
  const char* label;
  bool id_in_body;  // the session's id is the file's "sessionId", else its name
  // Reads the listing itself; none: the files' own records are the sessions.
  std::vector<CliSession> (*parse)(const std::string& out, const std::string& project);
};
// A Pi file whole while it is short, else its header after the mark.
inline const std::string kPiPerFile =
    "sz=$(( $(wc -c < \"$f\" 2>/dev/null || echo 0) + 0 )); if [ \"$sz\" -le " + std::to_string(kPiListedWhole) +
    " ]; then cat \"$f\" 2>/dev/null; else echo '" + std::string(kPiHeadOnly) + "'; head -n 1 \"$f\" 2>/dev/null; fi; echo; ";
inline const ProjectFolder kPiFolder{
    [](const std::string& project) {
      return "\"" + std::string(agents::kPi.remote_home) + "/sessions/\"" +
             shell_single_quote(providers::pi_project_dir_name(project));
    },
    "*.jsonl", "===PISESS===", kPiPerFile.c_str(), "扫描 Pi 会话", false, nullptr};
inline const ProjectFolder kCodeBuddyFolder{
    [](const std::string& project) {
      return "\"" + std::string(agents::kCodeBuddy.remote_home) + "/projects/\"" +
             shell_single_quote(providers::codebuddy_project_dir_name(project));
    },
    "*.jsonl", "===CBSESS===", "", "扫描 CodeBuddy 会话", false, nullptr};

// An agent whose whole listing is one script and its reader.
struct ListingScript {
  std::string (*script)();
  const char* timeout_text;
  std::vector<CliSession> (*parse)(const std::string& out, const std::string& project);
};
inline const ListingScript kGrokListing{grok_listing_script, "远端扫描 Grok 会话超时", parse_remote_grok_listing};
inline const ListingScript kKimiListing{kimi_listing_script, "远端读取 Kimi 索引超时", parse_remote_kimi_listing};

class ShellProviderSessions final : public providers::RemoteProviderSessions {
 public:
  ShellProviderSessions(std::shared_ptr<remote::RemoteShell> shell, std::shared_ptr<RemoteSessionLibrary> claude,
                        std::shared_ptr<HostTranscripts> transcripts,
                        std::function<std::optional<RemoteToolEnv>()> tool_env,
                        std::shared_ptr<platform::AppState> state)
      : shell_(std::move(shell)),
        claude_(std::move(claude)),
        transcripts_(std::move(transcripts)),
        tool_env_(std::move(tool_env)),
        state_(std::move(state)) {}

  // How one agent's sessions are kept on a host: what each question asks of it.
  struct HostStore {
    using Self = ShellProviderSessions;
    const agents::Agent* agent;
    Result<std::vector<CliSession>> (Self::*list)(const HostStore&, const std::string& project);
    Result<bool> (Self::*exists)(const HostStore&, const std::string& ref, const std::string& project);
    // None: no title is read on the host.
    Result<OptText> (Self::*title)(const HostStore&, const std::string& ref) = nullptr;
    // None: its sessions are not read on the host.
    Messages (Self::*read)(const HostStore&, const std::string& ref) = nullptr;
    // The facts the shared questions take.
    std::optional<ExistenceCheck> (*check)(const std::string& ref) = nullptr;
    std::string (*locate)(const std::string& ref) = nullptr;
    Messages (*read_copy)(const stdfs::path& copy, const std::string& ref) = nullptr;
    TitleScript (*title_script)(const std::string& ref) = nullptr;
    OptText (*title_from)(const std::string& out) = nullptr;
    const ProjectFolder* folder = nullptr;
    const ListingScript* listing = nullptr;
    // Its listing's rows are counted by `read_copy` on each session's file.
    bool counted_by_reader = false;
    // What the listing's script leaves of a row to the local listing's
    // reading of the same copy (the local listing takes it from the file it
    // counts), and the file of the session's folder (`locate` sets d) read
    // beside it.
    void (*row_of_copy)(CliSession& row, const stdfs::path& copy, const CopyFacts& facts) = nullptr;
    std::string (*beside)(const std::string& id) = nullptr;
  };

  // Every agent's store, in the agents' order.
  static std::span<const HostStore> host_stores() {
    using S = ShellProviderSessions;
    static const HostStore stores[] = {
        {.agent = &agents::kClaude, .list = &S::list_claude, .exists = &S::claude_exists},
        {.agent = &agents::kCodex, .list = &S::list_codex, .exists = &S::exists_by_check, .title = &S::title_by_script,
         .read = &S::read_by_copy, .check = codex_exists, .locate = codex_locate, .read_copy = codex_read,
         .title_script = codex_title_script, .title_from = codex_title_from},
        {.agent = &agents::kGrok, .list = &S::list_by_script, .exists = &S::exists_by_check,
         .title = &S::title_by_script, .read = &S::read_by_copy, .check = grok_exists, .locate = grok_locate,
         .read_copy = grok_read, .title_script = grok_title_script, .title_from = grok_title_from,
         .listing = &kGrokListing, .counted_by_reader = true},
        {.agent = &agents::kKimiCode, .list = &S::list_by_script, .exists = &S::exists_by_check,
         .title = &S::title_by_script, .read = &S::read_by_copy, .check = kimi_exists, .locate = kimi_locate,
         .read_copy = kimi_read, .title_script = kimi_title_script, .title_from = kimi_title_from,
         .listing = &kKimiListing, .counted_by_reader = true, .row_of_copy = kimi_row_of_copy,
         .beside = kimi_state_beside},
        {.agent = &agents::kCodeBuddy, .list = &S::list_project_files, .exists = &S::exists_by_check,
         .title = &S::title_by_script, .read = &S::read_by_copy, .check = codebuddy_exists, .locate = codebuddy_locate,
         .read_copy = codebuddy_read, .title_script = codebuddy_title_script, .title_from = codebuddy_title_from,
         .folder = &kCodeBuddyFolder, .counted_by_reader = true, .row_of_copy = codebuddy_row_of_copy},
        {.agent = &agents::kPi, .list = &S::list_pi, .exists = &S::exists_by_check, .read = &S::read_by_copy,
         .check = pi_exists, .locate = pi_locate, .read_copy = pi_read, .folder = &kPiFolder},
        {.agent = &agents::kGemini, .list = &S::list_gemini, .exists = &S::exists_by_check,
         .title = &S::gemini_title, .read = &S::read_gemini, .check = gemini_exists},
        {.agent = &agents::kAntigravity, .list = &S::list_antigravity, .exists = &S::exists_by_check,
         .read = &S::read_by_copy, .check = antigravity_exists, .locate = antigravity_locate,
         .read_copy = antigravity_read, .counted_by_reader = true, .row_of_copy = antigravity_row_of_copy,
         .beside = antigravity_database_beside},
        {.agent = &agents::kOpenCodeData, .list = &S::list_opencode_store, .exists = &S::opencode_exists,
         .read = &S::read_opencode},
    };
    return stores;
  }

  static const HostStore* store_of(std::string_view agent) {
    for (const auto& s : host_stores())
      if (s.agent->id == agent) return &s;
    return nullptr;
  }

  Result<bool> session_exists(const std::string& provider_id, const std::string& ref,
                              const std::string& project_path) override {
    // A row without an agent is Claude Code's.
    const HostStore* store = store_of(provider_id.empty() ? agents::kClaude.id : std::string_view(provider_id));
    if (!store) return false;
    return (this->*store->exists)(*store, ref, project_path);
  }

  Result<bool> claude_exists(const HostStore&, const std::string& ref, const std::string& project_path) {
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
  Result<bool> opencode_exists(const HostStore&, const std::string& ref, const std::string&) {
    TRY_ASSIGN(auto ids, opencode_ids());
    return std::find(ids.begin(), ids.end(), ref) != ids.end();
  }

  Result<bool> exists_by_check(const HostStore& store, const std::string& ref, const std::string&) {
    // The id goes into the script as it is: only a plain name is looked up.
    if (!providers::is_safe_session_id(ref)) return false;
    auto check = store.check(ref);
    if (!check) return false;
    TRY_ASSIGN(auto r, run(*shell_, check->script, kLookupLimit, kDigestCeiling, check->timeout_text));
    const auto out = text::trim(r.out);
    return check->expected.empty() ? !out.empty() : out == check->expected;
  }

  // A project's Claude Code transcripts as the local listing gives them: the
  // host's copies of its folders, kept between listings, read by this
  // machine's listing and its kept counts, each /clear chain once; the rows
  // name the host's files.
  Result<std::vector<CliSession>> list_claude_project(const std::string& project_path) {
    std::vector<CliSession> out;
    auto read = [&](const stdfs::path& copy) -> Status<> {
      TRY_ASSIGN(out, providers::list_claude_project_in(copy, project_path, false));
      // Each /clear chain once, by the rule this machine's listing folds by.
      providers::fold_claude_clear_chains(out);
      for (auto& s : out) {
        std::error_code ec;
        const auto rel = stdfs::relative(stdfs::path(s.file_path), copy, ec);
        s.file_path = "~/.claude/projects/" + (ec ? stdfs::path(s.file_path).filename().string() : rel.generic_string());
      }
      return ok_unit();
    };
    // One project's: its folder and, of the others, what its chains go on
    // in (a chain is listed under the project of its newest transcript as
    // here), not the host's whole store.
    if (project_path.empty()) {
      TRY(transcripts_->with_all([&](const stdfs::path& copy, const std::string&) { return read(copy); }));
    } else {
      TRY(transcripts_->with_project(project_path, read));
    }
    return out;
  }

  Result<std::vector<CliSession>> list_sessions(const std::string& provider_id,
                                                const std::string& project_path) override {
    const HostStore* store = store_of(provider_id);
    if (!store) return std::vector<CliSession>{};
    return (this->*store->list)(*store, project_path);
  }

  Result<std::vector<CliSession>> list_claude(const HostStore&, const std::string& project_path) {
    return list_claude_project(project_path);
  }

  Result<std::vector<CliSession>> list_by_script(const HostStore& store, const std::string& project_path) {
    TRY_ASSIGN(auto r, run(*shell_, store.listing->script(), kLookupLimit, kDigestCeiling, store.listing->timeout_text));
    auto rows = store.listing->parse(r.out, project_path);
    if (store.counted_by_reader) count_by_reader(store, rows);
    // In the local listing's order, by the times it gives.
    providers::sort_newest_first(rows);
    return rows;
  }

  // Its time-out text is the shared form of a scan's.
  Result<std::vector<CliSession>> list_antigravity(const HostStore& store, const std::string& project_path) {
    TRY_ASSIGN(auto r, run(*shell_, antigravity_listing_script(), kLookupLimit, kDigestCeiling,
                           scan_timeout("扫描 Antigravity 会话", kLookupLimit)));
    auto rows = parse_remote_antigravity_listing(r.out, project_path);
    count_by_reader(store, rows);
    providers::sort_newest_first(rows);
    return rows;
  }

  // Each row counted as the local listing counts the same file: the
  // session's files come over in one bounded command, each whole up to
  // kHostCopiedWhole bytes (a longer one alone after), and the agent's own
  // reader reads each copy; the rule that counts is the one every listing
  // counts by.
  void count_by_reader(const HostStore& store, std::vector<CliSession>& rows) {
    std::vector<std::string> ids;
    for (const auto& s : rows) ids.push_back(s.id);
    auto counted = with_copies(store, ids, [&](const std::string& id, const stdfs::path& copy, const CopyFacts& facts) {
      auto msgs = store.read_copy(copy, id);
      if (!msgs.ok()) {
        log::warn(kLibraryTarget, "[remote] " + std::string(store.agent->id) + " 会话 " + id +
                                      " 未能读取，计数缺失: " + msgs.error().text());
        return;
      }
      for (auto& s : rows) {
        if (s.id != id) continue;
        s.message_count = providers::conversation_message_count(*msgs);
        if (store.row_of_copy) store.row_of_copy(s, copy, facts);
      }
    });
    // The rows stand without their counts rather than the listing failing whole.
    if (!counted.ok())
      log::warn(kLibraryTarget, "[remote] " + std::string(store.agent->id) + " 会话未能整读，计数缺失: " +
                                    counted.error().text());
  }

  // The files of the sessions `ids` (plain names only) as private copies,
  // each handed to `use` with its facts and removed after; a session whose
  // file is not on the host is passed over.
  Status<> with_copies(const HostStore& store, const std::vector<std::string>& ids,
                       const std::function<void(const std::string& id, const stdfs::path& copy,
                                                const CopyFacts& facts)>& use) {
    std::string script;
    for (const auto& id : ids) {
      if (!providers::is_safe_session_id(id)) continue;
      // The file read beside the session's, while it is short enough to come with it.
      const std::string beside =
          store.beside ? "b=" + store.beside(id) + "; [ -f \"$b\" ] && [ \"$(( $(wc -c < \"$b\" 2>/dev/null || echo 0) + 0 ))\" -le " +
                             std::to_string(kHostCopiedWhole) +
                             " ] && echo \"===BESIDE===$(base64 < \"$b\" | tr -d '\\n')\"; "
                       : std::string();
      script += "echo '" + std::string(kCopyMark) + id + "'; ( " + store.locate(id) +
                "[ -n \"$f\" ] && [ -f \"$f\" ] || exit 0; "
                "echo \"===TIMES===$(stat -L -c '%W %Y' \"$f\" 2>/dev/null)\"; " + beside +
                "echo '" + std::string(kBodyMark) + "'; sz=$(( $(wc -c < \"$f\" 2>/dev/null || echo 0) + 0 )); "
                "if [ \"$sz\" -le " + std::to_string(kHostCopiedWhole) + " ]; then base64 < \"$f\"; else echo '" +
                std::string(kCopyTooLong) + "'; fi ); ";
    }
    if (script.empty()) return ok_unit();
    // Told as a copy's reading is (with_copy): the shell's own words.
    TRY_ASSIGN(auto r, run(*shell_, script, kReadLimit, kTranscriptCeiling, {}));
    std::vector<std::pair<std::string, CopyFacts>> alone;
    for (std::size_t at = r.out.find(kCopyMark); at != std::string::npos;) {
      const auto line_end = r.out.find('\n', at);
      const auto next = r.out.find(kCopyMark, at + kCopyMark.size());
      if (line_end == std::string::npos || (next != std::string::npos && line_end > next)) break;
      const std::string id = r.out.substr(at + kCopyMark.size(), line_end - at - kCopyMark.size());
      const auto section = std::string_view(r.out).substr(
          line_end + 1, next == std::string::npos ? std::string::npos : next - line_end - 1);
      at = next;
      const auto body_at = section.find(kBodyMark);
      if (body_at == std::string_view::npos || !providers::is_safe_session_id(id)) continue;
      CopyFacts facts;
      for (auto line : text::split(section.substr(0, body_at), '\n')) {
        if (text::starts_with(line, "===TIMES===")) {
          const auto parts = text::split(text::trim(line.substr(11)), ' ');
          auto secs = [&](std::size_t i) -> std::int64_t {
            std::int64_t v = 0;
            if (i >= parts.size()) return 0;
            const auto [stop, fault] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v);
            return fault == std::errc() && stop == parts[i].data() + parts[i].size() ? v : 0;
          };
          facts.times = {host_file_time(secs(0)), host_file_time(secs(1))};
        } else if (text::starts_with(line, "===BESIDE===")) {
          if (auto bytes = decode_b64(line.substr(12)); bytes.ok()) facts.beside = std::move(*bytes);
        }
      }
      const auto body = text::trim(section.substr(body_at + kBodyMark.size()));
      if (body.empty()) continue;
      if (body == kCopyTooLong) {
        alone.emplace_back(id, std::move(facts));
        continue;
      }
      auto bytes = decode_b64(body);
      if (!bytes.ok()) continue;
      TRY(with_private_copy(*bytes, [&](const stdfs::path& copy) -> Status<> {
        use(id, copy, facts);
        return ok_unit();
      }));
    }
    for (const auto& [id, facts] : alone) {
      auto read = with_copy(store, id, [&](const stdfs::path& copy) -> Status<> {
        use(id, copy, facts);
        return ok_unit();
      });
      if (!read.ok()) log::warn(kLibraryTarget, "[remote] 会话 " + id + " 未能整读: " + read.error().text());
    }
    return ok_unit();
  }

  Result<std::vector<CliSession>> list_opencode_store(const HostStore&, const std::string&) { return list_opencode(); }

  Result<std::vector<CliSession>> list_codex(const HostStore&, const std::string& project_path) {
    TRY_ASSIGN(auto r, run(*shell_, codex_listing_script(), kLookupLimit, kDigestCeiling,
                           "远端扫描 Codex rollout 超时"));
    std::vector<CliSession> out;
    const std::string wanted = claude::normalize_slashes(project_path);
    for (const auto& rec : marker_records(r.out, "===CXSESS===", "---META---")) {
      auto path = name_of(rec, "PATH");
      if (!path) continue;
      const auto lines_at = rec.body.find("---LINES---");
      const std::string_view body = text::trim(std::string_view(rec.body).substr(0, lines_at));
      const auto first_line = text::trim(body.substr(0, body.find('\n')));
      auto meta = providers::parse_codex_session_meta(first_line);
      if (!meta || meta->cwd.empty() || claude::normalize_slashes(meta->cwd) != wanted) continue;
      const auto mtime_sec = int_field(rec, "MTIME");
      const auto mtime = epoch_text(mtime_sec);
      CliSession s;
      s.id = !meta->id.empty() ? meta->id : providers::codex_id_from_rollout_name(file_stem(*path).value_or(""));
      if (s.id.empty()) continue;
      s.provider_id = agents::kCodex.id;
      s.project_path = project_path;
      s.created_at = providers::codex_created_at(meta->timestamp, static_cast<std::time_t>(mtime_sec));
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

  // A project's Gemini chats as the local listing gives them: projects.json
  // comes over first, for the project's folders (either layout's), then
  // their chats, read by the Gemini provider; the rows name the host's files.
  Result<std::vector<CliSession>> list_gemini(const HostStore&, const std::string& project_path) {
    std::vector<std::string> folders;
    TRY(with_gemini_copy(*shell_, gemini_projects_pick(), "扫描 Gemini 会话",
                         [&](const providers::GeminiProvider&, const stdfs::path& copy, const std::string&) -> Status<> {
                           folders = providers::gemini_project_folders(copy, project_path);
                           return ok_unit();
                         }));
    std::string pick = gemini_projects_pick();
    for (const auto& folder : folders) {
      const std::string chats = "./tmp/" + shell_single_quote(folder) + "/chats/";
      for (const char* pattern : providers::kGeminiChatFilePatterns)
        pick += "; for f in " + chats + pattern + "; do [ -f \"$f\" ] && printf '%s\\0' \"$f\"; done";
    }
    return gemini_sessions_on_host(*shell_, pick, "扫描 Gemini 会话", [&](const providers::GeminiProvider& gemini) {
      return gemini.list_sessions(project_path);
    });
  }

  // A Gemini chat comes over with every other file naming it (resuming may
  // leave one holding only its header), and the Gemini provider picks and
  // reads it there.
  Messages read_gemini(const HostStore&, const std::string& ref) {
    Messages out = err("远程会话文件不存在: " + ref);
    TRY(with_gemini_copy(*shell_, gemini_session_pick(ref), "读取 Gemini 会话",
                         [&](const providers::GeminiProvider& gemini, const stdfs::path&, const std::string&) -> Status<> {
                           if (gemini.session_exists(ref, "").value_or(false)) out = gemini.read_messages(ref, "");
                           return ok_unit();
                         }));
    return out;
  }

  Result<OptText> gemini_title(const HostStore&, const std::string& ref) {
    TRY(require_plain_id(ref));
    OptText out;
    TRY(with_gemini_copy(*shell_, gemini_session_pick(ref), "读取 Gemini 会话",
                         [&](const providers::GeminiProvider& gemini, const stdfs::path&, const std::string&) -> Status<> {
                           TRY_ASSIGN(out, gemini.session_title(ref, ""));
                           return ok_unit();
                         }));
    return out;
  }

  // The agents that keep a folder per project: its newest files are the sessions.
  Result<std::vector<CliSession>> list_project_files(const HostStore& store, const std::string& project_path) {
    const ProjectFolder& f = *store.folder;
    const std::string script = project_files_script(f.folder(project_path), f.pattern, f.marker, f.per_file);
    TRY_ASSIGN(auto r, run(*shell_, script, kLookupLimit, kDigestCeiling, scan_timeout(f.label, kLookupLimit)));
    if (f.parse) return f.parse(r.out, project_path);
    std::vector<CliSession> out;
    for (const auto& rec : marker_records(r.out, f.marker, "---BODY---")) {
      auto file = name_of(rec, "FILE");
      if (!file) continue;
      OptText id = f.id_in_body ? quoted_value_after_colon(text::trim(rec.body)) : std::nullopt;
      if (!id) id = file_stem(*file);
      if (!id) continue;
      CliSession s;
      s.id = *id;
      s.provider_id = store.agent->id;
      s.project_path = project_path;
      s.created_at = s.updated_at = epoch_text(int_field(rec, "MTIME"));
      s.file_path = *file;
      out.push_back(std::move(s));
    }
    if (store.counted_by_reader) count_by_reader(store, out);
    // In the local listing's order, by the times it gives.
    providers::sort_newest_first(out);
    return out;
  }

  // Pi's newest files of the project, each counted by Pi's reader: a file
  // too long to come in the listing comes over alone.
  Result<std::vector<CliSession>> list_pi(const HostStore& store, const std::string& project_path) {
    const ProjectFolder& f = *store.folder;
    const std::string script = project_files_script(f.folder(project_path), f.pattern, f.marker, f.per_file);
    TRY_ASSIGN(auto r, run(*shell_, script, kLookupLimit, kDigestCeiling, scan_timeout(f.label, kLookupLimit)));
    return parse_remote_pi_listing(r.out, project_path, [&](const std::string& id) -> Result<providers::PiSessionInfo> {
      providers::PiSessionInfo info;
      TRY(with_copy(store, id, [&](const stdfs::path& copy) -> Status<> {
        info = providers::read_pi_session_info(copy);
        return ok_unit();
      }));
      return info;
    });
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
    TRY_ASSIGN(auto r, run_with_path(std::string(agents::kOpenCodeData.executable), "session list"));
    return providers::opencode_session_ids(r.out);
  }

  // The first three sessions of OpenCode's list, each from its whole export
  // (its messages counted by the reader of an export).
  Result<std::vector<CliSession>> list_opencode() {
    TRY_ASSIGN(auto ids, opencode_ids());
    if (ids.size() > 3) ids.resize(3);
    if (ids.empty()) return std::vector<CliSession>{};
    std::string words;
    for (const auto& id : ids) words += (words.empty() ? "" : " ") + shell_single_quote(id);
    const auto l = program_line(std::string(agents::kOpenCodeData.executable));
    const std::string line = l.prefix + "for __id in " + words + "; do echo '===OCSESS==='; " + l.exe +
                             " export \"$__id\" 2>/dev/null; done";
    TRY_ASSIGN(auto r, run(*shell_, line, kReadLimit, kTranscriptCeiling, "远端批量 export 超时"));
    return parse_remote_opencode_exports(r.out);
  }

  Result<OptText> session_title(const std::string& provider_id, const std::string& ref,
                                const std::string& project_path) override {
    const HostStore* store = store_of(provider_id.empty() ? agents::kClaude.id : std::string_view(provider_id));
    if (store && store->agent == &agents::kClaude) return claude_title(*store, ref, project_path);
    if (!store || !store->title) return OptText{};
    return (this->*store->title)(*store, ref);
  }

  // A conversation /clear carried on is titled by its first transcript, by
  // the rule this machine's provider titles it: the chain is found in the
  // copy of the session's folder by the library's links, and the copy of its
  // first transcript still there is titled.
  Result<OptText> claude_title(const HostStore&, const std::string& ref, const std::string& project_path) {
    TRY(require_plain_id(ref));
    TRY_ASSIGN(bool there, claude_->claude_session_exists(project_path, ref));
    if (!there) return OptText{};
    OptText title;
    TRY(claude_->with_claude_project_copy(project_path, ref, [&](const stdfs::path& projects) -> Status<> {
      TRY_ASSIGN(auto own, claude::find_session_jsonl(projects, project_path, ref));
      if (!own) return ok_unit();
      // The chain's first transcript still there, as the listing folds them.
      stdfs::path titled = *own;
      for (const auto& id : providers::claude::clear_chain_of(projects, ref)) {
        TRY_ASSIGN(auto member, claude::find_session_jsonl(projects, project_path, id));
        if (member) {
          titled = *member;
          break;
        }
      }
      TRY_ASSIGN(title, providers::claude_transcript_title(titled));
      return ok_unit();
    }));
    return title;
  }

  // Claude Code's conversation on the host as this machine's provider reads
  // its own: the session's folder copied, its /clear chain resolved and read
  // by the library's reader.
  Messages read_claude(const std::string& ref, const std::string& project_path) {
    std::vector<providers::CliMessage> out;
    TRY(claude_->with_claude_project_copy(project_path, ref, [&](const stdfs::path& projects) -> Status<> {
      TRY_ASSIGN(auto own, claude::find_session_jsonl(projects, project_path, ref));
      if (!own) return ok_unit();
      if (!state_) return err("会话库不可用");
      TRY_ASSIGN(auto chain, resolve_clear_chain(state_->db, projects, project_path, ref));
      out = providers::claude_cli_messages(gather_chain_messages(state_->db, chain, projects, project_path).messages);
      return ok_unit();
    }));
    return out;
  }

  Result<OptText> title_by_script(const HostStore& store, const std::string& ref) {
    TRY(require_plain_id(ref));
    const auto [script, timeout_text] = store.title_script(ref);
    TRY_ASSIGN(auto r, run(*shell_, script, kLookupLimit, kDigestCeiling, timeout_text));
    // "exit 3": the session's file is not on the host.
    if (r.status == 3) return OptText{};
    return store.title_from(r.out);
  }

  Result<std::string> search_sessions_json(const std::string& agent, const std::string& query,
                                           std::size_t max_results) override {
    if (agent == agents::kOpenCodeData.id)
      return max_results == 0 ? std::string("[]") : search_opencode_on_host(*shell_, query, max_results);
    if (agent == agents::kClaude.id) return search_claude(query, max_results);
    auto store = agent_search_store(agent);
    if (!store) return err("远程主机上暂不能搜索此 Agent 的会话: " + agent);
    if (max_results == 0) return std::string("[]");
    return search_on_host(*shell_, *store, query, max_results);
  }

  // Every transcript of the host, its kept copies brought up to date, read
  // by this machine's search: the hits are the local ones for the same files.
  Result<std::string> search_claude(const std::string& query, std::size_t max_results) {
    if (max_results == 0) return std::string("[]");
    std::string reply;
    TRY(transcripts_->with_all([&](const stdfs::path& copy, const std::string&) -> Status<> {
      TRY_ASSIGN(auto hits, providers::search_claude_projects(copy, query, max_results, providers::HitForm::Json));
      reply = providers::search_reply(hits);
      return ok_unit();
    }));
    return reply;
  }

  Messages read_messages(const std::string& agent, const std::string& ref, const std::string& project) override {
    TRY(require_plain_id(ref));
    if (agent == agents::kClaude.id) return read_claude(ref, project);
    const HostStore* store = store_of(agent);
    if (!store || !store->read) return err("远程主机上暂不能读取此 Agent 的会话: " + agent);
    return (this->*store->read)(*store, ref);
  }

  // OpenCode's messages are in its database: its own export gives them.
  Messages read_opencode(const HostStore&, const std::string& ref) {
    TRY_ASSIGN(auto r, run_with_path(std::string(agents::kOpenCodeData.executable), "export " + shell_single_quote(ref),
                                     kReadLimit, kTranscriptCeiling));
    auto exported = parse_truncated_json_object(r.out);
    if (!exported) return err("远程会话不存在: " + ref);
    return providers::opencode_export_messages(*exported);
  }

  // The session's file comes over whole into a private temporary copy, where
  // the agent's own reader reads it as it reads this machine's.
  Messages read_by_copy(const HostStore& store, const std::string& ref) {
    Messages messages = std::vector<providers::CliMessage>{};
    TRY(with_copy(store, ref, [&](const stdfs::path& copy) -> Status<> {
      messages = store.read_copy(copy, ref);
      return ok_unit();
    }));
    return messages;
  }

  // A private copy of the session's file, handed to `use` and removed after.
  Status<> with_copy(const HostStore& store, const std::string& ref,
                     const std::function<Status<>(const stdfs::path&)>& use) {
    TRY_ASSIGN(auto r, run(*shell_, store.locate(ref) + "[ -n \"$f\" ] && [ -f \"$f\" ] || exit 3; base64 < \"$f\"",
                           kReadLimit, kTranscriptCeiling, {}));
    if (r.status == 3) return err("远程会话文件不存在: " + ref);
    if (r.status != 0)
      return err("远程读取失败 (exit=" + std::to_string(r.status) + ")：" + std::string(text::trim(r.err)));
    TRY_ASSIGN(auto bytes, decode_b64(r.out));
    return with_private_copy(bytes, use);
  }

  // `bytes` as a private temporary file, handed to `use` and removed after.
  static Status<> with_private_copy(const std::string& bytes, const std::function<Status<>(const stdfs::path&)>& use) {
    auto dir = providers::private_temp_dir("brinvel-remote-sessions");
    if (!dir.ok()) return err("写入临时文件失败: " + dir.error().message());
    const stdfs::path copy = *dir / ("read-" + uuid::new_v4());
    auto w = providers::write_new_private_file(copy, bytes);
    if (!w.ok() || !*w) return err("写入临时文件失败: " + (w.ok() ? std::string("File exists") : w.error().message()));
    auto used = use(copy);
    ::unlink(copy.c_str());
    return used;
  }

 private:
  std::shared_ptr<remote::RemoteShell> shell_;
  std::shared_ptr<RemoteSessionLibrary> claude_;
  std::shared_ptr<HostTranscripts> transcripts_;
  std::function<std::optional<RemoteToolEnv>()> tool_env_;
  // The program's database, where a chain's transcripts are archived; none in
  // a library without one (Claude Code's conversations are then not read).
  std::shared_ptr<platform::AppState> state_;
};

}  // namespace

RemoteHost shell_remote_host(std::shared_ptr<remote::RemoteShell> shell, std::string host_id,
                             std::shared_ptr<platform::AppState> state,
                             std::function<std::optional<RemoteToolEnv>()> tool_env) {
  auto transcripts = std::make_shared<HostTranscripts>(shell, host_id);
  auto library = shell_session_library(shell, std::move(host_id), state, transcripts);
  auto providers_side =
      std::make_shared<ShellProviderSessions>(shell, library, transcripts, std::move(tool_env), std::move(state));
  return RemoteHost{library, providers_side};
}

namespace {

class LibraryShellListener final : public remote::ShellListener {
 public:
  LibraryShellListener(std::weak_ptr<RemoteHosts> hosts, std::weak_ptr<platform::AppState> state)
      : hosts_(std::move(hosts)), state_(std::move(state)) {}
  void connected(const std::string& host_id, std::shared_ptr<remote::RemoteShell> shell,
                 std::function<std::optional<RemoteToolEnv>()> tool_env) override {
    auto hosts = hosts_.lock();
    auto state = state_.lock();
    if (hosts && state) hosts->connect(host_id, shell_remote_host(std::move(shell), host_id, state, std::move(tool_env)));
  }
  void disconnected(const std::string& host_id) override {
    auto hosts = hosts_.lock();
    auto state = state_.lock();
    if (hosts && state) hosts->disconnect(host_id);
  }

 private:
  std::weak_ptr<RemoteHosts> hosts_;
  std::weak_ptr<platform::AppState> state_;
};

}  // namespace

std::shared_ptr<remote::ShellListener> library_shell_listener(std::weak_ptr<RemoteHosts> hosts,
                                                              std::weak_ptr<platform::AppState> state) {
  return std::make_shared<LibraryShellListener>(std::move(hosts), std::move(state));
}

}  // namespace brinvel::sessions
