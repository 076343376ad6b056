/*
 * Finds, reads, titles, searches and exports Antigravity's stored conversations, and builds the
 * command that starts or resumes its program. A folder under "brain" with a transcript makes a
 * conversation; the transcript supplies the steps, and the matching database supplies the
 * workspace and a stored title. The functions ending in "_in" work on a given directory, and their
 * namesakes first resolve this machine's own. Steps become messages in antigravity_messages_of
 * alone, so reading, counting and export follow the same selection.
 */
#include "providers/antigravity/provider.h"

#include <sys/stat.h>

#include <algorithm>

#include "agents/paths.h"
#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "database/record_row.h"
#include "providers/antigravity/protobuf.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/enhanced_path.h"
#include "providers/store_common.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// The vendor's PowerShell install script; a placeholder under ".invalid"
// until the vendor's own host is confirmed, like the shell installer's.
constexpr int kTitleStepType = 23;

// The explicit length 3 makes the NUL byte one of the searched characters; built from the bare
// literal, the string would end before it.
bool is_plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool paths_match(std::string_view a, std::string_view b) { return strip_trailing_slashes(a) == strip_trailing_slashes(b); }

// The user's and Antigravity's messages the reader shows, counted by the
// rule every listing counts by.
std::uint32_t shown_dialogue_count(const std::vector<AgyTranscriptEntry>& entries) {
  // Uses the same conversion as read_messages, so a step left without text does not enter the
  // count.
  return conversation_message_count(antigravity_messages_of(entries));
}

std::string dialogue_text(const AgyTranscriptEntry& e) {
  return e.type == "USER_INPUT" ? strip_user_request_tags(e.content) : e.content;
}

// Characters [from, to) of a UTF-8 text.
std::string char_range(std::string_view s, size_t from, size_t to) {
  // Both cuts are made by characters, so no multi-byte character is split: range 1 to 3 of "héllo"
  // skips "h" and gives "él". A range whose end is not past its start gives an empty text instead
  // of wrapping the unsigned difference.
  auto head = take_chars(s, from);
  auto rest = s.substr(head.size());
  return std::string(take_chars(rest, to > from ? to - from : 0));
}

// The caller chooses the project text: list_sessions passes the path it was asked for,
// list_all_sessions the recorded workspace.
CliSession session_of(const AntigravityConversation& c, const std::optional<AntigravityMetadata>& meta,
                      const std::vector<AgyTranscriptEntry>& entries, std::string project) {
  CliSession s;
  s.id = c.id;
  s.provider_id = "antigravity";
  s.project_path = std::move(project);
  s.title = antigravity_display_title(meta, entries);
  s.message_count = shown_dialogue_count(entries);
  if (auto p = antigravity_transcript_path(c.id)) s.file_path = p->string();
  // Without a transcript path there are no file times to fall back on, so only the steps' own
  // times can date the session.
  date_antigravity_session(s, entries, s.file_path.empty() ? FileTimes{} : file_times(s.file_path));
  return s;
}

}  // namespace

// Takes the first and last readable times in the order given, not the smallest and largest, so
// entries must already be in step order. With step times none, 10:00 and 10:05 the session is
// created at 10:00 and updated at 10:05; a single timed step gives both.
void date_antigravity_session(CliSession& s, const std::vector<AgyTranscriptEntry>& entries,
                              const FileTimes& transcript) {
  std::optional<std::string> first, last;
  for (const auto& e : entries)
    if (auto at = local_time_of_record(e.created_at.empty() ? std::nullopt : std::optional<std::string_view>(e.created_at))) {
      if (!first) first = at;
      last = at;
    }
  // Where no birth time is available, the last write stands in for it.
  s.created_at = first ? *first : local_time_text(transcript.born ? transcript.born : transcript.modified);
  s.updated_at = last ? *last : local_time_text(transcript.modified);
}

Result<stdfs::path> antigravity_cli_dir() { return agents::home(agents::kAntigravity); }

Result<stdfs::path> antigravity_brain_dir() {
  TRY_ASSIGN(auto dir, antigravity_cli_dir());
  return dir / "brain";
}

// An unresolved directory and a refused id both give none; a caller that must tell them apart has
// to resolve the directory itself first, as session_exists does.
std::optional<stdfs::path> antigravity_transcript_path(const std::string& id) {
  auto dir = antigravity_cli_dir();
  if (!dir.ok()) return std::nullopt;
  return antigravity_transcript_path_in(*dir, id);
}

// Both id checks come before the id becomes a path component. The path is only composed here;
// whether the file exists is for the caller to find out.
std::optional<stdfs::path> antigravity_transcript_path_in(const stdfs::path& cli_dir, const std::string& id) {
  if (!is_plain_name(id) || !is_safe_session_id(id)) return std::nullopt;
  return cli_dir / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl";
}

// Gives the path of the "agy" file itself, not of its folder, and none when the home directory is
// unknown or the file is absent.
std::optional<stdfs::path> local_bin_dir() {
  auto home = env::home_dir();
  if (!home) return std::nullopt;
  auto p = *home / ".local" / "bin" / "agy";
  if (!path_present(p)) return std::nullopt;
  return p;
}

// These two types must stay in step with antigravity_transcript_layout. A type added only here
// would be shown as a message and also named in the closing note as an unknown kind.
bool is_dialogue_step(std::string_view type) { return type == "USER_INPUT" || type == "PLANNER_RESPONSE"; }

Result<std::vector<AntigravityConversation>> list_antigravity_conversations() {
  TRY_ASSIGN(auto dir, antigravity_cli_dir());
  return list_antigravity_conversations_in(dir);
}

// A "brain" folder that is missing or cannot be opened gives an empty list, not an error. The
// order is that of the directory iterator, which is unspecified, so callers that need newest first
// must sort.
std::vector<AntigravityConversation> list_antigravity_conversations_in(const stdfs::path& cli_dir) {
  const stdfs::path brain = cli_dir / "brain";
  std::vector<AntigravityConversation> out;
  std::error_code ec;
  stdfs::directory_iterator it(brain, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    // An error part-way ends the scan, and the conversations gathered so far are still returned.
    if (ec) break;
    std::error_code ec2;
    if (!it->is_directory(ec2)) continue;
    auto name = it->path().filename().string();
    // The folder name becomes the conversation id and travels on as text, so a name that is not
    // valid UTF-8 is left out.
    if (!text::is_valid_utf8(name)) continue;
    auto transcript = antigravity_transcript_path_in(cli_dir, name);
    struct stat st {};
    // A folder counts only once its transcript can be examined. The time kept is the transcript's
    // last write, not the folder's, and detect_latest_session compares by it.
    if (!transcript || ::stat(transcript->c_str(), &st) != 0) continue;
    out.push_back({name, st.st_mtime});
  }
  return out;
}

std::vector<AgyTranscriptEntry> read_transcript_entries(const std::string& id) {
  auto path = antigravity_transcript_path(id);
  if (!path) return {};
  return transcript_entries_of_file(*path);
}

std::vector<AgyTranscriptEntry> read_transcript_entries_in(const stdfs::path& cli_dir, const std::string& id) {
  auto path = antigravity_transcript_path_in(cli_dir, id);
  if (!path) return {};
  return transcript_entries_of_file(*path);
}

// An unreadable file gives the same empty result as an empty one. A line that does not parse costs
// only itself; the lines around it are kept.
std::vector<AgyTranscriptEntry> transcript_entries_of_file(const std::filesystem::path& transcript) {
  std::vector<AgyTranscriptEntry> out;
  auto content = fs::read_file(transcript);
  if (!content.ok()) return out;
  for (auto line : text::split(*content, '\n')) {
    if (is_blank(line)) continue;
    if (auto e = parse_agy_transcript_entry(line)) out.push_back(std::move(*e));
  }
  // The stable sort keeps steps with the same index in file order, so indexes 3, 1, 1 come out as
  // the two 1s in their written order, then 3.
  std::stable_sort(out.begin(), out.end(),
                   [](const AgyTranscriptEntry& a, const AgyTranscriptEntry& b) { return a.step_index < b.step_index; });
  return out;
}

std::optional<AntigravityMetadata> read_conversation_metadata(const std::string& id) {
  auto dir = antigravity_cli_dir();
  if (!dir.ok()) return std::nullopt;
  return read_conversation_metadata_in(*dir, id);
}

// None means that the database or its metadata blob could not be read. Once the blob is there a
// result is returned, even if its workspace or title is unset, so callers must check each field.
std::optional<AntigravityMetadata> read_conversation_metadata_in(const stdfs::path& cli_dir, const std::string& id) {
  if (!is_plain_name(id)) return std::nullopt;
  auto file = cli_dir / "conversations" / (id + ".db");
  if (!path_present(file)) return std::nullopt;
  // Opened read-only, so looking at a conversation neither creates nor changes the agent's
  // database.
  auto c = db::Connection::open(file.string(), db::kOpenReadOnly);
  if (!c.ok()) return std::nullopt;
  (void)c->busy_timeout(300);
  // Takes the first row's value only if it is stored as a blob; no row, a failed step, NULL or
  // another column type all count as absent.
  auto blob_of = [](db::Statement& st, std::string_view column) -> std::optional<std::string> {
    auto row = st.step();
    if (!row.ok() || !*row) return std::nullopt;
    auto col = db::column_index(st, column);
    if (!col.ok() || st.column_type(*col) != SQLITE_BLOB) return std::nullopt;
    return st.blob(*col);
  };
  auto meta_st = c->prepare("SELECT data FROM trajectory_metadata_blob LIMIT 1");
  if (!meta_st.ok()) return std::nullopt;
  auto meta_blob = blob_of(*meta_st, "data");
  if (!meta_blob) return std::nullopt;
  AntigravityMetadata meta;
  meta.workspace = protobuf_file_uri_field(*meta_blob);
  // Only the step with the highest idx among those of the title type is looked at. Its title is
  // field 4 of the message nested in field 30. Any failure on the way, or a blank title, leaves
  // the title unset but keeps the workspace found above.
  if (auto st = c->prepare("SELECT step_payload FROM steps WHERE step_type = ?1 ORDER BY idx DESC LIMIT 1");
      st.ok() && st->bind(1, kTitleStepType).ok())
    if (auto payload = blob_of(*st, "step_payload"))
      if (auto nested = protobuf_find_field(*payload, 30))
        if (auto title = protobuf_string_field(*nested, 4); title && !is_blank(*title)) meta.title = title;
  return meta;
}

// A stored title with CJK text wins. Otherwise the user's input is used if it has CJK text or
// nothing is stored, and the stored title remains for the rest. Stored "Fix login" with input
// "修复登录" gives the input; with input "Fix the login" it gives the stored title.
std::optional<std::string> antigravity_display_title(const std::optional<AntigravityMetadata>& meta,
                                                     const std::vector<AgyTranscriptEntry>& entries) {
  std::optional<std::string> stored = meta ? meta->title : std::nullopt;
  if (stored && claude::contains_cjk(*stored)) return stored;
  auto prompt = antigravity_user_input_text(entries);
  if (prompt && (!stored || claude::contains_cjk(*prompt))) return prompt;
  return stored;
}

Result<SpawnConfig> AntigravityProvider::launch(const SpawnOptions& o, agents::Argv& argv) const {
  using agents::ValueKind;
  SpawnConfig c;
  // The copy in the user's own bin folder is preferred by full path; otherwise the bare name is
  // left to be looked up when the program is started.
  auto bin = local_bin_dir();
  c.command = bin ? bin->string() : std::string("agy");
  if (o.model) argv.value(ValueKind::Model, "--model", *o.model);
  // A resume without a session id adds no argument, so the program starts without a named
  // conversation.
  if (o.mode == SpawnMode::Resume && o.resume_session_id)
    argv.value(ValueKind::Session, "--conversation", *o.resume_session_id);
  c.env = o.env_overrides;
  // Set after the overrides are copied, so this value replaces any TERM among them.
  c.env["TERM"] = "xterm-256color";
  c.cwd = o.project_path;
  return c;
}

// A folder that does not exist yet is an empty value; an error is returned only when the
// Antigravity directory itself cannot be resolved.
Result<std::optional<stdfs::path>> AntigravityProvider::sessions_dir() const {
  TRY_ASSIGN(auto brain, antigravity_brain_dir());
  std::error_code ec;
  if (!stdfs::is_directory(brain, ec)) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(brain);
}

Result<bool> AntigravityProvider::session_exists(const std::string& sid, const std::string&) const {
  // Resolved first only for its error: antigravity_transcript_path turns that failure into none,
  // which would be reported below as a missing session.
  TRY(antigravity_cli_dir());
  auto p = antigravity_transcript_path(sid);
  std::error_code ec;
  return p.has_value() && stdfs::is_regular_file(*p, ec);
}

// A failed lookup is passed on as an error, so Missing is reported only when the directory was
// resolved and no transcript file was found.
Result<SessionState> AntigravityProvider::session_state(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto found, session_exists(sid, project));
  return found ? SessionState::Found : SessionState::Missing;
}

// The project is compared with the workspace in each conversation's database; one without a
// readable workspace cannot match. No match gives an empty value, not an error.
Result<std::optional<std::string>> AntigravityProvider::detect_latest_session(const std::string& project) const {
  TRY_ASSIGN(auto conversations, list_antigravity_conversations());
  std::optional<std::string> best;
  std::time_t best_time = 0;
  for (const auto& c : conversations) {
    auto meta = read_conversation_metadata(c.id);
    if (!meta || !meta->workspace || !paths_match(*meta->workspace, project)) continue;
    // The test for an empty best lets the first match in whatever its time. On equal times the one
    // met first stays.
    if (!best || c.modified > best_time) {
      best = c.id;
      best_time = c.modified;
    }
  }
  return best;
}

// The workspace is checked before the transcript is read, so transcripts of other projects are
// never loaded.
Result<std::vector<CliSession>> AntigravityProvider::list_sessions(const std::string& project) const {
  TRY_ASSIGN(auto conversations, list_antigravity_conversations());
  std::vector<CliSession> out;
  for (const auto& c : conversations) {
    auto meta = read_conversation_metadata(c.id);
    if (!meta || !meta->workspace || !paths_match(*meta->workspace, project)) continue;
    auto entries = read_transcript_entries(c.id);
    // A transcript without one readable step gives no row.
    if (entries.empty()) continue;
    out.push_back(session_of(c, meta, entries, project));
  }
  sort_newest_first(out);
  return out;
}

Result<std::vector<CliSession>> AntigravityProvider::list_all_sessions() const {
  TRY_ASSIGN(auto conversations, list_antigravity_conversations());
  std::vector<CliSession> out;
  for (const auto& c : conversations) {
    auto meta = read_conversation_metadata(c.id);
    // A conversation with no recorded workspace has no project to be listed under and is left out
    // here, though the content search still covers it.
    if (!meta || !meta->workspace || is_blank(*meta->workspace)) continue;
    auto entries = read_transcript_entries(c.id);
    if (entries.empty()) continue;
    out.push_back(session_of(c, meta, entries, *meta->workspace));
  }
  sort_newest_first(out);
  return out;
}

// The hints are not needed, because the "brain" folder already leads to the conversations of every
// project.
Result<std::vector<CliSession>> AntigravityProvider::list_all_sessions_with_hints(const std::vector<std::string>&) const {
  return list_all_sessions();
}

// An id that is refused or has no transcript reads as having no entries, not as an error.
Result<std::vector<CliMessage>> AntigravityProvider::read_messages(const std::string& sid, const std::string&) const {
  return antigravity_messages_of(read_transcript_entries(sid));
}

const RecordLayout& antigravity_transcript_layout() {
  // Only the dialogue is known of the steps the transcript holds: every other
  // kind of step is counted and said.
  static const RecordLayout layout("antigravity", {"USER_INPUT", "PLANNER_RESPONSE"}, {});
  return layout;
}

std::vector<CliMessage> antigravity_messages_of(const std::vector<AgyTranscriptEntry>& entries) {
  std::vector<CliMessage> out;
  RecordTally tally(antigravity_transcript_layout());
  for (const auto& e : entries) {
    // Noted before the filter below, so that the steps it drops still reach the closing note.
    tally.note(e.type);
    if (!is_dialogue_step(e.type)) continue;
    auto content = dialogue_text(e);
    // Checked after the request tags are stripped, so a user step that held nothing else gives no
    // message.
    if (content.empty()) continue;
    CliMessage m;
    // The user's words carry the role every reader gives them, the one the
    // window shows as the user's.
    m.role = e.type == "USER_INPUT" ? "human" : "assistant";
    m.content = std::move(content);
    if (!e.created_at.empty()) m.timestamp = e.created_at;
    out.push_back(std::move(m));
  }
  // The note comes last, with the role "system" and no time; export_markdown relies on that role
  // to print it without a heading.
  if (auto note = tally.note_text()) out.push_back(CliMessage{"system", *note, std::nullopt, std::nullopt});
  return out;
}

Result<std::uint64_t> AntigravityProvider::count_messages(const std::string& sid, const std::string&) const {
  return std::uint64_t{shown_dialogue_count(read_transcript_entries(sid))};
}

Result<std::optional<std::string>> AntigravityProvider::session_title(const std::string& sid, const std::string&) const {
  return antigravity_display_title(read_conversation_metadata(sid), read_transcript_entries(sid));
}

// The closing note counts as a message, so a transcript with only unknown kinds of steps still
// exports, as a title and that note. The error is for a session with no messages at all. Without a
// title the session id heads the document.
Result<std::string> AntigravityProvider::export_markdown(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  if (msgs.empty()) return AppError::other("Antigravity 会话 " + sid + " 没有可导出的消息");
  TRY_ASSIGN(auto title, session_title(sid, project));
  std::string md = "# " + title.value_or(sid) + "\n\n";
  for (const auto& m : msgs) {
    // The reader's note stands as it is.
    if (m.role == "system") {
      md += m.content + "\n\n";
      continue;
    }
    std::string label = m.role == "human" ? "用户" : "Antigravity";
    md += m.timestamp ? "## " + label + " · " + *m.timestamp + "\n\n" : "## " + label + "\n\n";
    md += m.content + "\n\n";
  }
  return md;
}

Result<std::vector<SearchHit>> AntigravityProvider::search_hits(const std::string& query, std::size_t max_results,
                                                         HitForm form) const {
  TRY_ASSIGN(auto dir, antigravity_cli_dir());
  return search_antigravity_conversations(dir, query, max_results, form);
}

// Hits follow the order of the folder listing, then step order, and max_results cuts them off in
// that order. Each step gives at most one hit, for its first match. A blank query finds nothing.
Result<std::vector<SearchHit>> search_antigravity_conversations(const stdfs::path& cli_dir, const std::string& query,
                                                                std::size_t max_results, HitForm form) {
  std::vector<SearchHit> out;
  if (is_blank(query)) return out;
  const std::string q = text::fold_case(query);
  // The length is counted in characters of the folded query, since the cuts below are made in
  // characters, not bytes.
  const size_t m = char_count(q);
  const auto conversations = list_antigravity_conversations_in(cli_dir);
  for (const auto& c : conversations) {
    if (out.size() >= max_results) break;
    auto meta = read_conversation_metadata_in(cli_dir, c.id);
    auto entries = read_transcript_entries_in(cli_dir, c.id);
    auto title = antigravity_display_title(meta, entries);
    // A conversation whose database gives no workspace is still searched; its hits carry an empty
    // project path.
    std::string project = meta && meta->workspace ? *meta->workspace : std::string();
    for (const auto& e : entries) {
      if (out.size() >= max_results) break;
      if (!is_dialogue_step(e.type)) continue;
      auto body = dialogue_text(e);
      auto lower = text::fold_case(body);
      auto p = lower.find(q);
      if (p == std::string::npos) continue;
      // The match is found in the lower-case text; its character position is
      // carried over to the original, clipped to it.
      size_t n = char_count(body);
      // For "login" in "你好 Fix Login now" the match is at byte 11, with 7 characters before it, so
      // characters 7 to 12 give "Login". Folding can change a text's length, and the clip keeps
      // the start inside the original.
      size_t at = std::min(char_count(std::string_view(lower).substr(0, p)), n);
      ProviderSearchResult r;
      r.session_id = c.id;
      r.provider_id = "antigravity";
      r.project_path = project;
      r.title = title;
      r.matched_text = char_range(body, at, std::min(n, at + m));
      // Up to 60 characters are kept on each side: a five-character match at 100 gives 40 to 165,
      // clipped to the text's end. The test on the start keeps the unsigned subtraction from
      // wrapping near the beginning.
      r.context = char_range(body, at > 60 ? at - 60 : 0, std::min(n, at + m + 60));
      if (!e.created_at.empty()) r.timestamp = e.created_at;
      out.push_back(make_search_hit(std::move(r), form));
    }
  }
  return out;
}

}  // namespace brinvel::providers
