/*
 * Reads OpenCode's SQLite database and turns its session, message and part rows into session
 * lists, conversations, search hits and usage sums; it also builds the command that starts the
 * agent. Conversations take one path: opencode_messages_in loads the rows, OpenCodeReading takes
 * them in order through feed and closes with finish, and opencode_message_of renders a single
 * message. Listing, counting and Markdown export reuse that path, while search renders one part at
 * a time with the same function. Operations share no connection, since each opens its own. A
 * database that cannot be opened mostly reads as an empty answer, but read_messages and the
 * Markdown export return the error.
 */
#include "providers/opencode/provider.h"
#include "agents/paths.h"

#include <climits>

#include "base/casefold.h"
#include "base/env.h"
#include "base/text.h"
#include "database/record_row.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/enhanced_path.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// json_extract fails the whole statement on one malformed value; a row whose
// JSON does not parse is skipped instead, as the readers skip it.
std::string json_field_sql(std::string_view column, std::string_view path) {
  // With no ELSE, a malformed value yields NULL, and a comparison such as NULL = 'text' is not
  // true, so the WHERE clause drops the row. Both arguments are pasted into the SQL text as they
  // are, so pass only fixed column names and paths, never input.
  return "CASE WHEN json_valid(" + std::string(column) + ") THEN json_extract(" + std::string(column) + ", '" +
         std::string(path) + "') END";
}

// The trailing space lets callers append their WHERE clause directly, and those clauses rely on
// the alias s.
constexpr const char* kSessionColumns =
    "SELECT s.id, s.title, s.directory, s.time_created, s.time_updated FROM session s ";

// Failures of OpenCode's own database reach the user as its plain text.
AppError as_other(const AppError& e) { return AppError::other(e.message()); }

// Wraps a database call in place: a success passes through untouched, a failure keeps its message
// but becomes a plain "other" error.
template <class T>
Result<T> other(Result<T> r) {
  if (r.ok()) return r;
  return as_other(r.error());
}

// A row of kSessionColumns.
struct OpenCodeSessionRow {
  std::string id;
  // Optional, so that a NULL title is carried as none.
  std::optional<std::string> title;
  std::string directory;
  // Both times are in milliseconds, as session_of_row formats them.
  std::int64_t time_created = 0;
  std::int64_t time_updated = 0;
  static constexpr auto fields = std::make_tuple(
      field("id", &OpenCodeSessionRow::id), field("title", &OpenCodeSessionRow::title),
      field("directory", &OpenCodeSessionRow::directory), field("time_created", &OpenCodeSessionRow::time_created),
      field("time_updated", &OpenCodeSessionRow::time_updated));
};

// A given project is reported in the caller's own spelling, not the row's. Path matching ignores
// slash style, so asking for "C:\work\" can find a row with "C:/work", and the session then still
// says "C:\work\".
CliSession session_of_row(OpenCodeSessionRow row, const std::optional<std::string>& project) {
  CliSession s;
  s.id = std::move(row.id);
  s.provider_id = "opencode";
  s.project_path = project ? *project : row.directory;
  s.title = std::move(row.title);
  s.created_at = format_timestamp_ms(row.time_created);
  s.updated_at = format_timestamp_ms(row.time_updated);
  return s;
}

// The rows' sessions, each counted by the reader as the conversation shows it.
Result<std::vector<CliSession>> collect_sessions(const db::Connection& c, db::Statement& st,
                                                 const std::optional<std::string>& project) {
  // The statement must arrive with its parameters bound and not yet stepped, since the loop below
  // reads it from its first row.
  auto columns = other(db::RecordColumns<OpenCodeSessionRow>::of(st));
  if (!columns.ok()) return columns.error();
  std::vector<CliSession> out;
  for (;;) {
    auto row = other(st.step());
    if (!row.ok()) return row.error();
    if (!*row) break;
    auto r = other(columns->read(st));
    if (!r.ok()) return r.error();
    out.push_back(session_of_row(std::move(r).value(), project));
  }
  // Counting runs only after the listing statement has been read to its end. It loads the whole
  // conversation of every listed session, so the cost grows with their messages and not just with
  // the number of sessions, and one failed read fails the whole list.
  for (auto& s : out) {
    TRY_ASSIGN(auto msgs, opencode_messages_in(c, s.id));
    s.message_count = conversation_message_count(msgs);
  }
  return out;
}

std::uint64_t opencode_uint_or_zero(const Json& obj, const char* key) { return uint_member(obj, key).value_or(0); }

// The first line of the first text part of the session's first user message.
std::optional<std::string> first_prompt_title(const db::Connection& c, const std::string& sid) {
  auto st = c.prepare("SELECT p.data FROM message m JOIN part p ON p.message_id = m.id WHERE m.session_id = ?1 AND " +
                      json_field_sql("m.data", "$.role") + " = 'user' AND " + json_field_sql("p.data", "$.type") +
                      " = 'text' ORDER BY m.time_created ASC LIMIT 1");
  // From here on a failure means no title rather than an error, so session_title can go on to the
  // stored title.
  if (!st.ok() || !st->bind(1, sid).ok()) return std::nullopt;
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto bytes = db::column_bytes(*st, "data");
  if (!bytes.ok()) return std::nullopt;
  auto data = parse_json_line(*bytes);
  if (!data) return std::nullopt;
  auto* t = str_member(*data, "text");
  if (!t) return std::nullopt;
  // Without a newline find gives npos and substr keeps the whole text. "Fix build\nthen test"
  // gives "Fix build"; a text that opens with a newline gives an empty line and so no title.
  auto line = text::trim(std::string_view(*t).substr(0, t->find('\n')));
  if (line.empty()) return std::nullopt;
  return truncate_preview(line);
}

}  // namespace

// Only composes the path; callers that need the file to be there test it themselves.
Result<stdfs::path> opencode_db_path() {
  TRY_ASSIGN(auto data, agents::home(agents::kOpenCodeData));
  return data / "opencode" / "opencode.db";
}

Result<db::Connection> open_opencode_db() {
  TRY_ASSIGN(auto path, opencode_db_path());
  // Tested before opening so that an absent database is reported as not found, apart from one that
  // exists but cannot be opened.
  if (!path_present(path)) return AppError::not_found("OpenCode 数据库未找到: " + path.string());
  // Without SQLITE_OPEN_CREATE SQLite will not make a missing file. NOMUTEX turns off the
  // connection's own locking, so one connection must not be used by two threads at the same time.
  auto c = db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!c.ok()) return AppError::other("无法打开 OpenCode 数据库: " + c.error().message());
  return c;
}

// The C++ '\\' reaches SQLite as one backslash, which is an ordinary character in an SQL string.
// "C:\work\app\" becomes "C:/work/app"; a lone "/" becomes empty, but it does so on both sides of
// a comparison and still matches itself.
std::string normalized_path_sql(std::string_view expr) {
  return "RTRIM(REPLACE(" + std::string(expr) + ", '\\', '/'), '/')";
}

// The caller must bind the project path to ?1. Both sides are normalized, so slash style and
// trailing slashes do not matter, while letter case still does.
std::string path_match_sql(std::string_view column) {
  return normalized_path_sql(column) + " = " + normalized_path_sql("?1");
}

std::vector<std::string> opencode_session_ids(std::string_view list_output) {
  std::vector<std::string> ids;
  for (auto line : text::split(list_output, '\n')) {
    auto t = text::trim(line);
    auto word = t.substr(0, t.find_first_of(" \t\r\v\f"));
    // "ses_" alone is four characters long, so the size test demands at least one more. "ses_ab1
    // Fix build" yields "ses_ab1", and a heading line yields nothing.
    if (word.size() > 4 && text::starts_with(word, "ses_")) ids.emplace_back(word);
  }
  return ids;
}

// The arguments go into argv, while the command, environment and working directory go into the
// returned config. A WithPrompt launch that has no prompt starts OpenCode without one.
Result<SpawnConfig> OpenCodeProvider::launch(const SpawnOptions& o, agents::Argv& argv) const {
  using agents::ValueKind;
  SpawnConfig c;
  c.command = "opencode";
  if (o.mode == SpawnMode::Resume) {
    // Resuming without a session id, or with an empty one, leaves the choice of session to
    // OpenCode through --continue.
    if (o.resume_session_id && !o.resume_session_id->empty()) argv.value(ValueKind::Session, "--session", *o.resume_session_id);
    else argv.flag("--continue");
  } else if (o.mode == SpawnMode::WithPrompt && o.initial_prompt) {
    argv.value(ValueKind::Prompt, "--prompt", *o.initial_prompt);
  }
  // Stands outside the mode branches, so a chosen model applies to resumed sessions too.
  if (o.model) argv.value(ValueKind::Model, "--model", *o.model);
  c.env = o.env_overrides;
  // Set after the overrides are copied, so this TERM wins over one given there.
  c.env["TERM"] = "xterm-256color";
  c.cwd = o.project_path;
  return c;
}

Result<std::optional<stdfs::path>> OpenCodeProvider::sessions_dir() const {
  TRY_ASSIGN(auto path, opencode_db_path());
  if (!path_present(path)) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(path.parent_path());
}

// An archived session exists here too, although the lists leave it out. A failure to open or query
// the database answers false, not an error.
Result<bool> OpenCodeProvider::session_exists(const std::string& sid, const std::string&) const {
  auto c = open_opencode_db();
  if (!c.ok()) return false;
  // COUNT(*) gives exactly one row even for an unknown id, so "not there" arrives as 0 and not as
  // an empty result.
  auto n = c->query_int64("SELECT COUNT(*) > 0 FROM session WHERE id = ?1", sid);
  return n.ok() && *n != 0;
}

// Because session_exists turns failures into false, a database that cannot be opened also gives
// Missing.
Result<SessionState> OpenCodeProvider::session_state(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto found, session_exists(sid, project));
  return found ? SessionState::Found : SessionState::Missing;
}

// "Latest" goes by the last update, not by creation, so an old session that was just continued
// wins over a newer idle one. Archived sessions are passed over.
Result<std::optional<std::string>> OpenCodeProvider::detect_latest_session(const std::string& project) const {
  auto c = open_opencode_db();
  if (!c.ok()) return std::optional<std::string>{};
  auto id = c->query_text("SELECT id FROM session WHERE " + path_match_sql("directory") +
                              " AND time_archived IS NULL ORDER BY time_updated DESC LIMIT 1",
                          project);
  if (!id.ok()) return std::optional<std::string>{};
  return *id;
}

// An empty project means sessions of every directory, each reported under its own; otherwise only
// those whose directory matches. Either way the limit applies after sorting, so the 50 most
// recently updated remain. A database that does not open gives an empty list, but a query that
// fails is returned as an error.
Result<std::vector<CliSession>> OpenCodeProvider::list_sessions(const std::string& project) const {
  auto c = open_opencode_db();
  if (!c.ok()) return std::vector<CliSession>{};
  if (project.empty()) {
    auto st = other(c->prepare(std::string(kSessionColumns) +
                               "WHERE s.time_archived IS NULL ORDER BY s.time_updated DESC LIMIT 50"));
    if (!st.ok()) return st.error();
    return collect_sessions(*c, *st, std::nullopt);
  }
  auto st = other(c->prepare(std::string(kSessionColumns) + "WHERE " + path_match_sql("s.directory") +
                             " AND s.time_archived IS NULL ORDER BY s.time_updated DESC LIMIT 50"));
  if (!st.ok()) return st.error();
  if (auto b = other(st->bind(1, project)); !b.ok()) return b.error();
  return collect_sessions(*c, *st, project);
}

// Has no limit, unlike list_sessions. Rows without a directory are left out because the directory
// is the only source of project_path here.
Result<std::vector<CliSession>> OpenCodeProvider::list_all_sessions() const {
  auto c = open_opencode_db();
  if (!c.ok()) return std::vector<CliSession>{};
  auto st = other(c->prepare(std::string(kSessionColumns) +
                             "WHERE s.time_archived IS NULL AND s.directory IS NOT NULL AND s.directory != '' "
                             "ORDER BY s.time_updated DESC"));
  if (!st.ok()) return st.error();
  return collect_sessions(*c, *st, std::nullopt);
}

// The hints change nothing, since one query already covers the sessions of all projects.
Result<std::vector<CliSession>> OpenCodeProvider::list_all_sessions_with_hints(const std::vector<std::string>&) const {
  return list_all_sessions();
}

// Unlike the lists and count_messages, a missing database is an error here, so a caller can tell
// it from an empty conversation.
Result<std::vector<CliMessage>> OpenCodeProvider::read_messages(const std::string& sid, const std::string&) const {
  TRY_ASSIGN(auto c, open_opencode_db());
  return opencode_messages_in(c, sid);
}

Result<std::vector<CliMessage>> opencode_messages_in(const db::Connection& c, const std::string& sid) {
  auto st = other(c.prepare("SELECT m.id, m.data FROM message m WHERE m.session_id = ?1 ORDER BY m.time_created ASC"));
  if (!st.ok()) return st.error();
  if (auto b = other(st->bind(1, sid)); !b.ok()) return b.error();
  auto id_col = other(db::column_index(*st, "id"));
  if (!id_col.ok()) return id_col.error();
  auto data_col = other(db::column_index(*st, "data"));
  if (!data_col.ok()) return data_col.error();
  // The message rows are copied out first, so their statement is finished before the parts are
  // queried.
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto row = other(st->step());
    if (!row.ok()) return row.error();
    if (!*row) break;
    auto id = other(st->text(*id_col));
    if (!id.ok()) return id.error();
    auto data = other(st->text(*data_col));
    if (!data.ok()) return data.error();
    rows.emplace_back(std::move(*id), std::move(*data));
  }
  // Prepared once and run again for each message with a new id bound to ?1.
  auto parts = other(c.prepare("SELECT p.data FROM part p WHERE p.message_id = ?1 ORDER BY p.time_created ASC"));
  if (!parts.ok()) return parts.error();
  auto part_col = other(db::column_index(*parts, "data"));
  if (!part_col.ok()) return part_col.error();
  OpenCodeReading reading;
  for (const auto& [mid, data_text] : rows) {
    auto data = parse_json_line(data_text);
    // A message whose data is no JSON object is passed over before its parts are queried.
    if (!data || !data->is_object()) continue;
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset must
    // come before the bind.
    if (auto r = other(parts->reset()); !r.ok()) return r.error();
    if (auto b = other(parts->bind(1, mid)); !b.ok()) return b.error();
    std::vector<Json> part_list;
    for (;;) {
      auto row = other(parts->step());
      if (!row.ok()) return row.error();
      if (!*row) break;
      auto part_text = other(parts->text(*part_col));
      if (!part_text.ok()) return part_text.error();
      // A part that does not parse is left out alone; the rest of its message is still shown.
      if (auto part = parse_json_line(*part_text)) part_list.push_back(std::move(*part));
    }
    reading.feed(*data, part_list);
  }
  return reading.finish();
}

std::optional<double> opencode_message_cost(const Json& data) {
  auto c = data.is_object() ? data.find("cost") : data.end();
  if (!data.is_object() || c == data.end() || !c->is_number()) return std::nullopt;
  const double v = c->get<double>();
  // Written as a negation so that NaN is refused along with negative numbers. Zero passes: a reply
  // that cost nothing stays distinct from one that names no cost.
  if (!(v >= 0.0)) return std::nullopt;
  return v;
}

const RecordLayout& opencode_part_layout() {
  // Built on the first call and kept for the life of the program, so references to it stay valid.
  // The first list goes with the branches of opencode_message_of, except "compaction", which
  // OpenCodeReading::feed handles; a kind added there needs a branch, or it is dropped without a
  // note.
  static const RecordLayout layout(
      "opencode",
      {// What the conversation shows: words, tool calls, attached files, a
       // sub-agent's task, and where the conversation was compacted.
       "text", "tool", "file", "subtask", "compaction"},
      {// A reply's steps and their usage (the message row carries the
       // sums), the working tree's snapshots and patches around them, the
       // model's reasoning, an @-named agent and a request's retries.
       "step-start", "step-finish", "snapshot", "patch", "reasoning", "agent", "retry"});
  return layout;
}

std::optional<CliMessage> opencode_message_of(const Json& data, const std::vector<Json>& parts, RecordTally* tally) {
  if (!data.is_object()) return std::nullopt;
  auto* role_text = str_member(data, "role");
  std::string role = role_text ? *role_text : std::string();
  // Stored "user" becomes the "human" that the rest of the program is given; "assistant" keeps its
  // name, and other roles, or none, end here.
  if (role == "user") role = "human";
  else if (role != "assistant") return std::nullopt;
  std::string content;
  std::vector<MessagePart> shown;
  bool image = false;
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    auto* type = str_member(part, "type");
    // Noted before the branches, so kinds that show nothing are tallied too. A part without a type
    // is noted under an empty name.
    if (tally) tally->note(type ? *type : std::string());
    auto text_of = [&](const char* key) {
      auto* v = str_member(part, key);
      return v ? *v : std::string();
    };
    std::string piece;
    if (type && *type == "text") {
      auto* t = str_member(part, "text");
      if (!t) continue;
      piece = *t;
    } else if (type && *type == "tool") {
      // OpenCode 1.x keeps the call's state as an object with its status;
      // older releases as a word.
      std::string state = text_of("state");
      if (auto st = part.find("state"); st != part.end() && st->is_object())
        if (auto* status = str_member(*st, "status")) state = *status;
      auto tool = text_of("tool");
      // A tool "bash" whose state is {"status":"completed"} gives "[Tool: bash (completed)]", and
      // so does the plain word "completed" as its state.
      piece = "[Tool: " + (tool.empty() ? std::string("unknown") : tool) + " (" + state + ")]";
    } else if (type && *type == "file") {
      auto url = text_of("url"), mime = text_of("mime"), name = text_of("filename");
      // Only an image type is handed to the saver. When nothing was saved, the part falls through
      // to the "[File: ...]" text like any other file.
      if (auto saved = text::starts_with(mime, "image/") ? claude::save_chat_image_url(url) : std::nullopt) {
        shown.push_back(MessagePart{"image", {}, saved->path, saved->media_type});
        image = true;
        // A saved picture without a name needs no text line; going on would put its whole url into
        // the content. A named one gets both the picture and its "[File: name]" line.
        if (name.empty()) continue;
      }
      piece = "[File: " + (name.empty() ? url : name) + "]";
    } else if (type && *type == "subtask") {
      auto agent = text_of("agent"), what = text_of("description");
      piece = "[Subtask: " + agent + (what.empty() ? std::string() : ": " + what) + "]";
    } else {
      continue;
    }
    // The part list and the content grow together: shown keeps the order of texts and pictures,
    // content holds just the texts, one below the other.
    shown.push_back(MessagePart{"text", piece, {}, {}});
    if (!content.empty()) content += '\n';
    content += piece;
  }
  // A message of pictures alone is kept, with empty content.
  if (content.empty() && !image) return std::nullopt;
  CliMessage m;
  m.role = role;
  m.content = std::move(content);
  // Parts are handed over only when there is a picture; otherwise the content already says
  // everything.
  if (image) m.parts = std::move(shown);
  if (auto tokens = data.find("tokens"); tokens != data.end()) {
    auto in = opencode_uint_or_zero(*tokens, "input"), out_tokens = opencode_uint_or_zero(*tokens, "output");
    // Cache counts alone do not give a message usage: input or output must be non-zero.
    if (in != 0 || out_tokens != 0) {
      TokenUsage t;
      t.input_tokens = in;
      t.output_tokens = out_tokens;
      if (auto cache = tokens->find("cache"); tokens->is_object() && cache != tokens->end()) {
        t.cache_creation_tokens = uint_member(*cache, "write");
        t.cache_read_tokens = uint_member(*cache, "read");
      }
      t.cost_usd = opencode_message_cost(data);
      m.token_usage = t;
    }
  }
  // The JSON parser stores non-negative integers as unsigned, so ordinary times take the unsigned
  // branch. The clamp to INT64_MAX keeps an oversized value from turning negative in the cast.
  if (auto time = data.find("time"); time != data.end() && time->is_object())
    if (auto created = time->find("created"); created != time->end() && created->is_number_integer())
      m.timestamp = format_timestamp_ms(created->is_number_unsigned()
                                            ? static_cast<std::int64_t>(std::min<std::uint64_t>(created->get<std::uint64_t>(), INT64_MAX))
                                            : created->get<std::int64_t>());
  return m;
}

bool opencode_compaction_summary(const Json& data) {
  auto* role = str_member(data, "role");
  auto summary = data.find("summary");
  // The type is tested before get<bool>, which throws on a value that is not a boolean. Only a
  // literal true counts.
  return role && *role == "assistant" && summary != data.end() && summary->is_boolean() && summary->get<bool>();
}

// One such part anywhere in the list is enough. The EXISTS clause in search_opencode_connection
// makes the same test in SQL, so the two must change together.
bool opencode_compaction_mark(const std::vector<Json>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const Json& p) {
    auto* t = p.is_object() ? str_member(p, "type") : nullptr;
    return t && *t == "compaction";
  });
}

void OpenCodeReading::feed(const Json& data, const std::vector<Json>& parts) {
  if (!data.is_object()) return;
  // Worked out here because the separator and the error entry are built in this method and do not
  // get a time from opencode_message_of.
  std::optional<std::string> ts;
  if (auto time = data.find("time"); time != data.end() && time->is_object())
    if (auto created = time->find("created"); created != time->end() && created->is_number_integer())
      ts = format_timestamp_ms(created->is_number_unsigned()
                                   ? static_cast<std::int64_t>(std::min<std::uint64_t>(created->get<std::uint64_t>(), INT64_MAX))
                                   : created->get<std::int64_t>());
  // The mark is tested first and replaces the whole message, including any text in it. Its parts
  // are tallied by hand, here and for the summary below, because opencode_message_of, which
  // otherwise does it, is not called.
  if (opencode_compaction_mark(parts)) {
    for (const auto& p : parts)
      if (auto* t = p.is_object() ? str_member(p, "type") : nullptr) tally_.note(*t);
    out_.push_back(CliMessage{"system", std::string(kOpenCodeCompactionSeparator), ts, std::nullopt});
  } else if (opencode_compaction_summary(data)) {
    // The compaction's summary: what the separator stands for, no answer.
    for (const auto& p : parts)
      if (auto* t = p.is_object() ? str_member(p, "type") : nullptr) tally_.note(*t);
  } else if (auto m = opencode_message_of(data, parts, &tally_)) {
    out_.push_back(std::move(*m));
  }
  // A reply that failed carries OpenCode's error: its words, else its name.
  if (auto err = data.find("error"); err != data.end() && err->is_object()) {
    std::string what;
    if (auto d = err->find("data"); d != err->end() && d->is_object())
      if (auto* msg = str_member(*d, "message")) what = *msg;
    if (what.empty())
      if (auto* name = str_member(*err, "name")) what = *name;
    out_.push_back(CliMessage{"error", what.empty() ? std::string("OpenCode 报告了错误") : what, ts, std::nullopt});
  }
}

// Call it once, after the last feed. It moves the messages out but leaves the tally as it is, so
// each session needs its own OpenCodeReading.
std::vector<CliMessage> OpenCodeReading::finish() {
  auto out = std::move(out_);
  if (auto note = tally_.note_text()) out.push_back(CliMessage{"system", *note, std::nullopt, std::nullopt});
  return out;
}

std::vector<CliMessage> opencode_export_messages(const Json& exported) {
  auto messages = exported.is_object() ? exported.find("messages") : exported.end();
  if (!exported.is_object() || messages == exported.end() || !messages->is_array()) return {};
  OpenCodeReading reading;
  for (const auto& entry : *messages) {
    if (!entry.is_object()) continue;
    auto info = entry.find("info");
    auto parts = entry.find("parts");
    // An entry without "info" has no role or time to go by and is passed over. Missing "parts" are
    // taken as an empty list, so a failed reply with no parts still shows its error.
    if (info == entry.end()) continue;
    std::vector<Json> part_list;
    if (parts != entry.end() && parts->is_array()) part_list.assign(parts->begin(), parts->end());
    reading.feed(*info, part_list);
  }
  return reading.finish();
}

// What the reader shows: a store with nothing in it has no messages, a
// store the reader cannot read says why.
Result<std::uint64_t> OpenCodeProvider::count_messages(const std::string& sid, const std::string&) const {
  auto c = open_opencode_db();
  if (!c.ok()) return std::uint64_t{0};
  // Uses the same reader and the same count as collect_sessions, so the number agrees with
  // message_count in the lists.
  TRY_ASSIGN(auto msgs, opencode_messages_in(*c, sid));
  return std::uint64_t{conversation_message_count(msgs)};
}

Result<std::optional<std::string>> OpenCodeProvider::session_title(const std::string& sid, const std::string&) const {
  auto c = open_opencode_db();
  if (!c.ok()) return std::optional<std::string>{};
  // The user's own first words come before the title OpenCode stored, which is used when no prompt
  // line can be had.
  if (auto prompt = first_prompt_title(*c, sid)) return prompt;
  auto stored = c->query_text("SELECT title FROM session WHERE id = ?1", sid);
  if (!stored.ok()) return std::optional<std::string>{};
  return *stored;
}

Result<std::string> OpenCodeProvider::export_markdown(const std::string& sid, const std::string& project) const {
  // Read first, so a missing database ends the export with its error; session_title would answer
  // only with no title. The size given to the head counts every entry, separators, errors and
  // notes included.
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  TRY_ASSIGN(auto title, session_title(sid, project));
  std::string md = markdown_export_head(title.value_or("OpenCode Session"), project, sid, msgs.size());
  append_markdown_icon_turns(md, msgs, "Assistant");
  return md;
}

Result<std::vector<SearchHit>> OpenCodeProvider::search_hits(const std::string& query, std::size_t max_results,
                                                         HitForm form) const {
  auto c = open_opencode_db();
  if (!c.ok()) return std::vector<SearchHit>{};
  return search_opencode_connection(*c, query, max_results, form);
}

Result<std::vector<SearchHit>> search_opencode_db_copy(const stdfs::path& db_file, const std::string& query,
                                                       std::size_t max_results, HitForm form) {
  // An absent copy is no hits, not an error; without this test the open below would fail instead.
  if (!path_present(db_file)) return std::vector<SearchHit>{};
  auto c = db::Connection::open(db_file.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!c.ok()) return AppError::other("无法打开 OpenCode 数据库: " + c.error().message());
  return search_opencode_connection(*c, query, max_results, form);
}

Result<std::vector<SearchHit>> search_opencode_connection(const db::Connection& c, const std::string& query,
                                                          std::size_t max_results, HitForm form) {
  std::vector<SearchHit> out;
  const std::string q = text::fold_case(query);
  // A part is found only as the reader shows it: a part of its message
  // (one left by a removed message is none), a message of the
  // conversation's, neither a compaction's mark nor its summary. Those are
  // told after the query, so the limit is counted there.
  auto st = other(c.prepare(
      "SELECT p.session_id, p.data, s.title, s.directory, m.data AS message, EXISTS(SELECT 1 FROM part q WHERE "
      "q.message_id = m.id AND " + json_field_sql("q.data", "$.type") + " = 'compaction') AS compaction FROM part p "
      "JOIN message m ON m.id = p.message_id JOIN session s ON s.id = p.session_id WHERE " +
      json_field_sql("p.data", "$.type") + " = 'text' AND " + json_field_sql("p.data", "$.text") +
      " LIKE ?1 ORDER BY p.time_created DESC"));
  if (!st.ok()) return st.error();
  // Comes after the prepare, so a database without the expected tables is reported even when no
  // hits are wanted.
  if (max_results == 0) return out;
  // A "%" or "_" in the query acts as a wildcard in LIKE. The literal search below settles it:
  // "a_b" lets a part with "axb" through here, and it is dropped there.
  if (auto b = other(st->bind_all("%" + query + "%")); !b.ok()) return b.error();
  int sid_col = 0, data_col = 0, title_col = 0, dir_col = 0, message_col = 0, compaction_col = 0;
  // Columns are found by name, so the order of the SELECT list may change but its names and
  // aliases may not.
  for (auto [col, name] : {std::pair{&sid_col, "session_id"}, std::pair{&data_col, "data"},
                           std::pair{&title_col, "title"}, std::pair{&dir_col, "directory"},
                           std::pair{&message_col, "message"}, std::pair{&compaction_col, "compaction"}}) {
    auto found = other(db::column_index(*st, name));
    if (!found.ok()) return found.error();
    *col = *found;
  }
  while (out.size() < max_results) {
    auto row = st->step();
    // A step that fails ends the search with the hits found so far, not with an error.
    if (!row.ok() || !*row) break;
    auto sid = st->text(sid_col);
    auto data_text = st->text(data_col);
    auto title = st->opt_text(title_col);
    auto dir = st->text(dir_col);
    auto message_text = st->text(message_col);
    auto compaction = st->int64(compaction_col);
    if (!sid.ok() || !data_text.ok() || !title.ok() || !dir.ok() || !message_text.ok() || !compaction.ok()) continue;
    auto data = parse_json_line(*data_text);
    auto message = parse_json_line(*message_text);
    if (!data || !message || *compaction != 0 || opencode_compaction_summary(*message)) continue;
    // The message is rendered with just the matching part, so the content tested and quoted is
    // that part's text. Two matching parts of one message therefore give two hits, both with the
    // message's time.
    auto shown = opencode_message_of(*message, {*data});
    // LIKE folds only ASCII letters; the second test is the real one.
    if (!shown || text::fold_case(shown->content).find(q) == std::string::npos) continue;
    ProviderSearchResult r;
    r.session_id = *sid;
    r.provider_id = "opencode";
    r.project_path = *dir;
    r.title = *title;
    r.matched_text = opencode_search_snippet(shown->content, q);
    r.timestamp = shown->timestamp;
    out.push_back(make_search_hit(std::move(r), form));
  }
  return out;
}

// Three outcomes are kept apart: an error when a query fails, none when the database cannot be
// opened, and an empty list when the session has no replies.
Result<std::optional<std::vector<OpenCodeReplyUsage>>> opencode_reply_usage(const std::string& sid) {
  using Replies = std::optional<std::vector<OpenCodeReplyUsage>>;
  auto c = open_opencode_db();
  if (!c.ok()) return Replies{};
  // The id settles the order of replies created in the same millisecond, so repeated reads agree.
  auto st = other(c->prepare("SELECT m.data FROM message m WHERE m.session_id = ?1 AND " +
                             json_field_sql("m.data", "$.role") + " = 'assistant' ORDER BY m.time_created ASC, m.id ASC"));
  if (!st.ok()) return st.error();
  if (auto b = other(st->bind(1, sid)); !b.ok()) return b.error();
  auto data_col = other(db::column_index(*st, "data"));
  if (!data_col.ok()) return data_col.error();
  std::vector<OpenCodeReplyUsage> out;
  for (;;) {
    auto row = other(st->step());
    if (!row.ok()) return row.error();
    if (!*row) break;
    auto data_text = other(st->text(*data_col));
    if (!data_text.ok()) return data_text.error();
    auto data = parse_json_line(*data_text);
    if (!data || !data->is_object()) continue;
    OpenCodeReplyUsage r;
    r.cost = opencode_message_cost(*data);
    if (auto* m = str_member(*data, "modelID")) r.model = *m;
    if (auto tokens = data->find("tokens"); tokens != data->end()) {
      r.tokens.input_tokens = opencode_uint_or_zero(*tokens, "input");
      r.tokens.output_tokens = opencode_uint_or_zero(*tokens, "output");
      if (tokens->is_object())
        if (auto cache = tokens->find("cache"); cache != tokens->end()) {
          r.tokens.cache_read_tokens = opencode_uint_or_zero(*cache, "read");
          r.tokens.cache_creation_tokens = opencode_uint_or_zero(*cache, "write");
        }
    }
    // A reply without tokens is still listed with zero counts, so its cost and model are not lost.
    out.push_back(std::move(r));
  }
  return Replies(std::move(out));
}

Result<std::optional<TokenUsage>> OpenCodeProvider::token_usage(const std::string& sid, const std::string&) const {
  TRY_ASSIGN(auto replies, opencode_reply_usage(sid));
  if (!replies) return std::optional<TokenUsage>{};
  std::uint64_t in = 0, out = 0, read = 0, write = 0;
  std::optional<double> cost;
  for (const auto& r : *replies) {
    // The sum stays none until some reply names a cost: none, 0.02 and 0.03 give 0.05, while
    // replies that all name none give none and not 0.
    if (r.cost) cost = cost.value_or(0.0) + *r.cost;
    in += r.tokens.input_tokens;
    out += r.tokens.output_tokens;
    read += r.tokens.cache_read_tokens.value_or(0);
    write += r.tokens.cache_creation_tokens.value_or(0);
  }
  // Without input or output tokens there is no usage to report, even if cache counts or a cost
  // were found.
  if (in == 0 && out == 0) return std::optional<TokenUsage>{};
  TokenUsage t;
  t.input_tokens = in;
  t.output_tokens = out;
  // A zero cache sum is left unset, so a zero and an unrecorded count look alike to the caller.
  if (write != 0) t.cache_creation_tokens = write;
  if (read != 0) t.cache_read_tokens = read;
  t.cost_usd = cost;
  return std::optional<TokenUsage>(t);
}

}  // namespace brinvel::providers
