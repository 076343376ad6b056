/*
 * Runs the session operations of a store whose files hold one JSON record per line, leaving the
 * folder layout and the meaning of a record to virtual hooks. Work on a single session first turns
 * its id into a file through find_session_file and then reads that file; listing and searching
 * walk the folders under store_dir and hand the files to collect_in_file_order. Reading parses a
 * file into records, keeps the branch that ends at the last linked record and turns those into
 * messages, and search holds its hits to the same branch. The methods here keep no state between
 * calls, but hooks reached from listing and search run on several threads at once.
 */
#include "providers/jsonl_reader.h"
#include "providers/jsonl_store.h"

#include "base/casefold.h"
#include "base/uuid.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "providers/jsonl_scan.h"
#include "providers/store_common.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// Search skips lines this long: they carry tool output, not conversation.
constexpr size_t kLongLine = 4096;
// Caps the files of one listing as a whole: a capped call with a blank project gets 30 across the
// store, not 30 per folder.
constexpr size_t kListedPerProject = 30;

// The write time is taken once while walking, so the sort compares stored values and the same time
// later dates the row.
struct DatedFile {
  stdfs::path path;
  FileTime time;
};

}  // namespace

// A store folder that does not exist yet is an empty result, not an error; only a failure of
// store_dir is passed on.
Result<std::optional<stdfs::path>> JsonlSessionStore::sessions_dir() const {
  TRY_ASSIGN(auto dir, store_dir());
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(dir);
}

// Assumes the file is named by the id alone, so id "abc" gives "abc.jsonl". A layout whose names
// carry more must override this to agree with session_id_of_file, or sessions that are listed
// could not be opened by id.
std::optional<stdfs::path> JsonlSessionStore::file_in_folder(const stdfs::path& folder,
                                                             const std::string& session_id) const {
  auto file = folder / (session_id + ".jsonl");
  if (path_present(file)) return file;
  return std::nullopt;
}

Result<std::optional<stdfs::path>> JsonlSessionStore::find_session_file(const std::string& project_path,
                                                                        const std::string& session_id) const {
  TRY_ASSIGN(auto dir, store_dir());
  // The id becomes part of a path below, so this check must come before both lookups. A refused id
  // reads as a session that was not found.
  if (!is_safe_session_id(session_id)) return std::optional<stdfs::path>{};
  TRY_ASSIGN(auto folder, project_folder(project_path));
  // The project's own folder is tried first, so when two folders hold the same id the project's
  // copy wins over whichever the walk would meet.
  if (folder)
    if (auto f = file_in_folder(*folder, session_id)) return f;
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  // A store that cannot be opened counts as "not found" here, while list reports the same
  // condition as an error.
  if (ec) return std::optional<stdfs::path>{};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_dir(it->path())) continue;
    // Directory order is unspecified, so with the id in several other folders the one returned is
    // not predictable.
    if (auto f = file_in_folder(it->path(), session_id)) return f;
  }
  return std::optional<stdfs::path>{};
}

Result<bool> JsonlSessionStore::session_exists(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, find_session_file(project, sid));
  return f.has_value();
}

Result<SessionState> JsonlSessionStore::session_state(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto found, session_exists(sid, project));
  return found ? SessionState::Found : SessionState::Missing;
}

Result<std::optional<stdfs::path>> JsonlSessionStore::session_file_path(const std::string& sid,
                                                                        const std::string& project) const {
  return find_session_file(project, sid);
}

Result<std::optional<std::string>> JsonlSessionStore::clone_session(const std::string& sid,
                                                                    const std::string& project) const {
  TRY_ASSIGN(auto src, find_session_file(project, sid));
  if (!src || !src->has_parent_path()) return std::optional<std::string>{};
  auto new_id = uuid::new_v4();
  // The clone lies beside its source, so it belongs to the same project folder. One new id goes to
  // both the file name and the record rewriting, which keeps the two in agreement, and it is
  // returned only once the write has succeeded.
  auto target = src->parent_path() / clone_file_name(new_id);
  TRY(write_rewritten_jsonl(*src, target, [&](nlohmann::json& j) { rewrite_for_clone(j, new_id); }));
  return std::optional<std::string>(new_id);
}

// Looks only in the project's own folder, without the fallback to other folders that
// find_session_file has. The callback lets the helper read ids from names as this layout does.
Result<std::optional<std::string>> JsonlSessionStore::detect_latest_session(const std::string& project) const {
  TRY_ASSIGN(auto folder, project_folder(project));
  if (!folder) return std::optional<std::string>{};
  return newest_jsonl_session_id(*folder, [this](const std::string& name) { return session_id_of_file(name); });
}

// Works in four steps: gather folders, date their files, sort and cut, then read what is left. The
// cut comes before the reading because the reading is the costly part: of 45 files, a capped call
// opens 30.
Result<std::vector<CliSession>> JsonlSessionStore::list(const std::string& project, bool newest_30) const {
  TRY_ASSIGN(auto dir, store_dir());
  std::vector<CliSession> out;
  if (!is_dir(dir)) return out;
  std::vector<stdfs::path> folders;
  if (is_blank(project)) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return AppError::io(ec);
    for (; it != end; it.increment(ec)) {
      if (ec) return AppError::io(ec);
      if (is_dir(it->path())) folders.push_back(it->path());
    }
  } else {
    TRY_ASSIGN(auto folder, project_folder(project));
    if (!folder) return out;
    folders.push_back(*folder);
  }
  std::vector<DatedFile> files;
  for (const auto& folder : folders) {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec), end;
    // One project folder that cannot be opened is passed over, so it does not cost the caller the
    // sessions of the others.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      // A file whose time cannot be read stays in the list with a default time.
      if (it->path().extension() == ".jsonl") files.push_back({it->path(), file_mtime(it->path()).value_or(FileTime{})});
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const DatedFile& a, const DatedFile& b) { return a.time > b.time; });
  // Names that carry no session id are dropped only later, in listed_file, yet they take a place
  // here, so a capped listing can return fewer than 30 rows.
  if (newest_30 && files.size() > kListedPerProject) files.resize(kListedPerProject);
  // Every listed file is read whole, so files are read several at a time.
  out = collect_in_file_order<CliSession>(
      files.size(), files.size(),
      [&](size_t i, std::vector<CliSession>& found, std::uint64_t, const std::atomic<bool>&) {
        // A file adds at most one row, so a limit of files.size() never cuts the listing short.
        if (auto s = listed_file(files[i].path, files[i].time, project)) found.push_back(std::move(*s));
      });
  sort_newest_first(out);
  return out;
}

std::optional<CliSession> JsonlSessionStore::listed_file(const stdfs::path& path, FileTime time,
                                                         const std::string& project) const {
  // The id comes from the name alone, so a file that is no session is turned away before its
  // content is read.
  auto id = session_id_of_file(path.filename().string());
  if (!id) return std::nullopt;
  CliSession s = row_of_file(path, time, project);
  s.id = *id;
  return s;
}

CliSession JsonlSessionStore::row_of_file(const stdfs::path& path, FileTime time, const std::string& project) const {
  auto summary = summarize(path);
  auto file_time = local_time_from_epoch_seconds(time.sec);
  CliSession s;
  s.provider_id = CliProvider::id();
  // The caller's project wins over the directory recorded in the file. With neither, the path is
  // empty, and list_all_sessions drops such rows.
  s.project_path = !is_blank(project) ? project : summary.cwd.value_or("");
  s.title = summary.title;
  // A missing or empty creation time falls back to the last write, which makes both dates of the
  // row equal.
  s.created_at = summary.created_at && !summary.created_at->empty() ? *summary.created_at : file_time;
  s.updated_at = file_time;
  s.message_count = summary.message_count;
  s.file_path = path.string();
  return s;
}

Result<std::vector<CliSession>> JsonlSessionStore::list_sessions(const std::string& project) const {
  return list(project, true);
}

Result<std::vector<CliSession>> JsonlSessionStore::list_all_sessions() const {
  TRY_ASSIGN(auto all, list(std::string(), false));
  std::erase_if(all, [](const CliSession& s) { return is_blank(s.project_path); });
  return all;
}

// The hints go unused, as the walk finds the folders without them.
Result<std::vector<CliSession>> JsonlSessionStore::list_all_sessions_with_hints(const std::vector<std::string>&) const {
  return list_all_sessions();
}

Result<std::vector<CliMessage>> JsonlSessionStore::read_messages(const std::string& sid,
                                                                 const std::string& project) const {
  TRY_ASSIGN(auto f, find_session_file(project, sid));
  // An unknown session gives an empty conversation, so a caller that must tell the two apart needs
  // session_exists.
  if (!f) return std::vector<CliMessage>{};
  return read_messages_of_file(*f);
}

Result<std::vector<CliMessage>> JsonlSessionStore::read_messages_of_file(const std::filesystem::path& file) const {
  TRY_ASSIGN(auto reader, JsonlReader::open(file));
  std::vector<Json> records;
  std::string_view line;
  while (reader.next(line)) {
    auto j = parse_json_line(line);
    // Lines that are not JSON objects are skipped, so a last line cut off in mid-write does not
    // fail the read, and the record hooks are handed objects only.
    if (j && j->is_object()) records.push_back(std::move(*j));
  }
  return messages_of_records(records);
}

std::vector<CliMessage> JsonlSessionStore::read_messages_of_text(std::string_view lines) const {
  std::vector<Json> records;
  for (auto line : text::split(lines, '\n')) {
    auto j = parse_json_line(text::trim(line));
    if (j && j->is_object()) records.push_back(std::move(*j));
  }
  return messages_of_records(records);
}

std::vector<CliMessage> JsonlSessionStore::messages_of_records(const std::vector<Json>& records) const {
  std::vector<CliMessage> out;
  const RecordLayout* layout = record_layout();
  std::optional<RecordTally> tally;
  if (layout) {
    tally.emplace(*layout);
    // Counted before the branch filter, so kinds met on branches the user left are tallied as
    // well.
    for (const auto& r : records) tally->note(record_kind(r));
  }
  const auto branch = branch_of(records);
  for (const auto& r : records) {
    // Records without an id are kept. That is also what lets a layout without links through: its
    // branch is empty, but no record is tested against it.
    if (auto id = record_id(r); id && !branch.contains(*id)) continue;
    // The message and the failure are independent, so one record can add no entry, one or two, the
    // message first.
    if (auto m = message_of_record(r); m && !m->content.empty()) out.push_back(std::move(*m));
    if (auto failure = failure_of_record(r))
      out.push_back(CliMessage{"error", std::move(*failure), record_time(r), std::nullopt});
  }
  if (tally)
    if (auto note = tally->note_text()) out.push_back(CliMessage{"system", *note, std::nullopt, std::nullopt});
  return out;
}

// Walks from the last linked record up through its parents. With records A, B (parent A), C
// (parent B) and D (parent A) in file order, the leaf is D and the result is {A, D}; B and C are
// the branch left behind.
std::set<std::string> JsonlSessionStore::branch_of(const std::vector<Json>& records) const {
  std::set<std::string> branch;
  std::map<std::string, std::optional<std::string>> parent_of;
  std::optional<std::string> leaf;
  for (const auto& r : records)
    if (auto id = record_id(r)) {
      // If an id occurs twice, the later record's parent replaces the earlier one.
      parent_of[*id] = record_parent(r);
      leaf = *id;
    }
  // The failed insert of an id already seen ends the walk, so records that name each other as
  // parents cannot loop forever.
  for (auto at = leaf; at && branch.insert(*at).second;) {
    auto p = parent_of.find(*at);
    // A parent that is not in the file ends the walk too. Its id is then already in the set, which
    // does no harm since no record carries it.
    at = p == parent_of.end() ? std::nullopt : p->second;
  }
  return branch;
}

Result<std::set<std::string>> JsonlSessionStore::branch_of_file(const std::filesystem::path& file) const {
  TRY_ASSIGN(auto reader, JsonlReader::open(file));
  std::vector<Json> records;
  std::string_view line;
  while (reader.next(line)) {
    auto j = parse_json_line(line);
    // Records without an id play no part in branch_of, so they are not kept in memory.
    if (j && j->is_object() && record_id(*j)) records.push_back(std::move(*j));
  }
  return branch_of(records);
}

// Counts over the same messages a reader is shown, so the cost is that of a full read.
Result<std::uint64_t> JsonlSessionStore::count_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  return conversation_message_count(msgs);
}

Result<std::optional<std::string>> JsonlSessionStore::session_title(const std::string& sid,
                                                                    const std::string& project) const {
  TRY_ASSIGN(auto f, find_session_file(project, sid));
  if (!f) return std::optional<std::string>{};
  return title_of_file(*f);
}

std::string JsonlSessionStore::search_project(const Json&, const stdfs::path&, const SessionFileSummary& summary) const {
  return summary.cwd.value_or("");
}

Result<std::vector<SearchHit>> JsonlSessionStore::search_hits(const std::string& query, std::size_t max_results,
                                                         HitForm form) const {
  TRY_ASSIGN(auto dir, store_dir());
  return search_hits_in(dir, query, max_results, form);
}

Result<std::vector<SearchHit>> JsonlSessionStore::search_hits_in(const stdfs::path& dir, const std::string& query,
                                                                 std::size_t max_results, HitForm form) const {
  std::vector<SearchHit> out;
  const std::string needle = text::fold_case(query);
  // An empty needle would be found in any text, so it is answered with no hits before a file is
  // touched.
  if (!is_dir(dir) || needle.empty() || max_results == 0) return out;
  struct File {
    stdfs::path folder, file;
    std::string id;
  };
  std::vector<File> files;
  TRY(for_each_jsonl_in_subfolders(dir, [&](const stdfs::path& folder, const stdfs::path& file) {
    if (auto id = session_id_of_file(file.filename().string())) files.push_back({folder, file, std::move(*id)});
    return true;
  }));
  // When the searched text is the record's strings joined by known bytes, a
  // hit holds the query's longest piece between those bytes inside one
  // string: only lines whose bytes hold that piece, or an escape that could
  // spell it, are parsed. Otherwise every line is.
  std::string piece;
  std::vector<std::string> markers;
  if (auto joiners = search_text_joiners()) {
    std::string cut = needle;
    // Joining bytes in the query become cuts: with a newline as joiner, "foo", newline, "barbaz"
    // is cut in two and the longer piece, "barbaz", is what lines are scanned for.
    for (char c : *joiners) std::replace(cut.begin(), cut.end(), c, '\0');
    piece = longest_piece_between(cut, '\0');
    if (!piece.empty()) markers = escape_markers_for(piece);
  }
  ScannerPool scanners(piece, std::move(markers), true);
  return collect_in_file_order<SearchHit>(
      files.size(), max_results,
      [&](size_t i, std::vector<SearchHit>& hits, std::uint64_t cap, const std::atomic<bool>& stop) {
        const auto& f = files[i];
        // A session's summary is read once, at its first hit, and so is its
        // branch where its records are linked: a hit on a branch the user
        // left is no text the reader shows.
        std::optional<SessionFileSummary> summary;
        std::optional<std::set<std::string>> branch;
        scanners.scan_candidates(f.file, [&](const CandidateLine& c) {
          // Returning true ends the scan of this file, returning false moves on to its next line.
          // Relaxed order is enough, as the flag only asks for an early end and no other data is
          // read on the strength of it.
          if (stop.load(std::memory_order_relaxed)) return true;
          const std::string_view line = c.text;
          if (line.size() > kLongLine || is_blank(line)) return false;
          auto j = parse_json_line(line);
          if (!j || !j->is_object()) return false;
          auto body = searchable_text(*j);
          // The scan only proposes lines; this comparison of folded text with the folded needle
          // decides. It also comes before the branch test, so a file without a match is not read a
          // second time.
          if (!body || text::fold_case(*body).find(needle) == std::string::npos) return false;
          if (auto id = record_id(*j)) {
            // If the file cannot be read for its links, the branch is empty and its linked records
            // give no hits.
            if (!branch) branch = branch_of_file(f.file).value_or(std::set<std::string>{});
            if (!branch->contains(*id)) return false;
          }
          if (!summary) summary = summarize_for_search(f.file);
          ProviderSearchResult r;
          r.session_id = f.id;
          r.provider_id = CliProvider::id();
          r.project_path = search_project(*j, f.folder, *summary);
          r.title = summary->title;
          r.matched_text = search_excerpt(*body, needle);
          r.context = r.project_path;
          r.timestamp = record_time(*j);
          hits.push_back(make_search_hit(std::move(r), form));
          return hits.size() >= cap;
        });
      });
}

// Adds up the whole file without the branch filter, so replies on branches the user left are
// counted as well. The sum stays empty when no record reports usage, which differs from a sum of
// zero.
Result<std::optional<TokenUsage>> JsonlSessionStore::token_usage(const std::string& sid,
                                                                 const std::string& project) const {
  TRY_ASSIGN(auto f, find_session_file(project, sid));
  if (!f) return std::optional<TokenUsage>{};
  TRY_ASSIGN(auto reader, JsonlReader::open(*f));
  std::optional<TokenUsage> sum;
  std::set<std::string> seen;
  std::string_view line;
  while (reader.next(line)) {
    auto j = parse_json_line(line);
    if (!j || !j->is_object()) continue;
    auto u = usage_of_record(*j);
    if (!u) continue;
    // Three records sharing one key add their counts once, from the first; records without a key
    // are each added. The key is noted only for a record that has usage, so one without cannot use
    // it up.
    if (auto key = usage_key(*j); key && !seen.insert(*key).second) continue;
    add_token_usage(sum, *u);
  }
  return sum;
}

}  // namespace brinvel::providers
