/*
 * Locates, reads, summarises, clones, exports and launches Pi sessions, which are JSON-lines files
 * kept in one folder per project. The free functions turn a project path into a folder and decode
 * single records. The PiProvider overrides build on them to answer questions about one record: its
 * kind, message, failure, parent and usage. A summary takes its facts from a pass over the raw
 * lines and its count from the messages the provider reads. Because a PiProvider holds nothing of
 * its own, the free functions create a temporary one whenever they need it.
 */
#include "providers/jsonl_reader.h"
#include "agents/paths.h"
#include "providers/pi/provider.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/uuid.h"
#include "providers/enhanced_path.h"
#include "providers/store_common.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// The time of a message record as the interface shows it.
std::optional<std::string> pi_message_time(const Json& record) {
  auto ts = record.find("timestamp");
  if (ts == record.end()) return std::nullopt;
  if (ts->is_string()) {
    const auto& s = ts->get_ref<const std::string&>();
    // A text time that cannot be converted is shown as it was written rather than dropped.
    if (auto local = format_datetime_local(s)) return local;
    return s;
  }
  return local_time_from_ms_value(*ts);
}

// The role and text of a "message" record with a usable body.
struct PiMessage {
  std::string role;
  std::string text;
};
// With any_role false only user and assistant messages pass, which is what the conversation shows.
// With it true a missing role is accepted too and comes back as an empty string, so such a caller
// must not rely on the role.
std::optional<PiMessage> pi_message_of(const Json& record, bool any_role) {
  auto* type = str_member(record, "type");
  if (!type || *type != "message") return std::nullopt;
  auto m = record.find("message");
  if (m == record.end() || !m->is_object()) return std::nullopt;
  auto* role = str_member(*m, "role");
  if (!any_role && (!role || (*role != "user" && *role != "assistant"))) return std::nullopt;
  auto body = message_content_text(*m);
  if (!body) return std::nullopt;
  return PiMessage{role ? *role : std::string(), std::move(*body)};
}

// Gives a stamp such as "2025-03-04T05-06-07-089Z". The time uses dashes instead of colons, which
// some file systems refuse in names.
std::string utc_file_stamp() {
  auto now = std::chrono::system_clock::now();
  // The remainder keeps only the part within the second, since strftime prints no fractions:
  // 1700000000089 ms leaves 89, padded below to "-089Z".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, "-%03dZ", static_cast<int>(ms));
  return std::string(buf) + frac;
}

}  // namespace

Result<stdfs::path> pi_sessions_dir() {
  TRY_ASSIGN(auto dir, agents::pi_agent_dir());
  return dir / "sessions";
}

// "/home/u/app" becomes "--home-u-app--" and "C:\work" becomes "--C--work--". Only one leading
// separator is dropped. Separators and real dashes end up alike, so the name cannot be turned back
// into a path.
std::string pi_project_dir_name(std::string_view project_path) {
  // Pi drops the path's leading separator before turning the rest into dashes.
  if (!project_path.empty() && (project_path.front() == '/' || project_path.front() == '\\')) project_path.remove_prefix(1);
  std::string s(project_path);
  for (auto& c : s)
    if (c == '/' || c == '\\' || c == ':') c = '-';
  return "--" + s + "--";
}

// The exact folder name is tried first and the store is scanned only when that fails. A store that
// is missing or cannot be listed gives an empty optional, not an error; only a failure to
// determine the agent directory is passed on as one.
Result<std::optional<stdfs::path>> pi_project_sessions_dir(const std::string& project_path) {
  TRY_ASSIGN(auto dir, pi_sessions_dir());
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  auto name = pi_project_dir_name(project_path);
  if (is_dir(dir / name)) return std::optional<stdfs::path>(dir / name);
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return std::optional<stdfs::path>{};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto n = it->path().filename().string();
    if (!is_dir(it->path())) continue;
    // A folder also matches when it contains the wanted name and is at most twice as long. For
    // "--a-b--" (7 characters) "--x--a-b--" (10) is accepted, while anything over 14 is not. The
    // first match in directory order is returned.
    if (n == name || (n.find(name) != std::string::npos && n.size() <= 2 * name.size()))
      return std::optional<stdfs::path>(it->path());
  }
  return std::optional<stdfs::path>{};
}

// Usage counts only when both input and output are present; a record with just one of them yields
// none. The cache counts and the cost are optional and do not decide the result.
std::optional<TokenUsage> parse_pi_usage(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto m = record.find("message");
  if (m == record.end() || !m->is_object()) return std::nullopt;
  auto u = m->find("usage");
  if (u == m->end() || !u->is_object()) return std::nullopt;
  auto in = uint_member(*u, "input");
  auto out = uint_member(*u, "output");
  if (!in || !out) return std::nullopt;
  TokenUsage t;
  t.input_tokens = *in;
  t.output_tokens = *out;
  t.cache_creation_tokens = uint_member(*u, "cacheWrite");
  t.cache_read_tokens = uint_member(*u, "cacheRead");
  if (auto c = u->find("cost"); c != u->end() && c->is_object())
    if (auto total = c->find("total"); total != c->end() && total->is_number()) t.cost_usd = total->get<double>();
  return t;
}

std::optional<std::string> pi_session_id_of(const std::string& file_name) {
  auto stem = strip_jsonl_suffix(file_name);
  auto us = stem.rfind('_');
  // Refuses a name without '_' and one that ends in '_', so an empty id is never returned.
  // "2025-03-04T05-06-07-089Z_abc.jsonl" gives "abc".
  if (us == std::string::npos || us + 1 >= stem.size()) return std::nullopt;
  return stem.substr(us + 1);
}

namespace {

// The header's facts and the title, without the count.
PiSessionInfo pi_facts_of_file(const stdfs::path& file) {
  PiSessionInfo info;
  auto reader = JsonlReader::open(file);
  // A file that cannot be opened yields empty facts instead of an error, so callers cannot tell it
  // from a file without a header.
  if (!reader.ok()) return info;
  // Both candidates are carried across all lines, because the title is settled only after the last
  // one has been seen.
  std::optional<std::string> name, first_user;
  std::string_view line;
  while (reader->next(line)) parse_pi_session_lines(line, info, name, first_user);
  apply_clean_title(info, name, first_user);
  return info;
}

}  // namespace

// The header's facts and the title come from the lines; the count is the
// reader's (the branch Pi goes on with), so every listing counts alike.
PiSessionInfo read_pi_session_info(const stdfs::path& file) {
  auto info = pi_facts_of_file(file);
  // This reads the file a second time. If that fails, the facts found so far are still returned
  // and the count keeps its initial value.
  if (auto msgs = PiProvider().read_messages_of_file(file); msgs.ok()) info.message_count = conversation_message_count(*msgs);
  return info;
}

// The in-memory twin of read_pi_session_info: the same line parser and the same counting function
// run over text instead of a file. A change to one of them belongs in the other too, or the two
// listings would differ.
PiSessionInfo pi_session_info_of_text(std::string_view lines) {
  PiSessionInfo info;
  std::optional<std::string> name, first_user;
  for (auto line : text::split(lines, '\n')) parse_pi_session_lines(text::trim(line), info, name, first_user);
  apply_clean_title(info, name, first_user);
  info.message_count = conversation_message_count(PiProvider().read_messages_of_text(lines));
  return info;
}

// Sets the program, environment and folder here and puts the arguments into argv. The config's
// args stay unset because spawn_config replaces them with what argv holds.
Result<SpawnConfig> PiProvider::launch(const SpawnOptions& o, agents::Argv& argv) const {
  using agents::ValueKind;
  SpawnConfig c;
  c.command = "pi";
  switch (o.mode) {
    case SpawnMode::New:
      // A new session may be given its id in advance; it travels in resume_session_id but goes out
      // as "--session-id", not as the "--session" used for resuming.
      if (o.resume_session_id) argv.value(ValueKind::Session, "--session-id", *o.resume_session_id);
      break;
    case SpawnMode::Resume:
      // An absent or empty id falls back to a bare "--resume", so "--session" is not passed with
      // an empty value.
      if (o.resume_session_id && !o.resume_session_id->empty()) argv.value(ValueKind::Session, "--session", *o.resume_session_id);
      else argv.flag("--resume");
      break;
    case SpawnMode::WithPrompt:
      // The prompt is passed without an option name; when there is none, this mode adds nothing.
      if (o.initial_prompt) argv.value(ValueKind::Prompt, *o.initial_prompt);
      break;
  }
  if (o.model) argv.value(ValueKind::Model, "--model", *o.model);
  c.env = o.env_overrides;
  c.cwd = o.project_path;
  return c;
}

Result<std::optional<stdfs::path>> pi_find_session_file(const std::string& project_path, const std::string& session_id) {
  return PiProvider().find_session_file(project_path, session_id);
}

Result<stdfs::path> PiProvider::store_dir() const { return pi_sessions_dir(); }

Result<std::optional<stdfs::path>> PiProvider::project_folder(const std::string& project_path) const {
  return pi_project_sessions_dir(project_path);
}

std::optional<std::string> PiProvider::session_id_of_file(const std::string& file_name) const {
  return pi_session_id_of(file_name);
}

// The file name starts with the time; the id follows the last '_'.
std::optional<stdfs::path> PiProvider::file_in_folder(const stdfs::path& folder, const std::string& session_id) const {
  // The leading '_' ties the match to a whole id: looking for "b1" finds "..._b1.jsonl" but not
  // "..._ab1.jsonl".
  const std::string suffix = "_" + session_id + ".jsonl";
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  // A folder that cannot be listed is reported like one without the session.
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (text::ends_with(it->path().filename().string(), suffix)) return it->path();
  }
  return std::nullopt;
}

// The name has the shape that file_in_folder and pi_session_id_of take apart, so the copy is found
// under its new id. The id should hold no '_', since pi_session_id_of would return only the part
// after the last one.
std::string PiProvider::clone_file_name(const std::string& new_id) const {
  return utc_file_stamp() + "_" + new_id + ".jsonl";
}

// Only the header record gets the new id. The other entries keep their id and parentId, so the
// parent links inside the copy still hold.
void PiProvider::rewrite_for_clone(nlohmann::json& j, const std::string& new_id) const {
  if (j.is_object())
    if (auto t = j.find("type"); t != j.end() && t->is_string() && *t == "session") j["id"] = new_id;
}

// The layout is built on the first call and lives until the program ends, so the pointer stays
// valid for callers. The names must match what record_kind returns, letter for letter.
const RecordLayout* PiProvider::record_layout() const {
  static const RecordLayout layout(
      "pi",
      {// The session's header and name, the conversation and a compaction.
       "session", "session_info", "message/user", "message/assistant", "compaction"},
      {// The model and thinking level of the moment, the user's labels and
       // extensions' own entries.
       "model_change", "thinking_level_change", "label", "custom",
       // Tool results, which the conversation does not show.
       "message/toolResult", "message/bashExecution"});
  return &layout;
}

// A message is refined by its role, such as "message/user". Without a role it becomes "message/",
// which the layout does not name, so a tally counts it as unread. A record without a type gives an
// empty kind.
std::string PiProvider::record_kind(const Json& record) const {
  auto* type = str_member(record, "type");
  if (!type) return {};
  if (*type != "message") return *type;
  auto m = record.find("message");
  auto* role = m != record.end() ? str_member(*m, "role") : nullptr;
  return "message/" + (role ? *role : std::string());
}

std::optional<CliMessage> PiProvider::message_of_record(const Json& record) const {
  // The compaction mark gets the role "system", which export_markdown prints as it stands instead
  // of labelling it as a turn.
  if (auto* type = str_member(record, "type"); type && *type == "compaction")
    return CliMessage{"system", std::string(kPiCompactionSeparator), pi_message_time(record), std::nullopt};
  auto m = pi_message_of(record, false);
  if (!m) return std::nullopt;
  return CliMessage{m->role == "user" ? "human" : "assistant", m->text, pi_message_time(record),
                    parse_pi_usage(record)};
}

// Pi keeps a reply that failed or was stopped as an assistant message with
// its stop reason and its error's words, often with no content at all.
std::optional<std::string> PiProvider::failure_of_record(const Json& record) const {
  auto* type = str_member(record, "type");
  if (!type || *type != "message") return std::nullopt;
  auto m = record.find("message");
  if (m == record.end() || !m->is_object()) return std::nullopt;
  auto* role = str_member(*m, "role");
  auto* stop = str_member(*m, "stopReason");
  if (!role || *role != "assistant" || !stop || (*stop != "error" && *stop != "aborted")) return std::nullopt;
  // Blank error words count as missing, and a fixed text chosen by the stop reason takes their
  // place. Otherwise the words are returned untrimmed.
  if (auto* words = str_member(*m, "errorMessage"); words && !text::trim(*words).empty()) return *words;
  return std::string(*stop == "aborted" ? "Pi 的回复被中止" : "Pi 报告了错误");
}

// Every entry after the header names its parent: going back to an earlier
// entry and writing on starts a branch in the same file. The header's own id
// is the session's.
std::optional<std::string> PiProvider::record_id(const Json& record) const {
  auto* type = str_member(record, "type");
  if (!type || *type == "session") return std::nullopt;
  auto* id = str_member(record, "id");
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

std::optional<std::string> PiProvider::record_parent(const Json& record) const {
  auto* parent = str_member(record, "parentId");
  return parent ? std::optional<std::string>(*parent) : std::nullopt;
}

// Takes messages of every role, so a search can also hit text the conversation leaves out, such as
// a tool result's.
std::optional<std::string> PiProvider::searchable_text(const Json& record) const {
  auto m = pi_message_of(record, true);
  if (!m) return std::nullopt;
  return m->text;
}

std::optional<std::string> PiProvider::record_time(const Json& record) const { return pi_message_time(record); }

std::optional<TokenUsage> PiProvider::usage_of_record(const Json& record) const { return parse_pi_usage(record); }

SessionFileSummary PiProvider::summarize(const stdfs::path& file) const {
  auto info = read_pi_session_info(file);
  return {info.working_directory, info.title, info.created_at, info.message_count};
}

// The title needs only the pass over the raw lines, so this skips the second reading that
// summarize pays for the count.
Result<std::optional<std::string>> PiProvider::title_of_file(const stdfs::path& file) const {
  return pi_facts_of_file(file).title;
}

Result<std::string> PiProvider::export_markdown(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  // Checked before the title and count are fetched: a conversation without messages is an error,
  // not an empty document.
  if (msgs.empty()) return AppError::other("会话 " + sid + " 没有可导出的对话内容");
  TRY_ASSIGN(auto title, session_title(sid, project));
  TRY_ASSIGN(auto turns, count_messages(sid, project));
  std::string md = markdown_export_head(title.value_or("Pi 会话"), project, sid, turns);
  md += "---\n\n";
  // A separator or the reader's note stands between the turns as it is.
  std::vector<CliMessage> run;
  // Turns are gathered in run and written together. Human, assistant, system, human comes out as a
  // run of two, the separator, then a run of one.
  auto flush = [&] {
    append_markdown_labelled_turns(md, run, "Pi");
    run.clear();
  };
  for (auto& m : msgs) {
    if (m.role == "human" || m.role == "assistant" || m.role == "error") {
      run.push_back(std::move(m));
      continue;
    }
    // The gathered turns must be written before the separator, or it would land ahead of them.
    flush();
    md += m.content + "\n\n";
  }
  // Writes the turns after the last separator; without this they would be missing from the export.
  flush();
  return md;
}

}  // namespace brinvel::providers
