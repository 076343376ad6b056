// libFuzzer target for the transcript readers of the nine agents. Each line of
// the input goes to the line readers the providers use on their stores (Claude
// Code's index, titles and heads; Codex's session meta and titles; Kimi's
// session index; Grok's chat history; Pi's session lines; Antigravity's
// transcript entries; usage records of CodeBuddy and Pi), and the whole input
// becomes one agent's session file in a private store (for OpenCode, whose
// store is SQLite, each line becomes the JSON of a message row and a part
// row), read back through the provider's own operations: messages, counts,
// titles, token counts, search, listings and Markdown export. Any input gives
// answers or errors, never a crash, a hang or an unbounded allocation.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "database/sqlite.h"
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
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kProject = "/fz/project";
constexpr const char* kSession = "0b7e4a52-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

// One agent's store: its provider and the files the input becomes.
struct Agent {
  std::unique_ptr<CliProvider> provider;
  std::vector<stdfs::path> files;
};

struct Store {
  stdfs::path root;
  std::unique_ptr<db::Connection> opencode;
  std::vector<Agent> agents;
};

void put(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void must(bool ok) {
  if (!ok) std::abort();
}

Store& store() {
  static Store* s = [] {
    auto* st = new Store;
    std::string tmpl = (stdfs::temp_directory_path() / "brinvel-fuzz-XXXXXX").string();
    must(::mkdtemp(tmpl.data()) != nullptr);
    st->root = tmpl;
    static stdfs::path cleanup = st->root;
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(cleanup, ec);
    });
    const auto& r = st->root;
    // Every agent finds its store here (the process environment is what the
    // providers read when no instance overlay is set).
    ::setenv("HOME", r.c_str(), 1);
    // Images a Claude Code transcript carries are saved below the temporary directory.
    ::setenv("TMPDIR", r.c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (r / "claude").c_str(), 1);
    ::setenv("CODEX_HOME", (r / "codex").c_str(), 1);
    ::setenv("GEMINI_HOME", (r / "gemini").c_str(), 1);
    ::setenv("GROK_HOME", (r / "grok").c_str(), 1);
    ::setenv("KIMI_CODE_HOME", (r / "kimi").c_str(), 1);
    ::setenv("CODEBUDDY_CONFIG_DIR", (r / "codebuddy").c_str(), 1);
    ::setenv("PI_CODING_AGENT_DIR", (r / "pi").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    const std::string sid = kSession;
    auto add = [&](std::unique_ptr<CliProvider> p, std::vector<stdfs::path> files) {
      for (const auto& f : files) put(f, "");
      st->agents.push_back({std::move(p), std::move(files)});
    };
    const auto grok = r / "grok" / "sessions" / "g" / sid;
    const auto kimi = r / "kimi" / "sessions" / "w" / sid;
    add(std::make_unique<ClaudeCodeProvider>(),
        {r / "claude" / "projects" / claude::encode_claude_project_dir(kProject) / (sid + ".jsonl")});
    add(std::make_unique<CodexProvider>(),
        {r / "codex" / "sessions" / "2025" / "01" / "02" / ("rollout-2025-01-02T03-04-05-" + sid + ".jsonl")});
    add(std::make_unique<GeminiProvider>(),
        {r / "gemini" / "tmp" / hash::sha256_hex(kProject) / "chats" / "session-1.json"});
    add(std::make_unique<GrokProvider>(),
        {grok / "summary.json", grok / "updates.jsonl", grok / "chat_history.jsonl"});
    add(std::make_unique<KimiCodeProvider>(),
        {r / "kimi" / "session_index.jsonl", kimi / "agents" / "main" / "wire.jsonl", kimi / "state.json"});
    add(std::make_unique<CodeBuddyProvider>(),
        {r / "codebuddy" / "projects" / codebuddy_project_dir_name(kProject) / (sid + ".jsonl")});
    add(std::make_unique<PiProvider>(),
        {r / "pi" / "sessions" / pi_project_dir_name(kProject) / ("2025-01-02T03-04-05-000Z_" + sid + ".jsonl")});
    add(std::make_unique<OpenCodeProvider>(), {});
    add(std::make_unique<AntigravityProvider>(),
        {r / ".gemini" / "antigravity-cli" / "brain" / sid / ".system_generated" / "logs" / "transcript.jsonl"});
    auto db_path = r / "data" / "opencode" / "opencode.db";
    stdfs::create_directories(db_path.parent_path());
    auto c = db::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    must(c.ok());
    st->opencode = std::make_unique<db::Connection>(std::move(*c));
    must(st->opencode
             ->exec("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;"
                    "CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_created INTEGER,"
                    " time_updated INTEGER);"
                    "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
                    "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER,"
                    " data TEXT);"
                    "INSERT INTO session VALUES ('" + sid + "', 'fuzz', '" + kProject + "', 1700000000000, 1700000000000);")
             .ok());
    return st;
  }();
  return *s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

void line_readers(std::string_view text, const std::vector<std::string_view>& lines) {
  std::vector<std::string> owned(lines.begin(), lines.end());
  auto index = claude::parse_claude_jsonl_line(owned);
  (void)claude::build_session_chain(index);
  if (index.leaf_uuid) (void)claude::chain_path_from_leaf(index, *index.leaf_uuid);
  (void)claude::session_title_from_entry(text);
  (void)claude::scan_claude_session_head(text);
  (void)transcript_lines_title(text);
  (void)codex_title_from_lines(text);
  (void)acp_user_message_text(text);
  (void)pi_session_info_of_text(text);
  std::vector<AgyTranscriptEntry> entries;
  std::optional<std::string> ai_title, summary, first_user, session_name, pi_first;
  PiSessionInfo pi;
  for (auto line : lines) {
    (void)parse_codex_session_meta(line);
    (void)codex_session_info_from_lines(line);
    (void)parse_kimi_session_index_entry(line);
    (void)claude_title_from_line(line, ai_title, summary, first_user);
    parse_pi_session_lines(line, pi, session_name, pi_first);
    if (auto e = parse_agy_transcript_entry(line)) entries.push_back(std::move(*e));
    auto j = parse_json_line(line);
    if (!j) continue;
    (void)claude::claude_message_content(*j);
    (void)claude::message_content_text_of(*j);
    (void)claude::holds_tool_result(*j);
    (void)claude::is_skipped_prompt(*j);
    bool caveat = false;
    (void)claude::first_user_prompt_text(*j, caveat);
    (void)pick_summary_title(*j, std::nullopt);
    (void)first_message_preview(*j);
    (void)prompt_text_from_event(*j);
    (void)content_text_of(*j);
    (void)json_message_content(*j);
    (void)message_content_text(*j);
    (void)codex_message_text(*j);
    (void)extract_usage_tokens(*j);
    (void)parse_pi_usage(*j);
    (void)session_cwd_from_info(*j);
  }
  apply_clean_title(pi, session_name, pi_first);
  (void)clean_title_text(summary, first_user, ai_title);
  (void)antigravity_user_input_text(entries);
  (void)antigravity_display_title(std::nullopt, entries);
  std::size_t pos = 0;
  for (int guard = 0; guard < 10000 && next_grok_history_message(lines, pos); ++guard) {
  }
}

void opencode_rows(const db::Connection& c, const std::vector<std::string_view>& lines) {
  must(c.exec("DELETE FROM message; DELETE FROM part;").ok());
  auto m = c.prepare("INSERT INTO message VALUES (?1, ?2, ?3, ?4)");
  auto p = c.prepare("INSERT INTO part VALUES (?1, ?2, ?3, ?4, ?5)");
  must(m.ok() && p.ok());
  std::int64_t t = 1700000000000;
  int n = 0;
  for (auto line : lines) {
    if (++n > 64) break;
    std::string mid = "m" + std::to_string(n);
    must(m->reset().ok() && m->bind_all(mid, std::string(kSession), t + n, std::string(line)).ok());
    must(m->step().ok());
    must(p->reset().ok() && p->bind_all("p" + std::to_string(n), mid, std::string(kSession), t + n, std::string(line)).ok());
    must(p->step().ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = lines_of(text);
  line_readers(text, lines);

  // The store readers cost far more than the line readers, so each input
  // goes to one agent's store, chosen by its length: mutations that add or
  // remove bytes move it between agents.
  auto& st = store();
  auto& agent = st.agents[size % st.agents.size()];
  for (const auto& path : agent.files) put(path, text);
  if (agent.files.empty()) opencode_rows(*st.opencode, lines);
  if (size % st.agents.size() == 0) {
    // The reader of the chat history view: the active branch and saved images.
    (void)claude::read_claude_chain_messages(agent.files[0]);
    (void)claude::first_user_prompt_of_file(agent.files[0]);
  }
  const auto& p = *agent.provider;
  (void)p.session_exists(kSession, kProject);
  (void)p.read_messages(kSession, kProject);
  (void)p.count_messages(kSession, kProject);
  (void)p.session_title(kSession, kProject);
  (void)p.token_usage(kSession, kProject);
  (void)p.export_markdown(kSession, kProject);
  (void)p.search_sessions("a", 5);
  (void)p.list_sessions(kProject);
  (void)p.list_all_sessions();
  return 0;
}
