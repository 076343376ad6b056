/*
 * Maps CodeBuddy's JSONL session files onto the hooks of the shared session store. A project path
 * becomes a folder name, the folder is looked up under the projects directory, and the records of
 * a session file in it are turned into messages, times, token figures, kinds and titles. Message
 * display and search share one record parser and differ only in which roles they accept. Listing
 * goes through a file for its facts and again for its message count, while search summaries need
 * only the title. Export builds on the message and title reading inherited from the store.
 */
#include "providers/jsonl_reader.h"
#include "agents/paths.h"
#include "providers/codebuddy/provider.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/uuid.h"
#include "providers/enhanced_path.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// A text timestamp is passed on exactly as written; any other value is read as milliseconds and
// rendered as local time, so callers may meet both forms.
std::optional<std::string> message_time(const Json& record) {
  auto ts = record.find("timestamp");
  if (ts == record.end()) return std::nullopt;
  if (ts->is_string()) return ts->get<std::string>();
  return local_time_from_ms_value(*ts);
}

struct BuddyMessage {
  std::string role;  // as the interface names it
  std::string text;
};
// A "message" record with a text; `any_role` also accepts roles the interface does not show.
std::optional<BuddyMessage> message_of(const Json& record, bool any_role) {
  auto* type = str_member(record, "type");
  if (!type || *type != "message") return std::nullopt;
  auto* role = str_member(record, "role");
  std::string r;
  // Both spellings of the user's role end up as "human". With `any_role` another role leaves `r`
  // empty, which is harmless because searchable_text, the one caller asking for it, uses only the
  // text.
  if (role && (*role == "user" || *role == "human")) r = "human";
  else if (role && *role == "assistant") r = "assistant";
  else if (!any_role) return std::nullopt;
  auto body = json_message_content(record);
  if (!body) return std::nullopt;
  return BuddyMessage{r, std::move(*body)};
}

struct FileFacts {
  std::optional<std::string> cwd;
  std::optional<std::string> created_at;
  std::optional<std::string> title;
};

// Goes through the whole file without stopping early, since cwd, time and title may sit on
// different lines. A file that cannot be opened gives empty facts, not an error.
FileFacts read_facts(const stdfs::path& file) {
  FileFacts f;
  auto reader = JsonlReader::open(file);
  if (!reader.ok()) return f;
  std::optional<std::string> ai, summary, first_user;
  std::string_view line;
  while (reader->next(line)) {
    auto j = parse_json_line(line);
    if (!j || !j->is_object()) continue;
    if (!f.cwd)
      if (auto* c = str_member(*j, "cwd"); c && !c->empty()) f.cwd = *c;
    // Only an integer timestamp dates the session. If its conversion fails, the empty string still
    // fills the field, so later records are not tried.
    if (!f.created_at)
      if (auto ts = j->find("timestamp"); ts != j->end() && ts->is_number_integer()) f.created_at = local_time_from_ms_value(*ts).value_or("");
    claude_title_from_line(line, ai, summary, first_user);
  }
  // The argument order differs from claude_title_from_line's (ai, summary, first_user). All three
  // have the same type, so the compiler would not catch a swap.
  f.title = clean_title_text(summary, first_user, ai);
  return f;
}

// Unlike read_facts, this reports a failed open as an error and stops as soon as
// claude_title_from_line returns true, so a long session need not be read to its end.
Result<std::optional<std::string>> buddy_title_of_file(const stdfs::path& file) {
  auto reader = JsonlReader::open(file);
  if (!reader.ok()) return reader.error();
  std::optional<std::string> ai, summary, first_user;
  std::string_view line;
  while (reader->next(line))
    if (claude_title_from_line(line, ai, summary, first_user)) break;
  return clean_title_text(summary, first_user, ai);
}

}  // namespace

Result<stdfs::path> codebuddy_projects_dir() {
  TRY_ASSIGN(auto dir, agents::home(agents::kCodeBuddy));
  return dir / "projects";
}

// Example: "C:\Work\\app" gets a lower-case drive letter, becomes "c--Work--app" and collapses to
// "c-Work-app"; "/srv/my-app/" becomes "srv-my-app". Letters after the drive keep their case.
std::string codebuddy_project_dir_name(std::string_view project_path) {
  std::string s(project_path);
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0])))
    s[0] = text::fold_ascii(std::string_view(s).substr(0, 1))[0];
  for (auto& c : s)
    if (c == '/' || c == '\\' || c == ':') c = '-';
  std::string out;
  for (char c : s)
    if (c != '-' || out.empty() || out.back() != '-') out.push_back(c);
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// A missing or unreadable projects directory counts as "no folder"; only failing to resolve
// CodeBuddy's home is an error.
Result<std::optional<stdfs::path>> codebuddy_project_sessions_dir(const std::string& project_path) {
  TRY_ASSIGN(auto dir, codebuddy_projects_dir());
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  auto name = codebuddy_project_dir_name(project_path);
  // A path such as "/" gives an empty name, and `dir / ""` would pass for the projects directory
  // itself, hence the check.
  if (!name.empty() && is_dir(dir / name)) return std::optional<stdfs::path>(dir / name);
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return std::optional<stdfs::path>{};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_dir(it->path())) continue;
    auto n = it->path().filename().string();
    // A near match contains the name and is at most twice as long. For "srv-app" (7 characters),
    // "old-srv-app" (11) is accepted and "srv-app-backend" (15) is not. The first match in
    // directory order wins, and that order is unspecified.
    if (n == name || (n.find(name) != std::string::npos && n.size() <= 2 * name.size()))
      return std::optional<stdfs::path>(it->path());
  }
  return std::optional<stdfs::path>{};
}

// Tries three layouts in a fixed order and returns the first that has both an input and an output
// count. A layout lacking either falls through to the next, and figures of different layouts are
// never mixed.
std::optional<TokenUsage> extract_usage_tokens(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  // The pointer returned points into `record`, so it is valid only while the record lives.
  auto object_at = [](const Json& v, const char* a, const char* b) -> const Json* {
    auto x = v.find(a);
    if (x == v.end() || !x->is_object()) return nullptr;
    auto y = x->find(b);
    if (y == x->end() || !y->is_object()) return nullptr;
    return &*y;
  };
  if (auto* u = object_at(record, "message", "usage")) {
    auto in = uint_member(*u, "input_tokens"), out = uint_member(*u, "output_tokens");
    if (in && out) {
      TokenUsage t;
      t.input_tokens = *in;
      t.output_tokens = *out;
      t.cache_creation_tokens = uint_member(*u, "cache_creation_input_tokens");
      t.cache_read_tokens = uint_member(*u, "cache_read_input_tokens");
      return t;
    }
  }
  if (auto* u = object_at(record, "providerData", "usage")) {
    auto in = uint_member(*u, "inputTokens"), out = uint_member(*u, "outputTokens");
    if (in && out) {
      TokenUsage t;
      t.input_tokens = *in;
      t.output_tokens = *out;
      // Cached tokens are summed over the detail items: 100 and 20 give 120. A sum of zero leaves
      // the field unset, so "none stated" and "zero" look alike.
      std::uint64_t cached = 0;
      if (auto d = u->find("inputTokensDetails"); d != u->end() && d->is_array())
        for (const auto& item : *d) cached += uint_member(item, "cached_tokens").value_or(0);
      if (cached != 0) t.cache_read_tokens = cached;
      return t;
    }
  }
  if (auto* u = object_at(record, "providerData", "rawUsage")) {
    auto in = uint_member(*u, "prompt_tokens"), out = uint_member(*u, "completion_tokens");
    if (in && out) {
      TokenUsage t;
      t.input_tokens = *in;
      t.output_tokens = *out;
      t.cache_creation_tokens = uint_member(*u, "prompt_cache_write_tokens");
      t.cache_read_tokens = uint_member(*u, "prompt_cache_hit_tokens");
      return t;
    }
  }
  return std::nullopt;
}

Result<SpawnConfig> CodeBuddyProvider::launch(const SpawnOptions& o, agents::Argv& argv) const {
  using agents::ValueKind;
  SpawnConfig c;
  c.command = "codebuddy";
  if (o.mode == SpawnMode::Resume) {
    // Without an id the bare flag is passed, leaving the choice of session to the CLI.
    if (o.resume_session_id && !o.resume_session_id->empty()) argv.value(ValueKind::Session, "--resume", *o.resume_session_id);
    else argv.flag("--resume");
  } else if (o.mode == SpawnMode::WithPrompt && o.initial_prompt) {
    // The prompt is positional, with no option name before it.
    argv.value(ValueKind::Prompt, *o.initial_prompt);
  }
  if (o.model) argv.value(ValueKind::Model, "--model", *o.model);
  c.env = o.env_overrides;
  c.cwd = o.project_path;
  return c;
}

Result<std::optional<stdfs::path>> codebuddy_find_session_file(const std::string& project_path,
                                                              const std::string& session_id) {
  return CodeBuddyProvider().find_session_file(project_path, session_id);
}

Result<stdfs::path> CodeBuddyProvider::store_dir() const { return codebuddy_projects_dir(); }

Result<std::optional<stdfs::path>> CodeBuddyProvider::project_folder(const std::string& project_path) const {
  return codebuddy_project_sessions_dir(project_path);
}

std::optional<std::string> CodeBuddyProvider::session_id_of_file(const std::string& file_name) const {
  return strip_jsonl_suffix(file_name);
}

std::string CodeBuddyProvider::clone_file_name(const std::string& new_id) const { return new_id + ".jsonl"; }

// Only a record that already has a top-level "sessionId" is changed; adding the member to others
// would alter their shape.
void CodeBuddyProvider::rewrite_for_clone(nlohmann::json& j, const std::string& new_id) const {
  if (j.is_object() && j.contains("sessionId")) j["sessionId"] = new_id;
}

std::optional<CliMessage> CodeBuddyProvider::message_of_record(const Json& record) const {
  auto m = message_of(record, false);
  if (!m) return std::nullopt;
  return CliMessage{m->role, m->text, message_time(record), extract_usage_tokens(record)};
}

const RecordLayout* CodeBuddyProvider::record_layout() const {
  // Only what the reader handles is known of CodeBuddy's layout: the user's
  // and the agent's messages and the titles; every other kind is counted and
  // said.
  static const RecordLayout layout("codebuddy", {"message/user", "message/human", "message/assistant", "summary", "ai-title"},
                                   {});
  return &layout;
}

// Uses the role as the file spells it, not the "human" of message_of, because the result must
// equal the strings listed in record_layout. A message without a role becomes "message/", which is
// not listed there.
std::string CodeBuddyProvider::record_kind(const Json& record) const {
  auto* type = str_member(record, "type");
  if (!type) return {};
  if (*type != "message") return *type;
  auto* role = str_member(record, "role");
  return "message/" + (role ? *role : std::string());
}

// Accepts every role, so search can hit text that the conversation view leaves out.
std::optional<std::string> CodeBuddyProvider::searchable_text(const Json& record) const {
  auto m = message_of(record, true);
  if (!m) return std::nullopt;
  return m->text;
}

std::optional<std::string> CodeBuddyProvider::record_time(const Json& record) const { return message_time(record); }

std::optional<TokenUsage> CodeBuddyProvider::usage_of_record(const Json& record) const {
  return extract_usage_tokens(record);
}

// Streaming writes one message's usage on several records; the first counts.
std::optional<std::string> CodeBuddyProvider::usage_key(const Json& record) const {
  // Records sharing a messageId yield the same key; a record without one yields none.
  if (auto pd = record.find("providerData"); pd != record.end() && pd->is_object())
    if (auto* mid = str_member(*pd, "messageId")) return *mid;
  return std::nullopt;
}

// The listing counts what the reader shows.
SessionFileSummary CodeBuddyProvider::summarize(const stdfs::path& file) const {
  auto f = read_facts(file);
  std::uint32_t count = 0;
  // A failed read leaves the count at 0 and keeps the facts already found, so the session can
  // still be listed.
  if (auto msgs = read_messages_of_file(file); msgs.ok()) count = conversation_message_count(*msgs);
  // Filled by position: cwd, title and creation time are all optional strings, so their order must
  // follow the struct's fields.
  return {f.cwd, f.title, f.created_at, count};
}

Result<std::optional<std::string>> CodeBuddyProvider::title_of_file(const stdfs::path& file) const {
  return buddy_title_of_file(file);
}

SessionFileSummary CodeBuddyProvider::summarize_for_search(const stdfs::path& file) const {
  auto t = buddy_title_of_file(file);
  SessionFileSummary s;
  if (t.ok()) s.title = *t;
  return s;
}

// Prefers the record's own cwd. The fallback is the dashed folder name, which is not a usable
// path.
std::string CodeBuddyProvider::search_project(const Json& record, const stdfs::path& folder,
                                              const SessionFileSummary&) const {
  auto* cwd = str_member(record, "cwd");
  return cwd ? *cwd : folder.filename().string();
}

// Either read failing ends the export with its error; a session that merely has no title gets a
// heading made from its id.
Result<std::string> CodeBuddyProvider::export_markdown(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  TRY_ASSIGN(auto title, session_title(sid, project));
  std::string md = "# " + title.value_or("CodeBuddy 会话 " + sid) + "\n\n";
  md += "- 会话 ID：`" + sid + "`\n";
  md += "- 项目路径：`" + project + "`\n\n---\n\n";
  append_markdown_labelled_turns(md, msgs, "CodeBuddy");
  return md;
}

}  // namespace brinvel::providers
