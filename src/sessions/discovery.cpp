/*
 * Finds the conversations that agents keep in their own storage, on this machine or on a remote
 * host, tells for each whether the session list already holds it, and turns chosen ones into
 * session rows. Both discoveries first take an index of the workspace's known rows and its project
 * paths as hints, then list, classify and apply the status of /clear chains agent by agent, and
 * sort once at the end. An agent whose listing fails is reported in its own entry while the others
 * go on. The import reads a fresh index, so it does not depend on an earlier discovery.
 */
#include "base/path_arg.h"
#include "sessions/discovery.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "agents/agent.h"
#include "base/casefold.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "database/record_row.h"
#include "platform/workspace.h"
#include "providers/agent_facts.h"
#include "providers/claude_code/provider.h"
#include "providers/jsonl_reader.h"
#include "providers/utils.h"
#include "sessions/archive.h"
#include "sessions/records.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace {

// Makes spellings of one folder compare equal: blanks trimmed, backslashes turned, trailing
// slashes dropped, ASCII case folded. "C:\Work\App\" and "c:/work/app" both give "c:/work/app". A
// lone "/" gives an empty key, which classify_external_sessions leaves out of its map.
std::string gemini_project_key(std::string_view path) {
  std::string s(text::trim(path));
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  return text::fold_ascii(s);
}

// The status of a conversation backed by a session row; `kind` is "exists" or "in_trash", and the
// row's id and title go along so that the row can be named.
Json status_with_row(const char* kind, const KnownSession& k) {
  Json j = Json::object();
  j["kind"] = kind;
  j["local_id"] = k.local_id;
  j["local_title"] = k.local_title;
  return j;
}

// Newest first. The times are compared as texts, which orders them by time only while they share
// one layout running from year to second. The stable sort keeps equal times in the order the
// agents were listed.
void sort_candidates(std::vector<ExternalSessionCandidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const ExternalSessionCandidate& a, const ExternalSessionCandidate& b) {
    return a.updated_at > b.updated_at;
  });
}

// A record's own time as the library's local text: an RFC 3339 text, or Unix
// seconds or milliseconds as a number. None when the record carries no
// "timestamp"; an empty text when it carries one that does not read.
std::optional<std::string> record_time(const Json& record) {
  auto ts = record.find("timestamp");
  // None and the empty text mean different things to transcript_time_span: none lets it look at
  // the next record, an empty text ends the search.
  if (ts == record.end()) return std::nullopt;
  std::optional<std::time_t> t;
  if (ts->is_string()) {
    t = providers::parse_rfc3339(ts->get<std::string>());
  } else if (ts->is_number()) {
    // 1700000000 is below the bound and stays as seconds; 1700000000000 is above it and is divided
    // by 1000 to the same moment. Zero, negative and non-finite numbers leave the time unset and
    // so give the empty text.
    double v = ts->get<double>();
    // 1e11 seconds lie in the year 5138: anything larger is milliseconds.
    if (std::isfinite(v) && v > 0) t = static_cast<std::time_t>(v >= 1e11 ? v / 1000 : v);
  }
  return t ? time_text::local(*t) : std::string();
}

// An end without a value means that the transcript gave no readable time there, and the listing's
// own time stands.
struct TimeSpan {
  std::optional<std::string> first, last;
};

// The times of a transcript's first and last timed records. The first is in
// the head; the last is looked for in windows from the end that grow while
// the last records are long (a big tool result), up to a bound. Only the
// record that carries the time decides: one whose time does not read leaves
// that end to the file's time, so the span never skips to an older record.
TimeSpan transcript_time_span(const std::string& path) {
  // Counts lines read, not timed records: when the first 64 lines carry no time, the first end
  // stays unset.
  constexpr size_t kHeadLines = 64;
  TimeSpan span;
  auto opened = providers::JsonlReader::open(path, providers::JsonlReader::Access::Windows);
  // A transcript that does not open, or is not a regular file, gives an empty span and no error,
  // so the candidate is still offered with its listed times.
  if (!opened.ok() || !opened->is_regular()) return span;
  auto& reader = *opened;
  std::string_view line;
  for (size_t n = 0; n < kHeadLines && reader.next(line); ++n) {
    // A cheap byte search spares parsing most untimed lines. It may also hit the word deeper
    // inside a record, so record_time still looks for the field at the top level.
    if (!providers::has_bytes(line, "\"timestamp\"")) continue;
    auto j = providers::parse_json_line(line);
    if (!j || !j->is_object()) continue;
    auto t = record_time(*j);
    if (!t) continue;
    // The loop ends here even when the time did not read, which leaves this end unset instead of
    // taking a later record's time for the start.
    if (!t->empty()) span.first = *t;
    break;
  }
  // Only the last record that carries a time decides, readable or not.
  auto carries_time = [](const Json& record) { return record.contains("timestamp"); };
  if (auto last = providers::last_dated_record(reader, carries_time))
    if (auto t = record_time(*last); t && !t->empty()) span.last = *t;
  return span;
}

// Agents whose transcripts are JSON lines with a time on each record; their
// listings date a conversation by its file, which a copy, a sync or a touch
// changes. Claude Code's listing already reads its records' times.
bool dated_by_records(const std::string& provider_id) {
  // An agent without facts counts as not dated by its records and keeps its file times.
  const providers::AgentFacts* facts = providers::facts_of(provider_id);
  return facts && facts->records_carry_time;
}

// The conversation's own first and last message times replace the file's
// where the transcript has them.
void date_by_records(ExternalSessionCandidate& c) {
  // Called for local candidates only, since the path is opened on this machine.
  if (!dated_by_records(c.provider_id) || c.file_path.empty()) return;
  auto span = transcript_time_span(c.file_path);
  // The two ends are replaced independently: a transcript with a readable last time but no first
  // one changes updated_at and keeps the listed created_at.
  if (span.first) c.created_at = *span.first;
  if (span.last) c.updated_at = *span.last;
}

// A conversation continued after /clear lives in several transcripts; the
// library reads it as one from any of them, so discovery offers it once, as
// the provider's listing folds it, with the status of a transcript of it the
// session list holds: a live row first, else one in the trash.
void take_chain_status(std::vector<ExternalSessionCandidate>& c, size_t from, const std::string& provider_id,
                       const std::map<std::string, std::string>& member_of, const SessionIndexMap& index) {
  // Turns member-to-kept into kept-to-members. With a, b and c all pointing to c, c gets a and b;
  // c itself is left out because classify_external_sessions has already looked it up.
  std::multimap<std::string, std::string> members;
  for (const auto& [member, kept] : member_of)
    if (member != kept) members.emplace(kept, member);
  // Starts at `from`, so the rows of agents handled earlier are not touched.
  for (size_t i = from; i < c.size(); ++i) {
    auto& row = c[i];
    for (auto [it, end] = members.equal_range(row.cli_session_id); it != end; ++it) {
      auto k = index.find({provider_id, it->second});
      if (k == index.end()) continue;
      // Read again for each member because the step before may have changed it. For an importable
      // row whose member a is in the trash and member b is live, a sets "in_trash", then b
      // replaces it with "exists", and a further known member would stop the loop.
      const auto kind = row.status.value("kind", std::string());
      if (kind == "exists") break;
      if (!k->second.deleted) row.status = status_with_row("exists", k->second);
      else if (kind != "in_trash") row.status = status_with_row("in_trash", k->second);
    }
  }
}

}  // namespace

namespace {

// A session with an agent's own id, as the index of known sessions reads it.
struct IndexedSessionRow {
  // The names given to field() are the column names of the query in external_session_index, so the
  // two must change together.
  std::string provider_id, claude_session_id, id, title;
  bool deleted = false;
  static constexpr auto fields = std::make_tuple(
      field("provider_id", &IndexedSessionRow::provider_id),
      field("claude_session_id", &IndexedSessionRow::claude_session_id), field("id", &IndexedSessionRow::id),
      field("title", &IndexedSessionRow::title), field("deleted", &IndexedSessionRow::deleted));
};

}  // namespace

// Maps agent and agent-side session id to the row that stands for it in one workspace. Trashed
// rows are included, which lets discovery show them as such and keeps the import from adding them
// a second time.
Result<SessionIndexMap> external_session_index(const db::Database& db, const std::string& workspace_id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // Rows without a workspace count as local. Rows with no agent id, or an empty one, are left out
  // because no conversation could match them.
  TRY_ASSIGN(auto st, guard->prepare("SELECT provider_id, claude_session_id, id, title, deleted_at IS NOT NULL AS "
                                     "deleted FROM sessions WHERE COALESCE(workspace_id, 'local') = ?1 AND "
                                     "claude_session_id IS NOT NULL AND claude_session_id != ''"));
  TRY(st.bind_all(workspace_id));
  TRY_ASSIGN(auto rows, db::read_records<IndexedSessionRow>(st));
  SessionIndexMap index;
  for (auto& row : rows) {
    // Only the two key fields are moved out of the row; its id, title and flag are still needed
    // below.
    auto key = std::make_pair(std::move(row.provider_id), std::move(row.claude_session_id));
    // For rows trashed A, live B, live C of one key the entry goes from A to B and stays there.
    // With trashed rows only, the last one read remains.
    auto it = index.find(key);
    // The first live row wins; a trashed entry gives way to any later row.
    if (it == index.end()) index.emplace(key, KnownSession{row.id, row.title, row.deleted});
    else if (it->second.deleted) it->second = KnownSession{row.id, row.title, row.deleted};
  }
  return index;
}

// Folders handed to the listings as hints, recent projects first, each exact spelling once. Hints
// are optional help: when either list cannot be read, its paths are left out and discovery goes
// on.
std::vector<std::string> workspace_project_paths(const db::Database& db, const std::string& workspace_id) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (!p.empty() && seen.insert(p).second) out.push_back(p);
  };
  if (auto recent = db_list_recent_projects(db, workspace_id); recent.ok())
    for (const auto& r : *recent) add(r.path);
  if (auto live = db_list_sessions(db); live.ok())
    for (const auto& s : *live)
      if (s.project_path) add(*s.project_path);
  return out;
}

// Appends one candidate per distinct id to `out`, which may already hold other agents' rows. A
// known row is looked for first, so a conversation in the list shows as "exists" or "in_trash"
// even where it would otherwise be unsupported.
void classify_external_sessions(const std::string& provider_id, const std::vector<providers::CliSession>& sessions,
                                const SessionIndexMap& index, std::vector<ExternalSessionCandidate>& out) {
  // Holds pointers into `sessions`, which must stay unchanged while this function runs.
  std::map<std::string, const providers::CliSession*> newest;
  if (provider_id == agents::kGemini.id) {
    for (const auto& s : sessions) {
      auto key = gemini_project_key(s.project_path);
      if (key.empty()) continue;
      auto it = newest.find(key);
      // The strict comparison keeps the first of two sessions with equal times, so one session per
      // folder is the latest.
      if (it == newest.end() || it->second->updated_at < s.updated_at) newest[key] = &s;
    }
  }
  std::set<std::string> seen;
  for (const auto& s : sessions) {
    // Blank ids are dropped before they reach `seen`; of a repeated id only the first row is kept.
    if (text::trim(s.id).empty() || !seen.insert(s.id).second) continue;
    // Filled by position, so the order here has to follow the member order of
    // ExternalSessionCandidate.
    ExternalSessionCandidate c{provider_id,     s.id,        s.project_path,  s.title,
                               s.created_at,    s.updated_at, s.message_count, s.file_path,
                               Json::object(), s.skipped_lines};
    if (auto k = index.find({provider_id, s.id}); k != index.end()) {
      c.status = status_with_row(k->second.deleted ? "in_trash" : "exists", k->second);
    } else if (text::trim(s.project_path).empty()) {
      // The import refuses an item without a project path, so such a conversation is not offered
      // as importable.
      c.status = Json{{"kind", "unsupported"}, {"reason", "unknown_project_dir"}};
    } else if (auto n = newest.find(gemini_project_key(s.project_path));
               provider_id == agents::kGemini.id && n != newest.end() && n->second->id != s.id) {
      // With one session updated "2024-01-02" in "C:\App" and another updated "2024-01-01" in
      // "c:/app/", both fall under "c:/app" and the second gets this status.
      c.status = Json{{"kind", "unsupported"}, {"reason", "gemini_not_latest"}};
    } else {
      c.status = Json{{"kind", "importable"}};
    }
    out.push_back(std::move(c));
  }
}

Result<DiscoverResult> local_discovery_body(const db::Database& db,
                                                         const providers::ProviderRegistry& registry,
                                                         const std::optional<std::string>& provider_filter) {
  auto index = external_session_index(db, "local");
  // Without the index no status could be told, so its failure ends the whole discovery, unlike the
  // failure of a single agent below.
  if (!index.ok()) return err(index.error().text());
  auto hints = workspace_project_paths(db, "local");
  DiscoverResult result;
  for (const auto& provider : registry.list()) {
    auto id = provider->id();
    if (provider_filter && *provider_filter != id) continue;
    auto listed = provider->list_all_sessions_with_hints(hints);
    if (!listed.ok()) {
      result.providers.push_back({id, 0, listed.error().text()});
      continue;
    }
    // Counted before the chains are folded, so the number can be higher than that of the
    // candidates offered.
    result.providers.push_back({id, listed->size(), std::nullopt});
    // Marks where this agent's rows begin in the shared list; the sort has to wait until after the
    // loop, as it would make this position meaningless.
    auto from = result.candidates.size();
    std::map<std::string, std::string> member_of;
    if (id == agents::kClaude.id) {
      std::map<std::string, providers::CliSession> chain_rows;
      providers::fold_claude_clear_chains(*listed, &chain_rows);
      // Keeps just the id of the row each chain member was folded into, which is what
      // take_chain_status needs.
      for (const auto& [member, row] : chain_rows) member_of.emplace(member, row.id);
    }
    classify_external_sessions(id, *listed, *index, result.candidates);
    // Runs after classification, so the choice of the latest session per folder rests on the
    // listed times, while the final sort uses the times from the records.
    for (auto i = from; i < result.candidates.size(); ++i) date_by_records(result.candidates[i]);
    take_chain_status(result.candidates, from, id, member_of, *index);
  }
  sort_candidates(result.candidates);
  return result;
}

// The counterpart of local_discovery_body for a host: rows and hints come from the host's
// workspace, and the conversations from the connected library. Without a connection it fails at
// once.
Result<DiscoverResult> remote_discovery(const db::Database& db, RemoteSessionLibrary* remote,
                                                     const std::string& host_id,
                                                     const std::optional<std::string>& provider_filter) {
  if (!remote) return err(std::string(kRemoteNotConnected));
  auto workspace = platform::WorkspaceRef::remote(host_id).to_string();
  auto index = external_session_index(db, workspace);
  if (!index.ok()) return err(index.error().text());
  auto hints = workspace_project_paths(db, workspace);
  DiscoverResult result;
  for (const agents::Agent* descriptor : agents::kAll) {
    const std::string agent(descriptor->id);
    if (provider_filter && *provider_filter != agent) continue;
    // Claude Code's conversations come with their /clear links, folded as here.
    const bool claude = descriptor == &agents::kClaude;
    ScannedClaudeConversations scanned;
    if (claude) {
      auto conversations = remote->scan_claude_conversations();
      if (!conversations.ok()) {
        result.providers.push_back({agent, 0, conversations.error().text()});
        continue;
      }
      scanned = std::move(*conversations);
    } else {
      auto listed = remote->scan_agent_sessions(agent, hints);
      if (!listed.ok()) {
        result.providers.push_back({agent, 0, listed.error().text()});
        continue;
      }
      // The other agents fill in the sessions alone; with no chain members, take_chain_status
      // changes nothing for them.
      scanned.sessions = std::move(*listed);
    }
    result.providers.push_back({agent, scanned.sessions.size(), std::nullopt});
    const auto from = result.candidates.size();
    // Claude Code's candidates come from the folded conversations, while the count above is that
    // of the single sessions, as in the local discovery. The times stay as the host listed them,
    // because the transcripts are not files of this machine.
    classify_external_sessions(agent, claude ? scanned.conversations : scanned.sessions, *index, result.candidates);
    take_chain_status(result.candidates, from, agent, scanned.member_of, *index);
  }
  sort_candidates(result.candidates);
  return result;
}

// Reads an item from an object or from an array of exactly six values in the order of `kKeys`. The
// first missing or mistyped field ends the parse with an error naming it.
Result<ImportExternalItem> parse_import_item(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 6) return err("invalid length " + std::to_string(v.size()) + ", expected struct ImportExternalItem with 6 elements");
    ImportExternalItem it;
    // The position in this list is the position in the array. The title sits at index 3 and must
    // take its place there, as null when there is none.
    static constexpr const char* kKeys[] = {"provider_id", "cli_session_id", "project_path", "title", "created_at", "updated_at"};
    auto text_at = [&](size_t i, std::string& out) -> Status<> {
      auto r = decode<std::string>(v[i]);
      if (!r.ok()) return err(json_detail::in_field(std::move(r).error(), kKeys[i]));
      out = std::move(r).value();
      return ok_unit();
    };
    TRY(text_at(0, it.provider_id));
    TRY(text_at(1, it.cli_session_id));
    auto project = decode<FolderPath>(v[2]);
    if (!project.ok()) return err(json_detail::in_field(std::move(project).error(), kKeys[2], true));
    it.project_path = std::move(project->value);
    auto title = decode<std::optional<std::string>>(v[3]);
    if (!title.ok()) return err(json_detail::in_field(std::move(title).error(), kKeys[3]));
    it.title = std::move(title).value();
    TRY(text_at(4, it.created_at));
    TRY(text_at(5, it.updated_at));
    return it;
  }
  if (!v.is_object()) return err(json_detail::mismatch(v, "struct ImportExternalItem"));
  ImportExternalItem item;
  const char* required[] = {"provider_id", "cli_session_id", "project_path", "created_at", "updated_at"};
  // Runs parallel to `required`: both lists need the same order and length, and the loop's bound
  // of 5 goes with them.
  std::string* slots[] = {&item.provider_id, &item.cli_session_id, &item.project_path, &item.created_at,
                          &item.updated_at};
  for (size_t i = 0; i < 5; ++i) {
    auto f = v.find(required[i]);
    if (f == v.end()) return err("missing field `" + std::string(required[i]) + "`");
    // Comparing the pointers singles out the one field that is decoded as a folder path and not as
    // plain text.
    if (slots[i] == &item.project_path) {
      auto project = decode<FolderPath>(*f);
      if (!project.ok()) return err(json_detail::in_field(std::move(project).error(), required[i], true));
      item.project_path = std::move(project->value);
      continue;
    }
    auto text = decode<std::string>(*f);
    if (!text.ok()) return err(json_detail::in_field(std::move(text).error(), required[i]));
    *slots[i] = std::move(text).value();
  }
  // A title that is absent or null leaves none, and the import then gives the default title.
  if (auto t = v.find("title"); t != v.end()) {
    auto title = decode<std::optional<std::string>>(*t);
    if (!title.ok()) return err(json_detail::in_field(std::move(title).error(), "title"));
    item.title = std::move(title).value();
  }
  return item;
}

// Handles the items one by one without a common transaction: a failed item is reported in
// `failed`, and those inserted before it stay.
Result<ImportExternalResult> import_external_sessions(const db::Database& db,
                                                                   const std::vector<ImportExternalItem>& items,
                                                                   const std::optional<std::string>& color,
                                                                   const std::optional<std::string>& workspace_id) {
  std::string workspace = workspace_id.value_or("local");
  std::string colour = color && !color->empty() ? *color : "#22c55e";
  auto index = external_session_index(db, workspace);
  if (!index.ok()) return err(index.error().text());
  // Grows with every insert, so a conversation given twice in one call is added once and counted
  // as skipped the second time.
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& [key, _] : *index) known.insert(key);
  ImportExternalResult result;
  for (const auto& item : items) {
    if (text::trim(item.cli_session_id).empty() || text::trim(item.project_path).empty()) {
      result.failed.push_back(item.provider_id + ":" + item.cli_session_id + ": 缺少会话 ID 或项目路径");
      continue;
    }
    auto key = std::make_pair(item.provider_id, item.cli_session_id);
    if (known.count(key)) {
      ++result.skipped;
      continue;
    }
    auto id = uuid::new_v4();
    std::string title = item.title && !text::trim(*item.title).empty() ? std::string(text::trim(*item.title)) : "新会话";
    std::string updated = text::trim(item.updated_at).empty() ? time_text::local_now() : item.updated_at;
    // Must follow the line above, whose fallback it uses: with both times blank, created and
    // updated get the same text. Trimming serves the test only; a given time is stored as it came.
    std::string created = text::trim(item.created_at).empty() ? updated : item.created_at;
    // The lambda holds the connection lock for one insert at a time, and a TRY inside it leaves
    // the lambda and not the import, so the error can be noted for this item.
    auto insert = [&]() -> Status<> {
      TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
      TRY(guard->execute("INSERT INTO sessions (id, title, project_path, claude_session_id, status, color, "
                         "provider_id, cli_args, has_memory, model, workspace_id, title_source, created_at, "
                         "updated_at) VALUES (?1, ?2, ?3, ?4, 'closed', ?5, ?6, '', 0, '', ?7, 'cli', ?8, ?9)",
                         id, title, item.project_path, item.cli_session_id, colour, item.provider_id, workspace,
                         created, updated));
      return ok_unit();
    };
    if (auto s = insert(); !s.ok()) {
      result.failed.push_back(item.provider_id + ":" + item.cli_session_id + ": " + s.error().text());
      continue;
    }
    // Recorded only after a successful insert, so a later duplicate of a failed item is tried
    // again.
    known.insert(key);
    ++result.added;
    result.imported_ids.push_back(id);
  }
  return result;
}

// Lets the Claude Code provider follow and read /clear chains through this library's functions.
// Does nothing when the registry holds no such provider.
void give_provider_clear_chains(const db::Database& db, providers::ProviderRegistry& registry) {
  auto claude = std::dynamic_pointer_cast<providers::ClaudeCodeProvider>(registry.get(agents::kClaude.id));
  if (!claude) return;
  auto chains = std::make_shared<providers::ClearChains>();
  // Both functions outlive this call inside the provider, so each captures its own copy of the
  // database handle.
  chains->chain = [db](const stdfs::path& projects, const std::string& project, const std::string& session_id) {
    return resolve_clear_chain(db, projects, project, session_id);
  };
  chains->read = [db](const stdfs::path& projects, const std::string& project, const std::vector<std::string>& chain) {
    return gather_chain_messages(db, chain, projects, project).messages;
  };
  // Handed over last, once both functions are set, so the provider does not see a half-filled
  // pair.
  claude->read_chains_with(std::move(chains));
}

}  // namespace brinvel::sessions
