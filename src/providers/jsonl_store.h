#pragma once
// The session operations of an agent whose store is one JSON-lines file per
// session in per-project folders: "<store>/<project folder>/<file>.jsonl".
// The base walks the folders, finds, lists, reads, counts, searches, sums
// token counts and clones; an agent states only its layout (where the store
// is, which folder belongs to a project, how a file name carries the session
// id) and how one record becomes a message, a search hit or token counts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "providers/provider.h"
#include "providers/record_kinds.h"
#include "providers/store_common.h"

namespace brinvel::providers {

// What a session file says about itself, read once per listed file.
struct SessionFileSummary {
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<std::string> created_at;
  std::uint32_t message_count = 0;
};

class JsonlSessionStore : public CliProvider {
 public:
  using CliProvider::CliProvider;

  Result<std::optional<std::filesystem::path>> sessions_dir() const override;
  Result<bool> session_exists(const std::string& session_id, const std::string& project_path) const override;
  Result<SessionState> session_state(const std::string& session_id, const std::string& project_path) const override;
  Result<std::optional<std::string>> clone_session(const std::string& session_id,
                                                   const std::string& project_path) const override;
  Result<std::optional<std::string>> detect_latest_session(const std::string& project_path) const override;
  // The project's 30 newest sessions, newest first.
  Result<std::vector<CliSession>> list_sessions(const std::string& project_path) const override;
  // Every session whose file names its working directory.
  Result<std::vector<CliSession>> list_all_sessions() const override;
  Result<std::vector<CliSession>> list_all_sessions_with_hints(const std::vector<std::string>& hints) const override;
  Result<std::vector<CliMessage>> read_messages(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::uint64_t> count_messages(const std::string& session_id, const std::string& project_path) const override;
  Result<std::optional<std::string>> session_title(const std::string& session_id,
                                                   const std::string& project_path) const override;
  Result<std::vector<SearchHit>> search_hits(const std::string& query, std::size_t max_results,
                                             HitForm form) const override;
  // The same search of a folder laid out as the store (private copies of a
  // host's session files).
  Result<std::vector<SearchHit>> search_hits_in(const std::filesystem::path& dir, const std::string& query,
                                                std::size_t max_results, HitForm form) const;
  Result<std::optional<TokenUsage>> token_usage(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_id,
                                                                 const std::string& project_path) const override;

  // The session's file: the project's folder first, else any folder of the
  // store. An id that fails `is_safe_session_id` is never looked up.
  Result<std::optional<std::filesystem::path>> find_session_file(const std::string& project_path,
                                                                 const std::string& session_id) const;
  // The messages of one session file wherever it lies (a copy of a host's).
  Result<std::vector<CliMessage>> read_messages_of_file(const std::filesystem::path& file) const;
  // The same over a file's text (a host's file that came whole in a listing).
  std::vector<CliMessage> read_messages_of_text(std::string_view lines) const;
  // A listing's row of one session file but its id (its name's): titled,
  // counted and dated as the listing does, `time` being the file's last
  // write (a host's, for a private copy of its file).
  CliSession row_of_file(const std::filesystem::path& path, FileTime time, const std::string& project_path) const;

 protected:
  // --- The layout ---
  // The folder that holds the project folders.
  virtual Result<std::filesystem::path> store_dir() const = 0;
  // The project's own folder, when there is one.
  virtual Result<std::optional<std::filesystem::path>> project_folder(const std::string& project_path) const = 0;
  // The session id a file name carries; none for a file that is no session.
  virtual std::optional<std::string> session_id_of_file(const std::string& file_name) const = 0;
  // The session's file in one folder (the id is safe).
  virtual std::optional<std::filesystem::path> file_in_folder(const std::filesystem::path& folder,
                                                              const std::string& session_id) const;
  // The name a clone's file gets, and what changes in each of its records.
  virtual std::string clone_file_name(const std::string& new_id) const = 0;
  virtual void rewrite_for_clone(nlohmann::json& record, const std::string& new_id) const = 0;

  // --- One record ---
  // A message the interface shows; none for any other record.
  virtual std::optional<CliMessage> message_of_record(const Json& record) const = 0;
  // A layout that keeps a session as a tree (each record names its parent,
  // a branch starts where the user went back to an earlier record) is read
  // along the branch that ends at the file's last record, the one the agent
  // goes on with: the records' own id and parent's id; none where the layout
  // has no links.
  virtual std::optional<std::string> record_id(const Json&) const { return std::nullopt; }
  virtual std::optional<std::string> record_parent(const Json&) const { return std::nullopt; }
  // The agent's own word that the record's request failed, shown after the
  // record's message (a reply cut short keeps what it said); none for a
  // record that reports no failure.
  virtual std::optional<std::string> failure_of_record(const Json&) const { return std::nullopt; }
  // The store's layout, record kind by kind, and the kind of one record as
  // the layout names it: the reading counts the kinds it does not name and
  // says so after the conversation. No layout: nothing is counted.
  virtual const RecordLayout* record_layout() const { return nullptr; }
  virtual std::string record_kind(const Json&) const { return {}; }
  // The text a search looks in (messages of every role); none for other records.
  virtual std::optional<std::string> searchable_text(const Json& record) const = 0;
  // The bytes `searchable_text` puts between pieces it takes verbatim from
  // the record's JSON strings, when that is all the text holds; none when it
  // adds anything else (a search then parses every line).
  virtual std::optional<std::string> search_text_joiners() const { return std::nullopt; }
  virtual std::optional<std::string> record_time(const Json& record) const = 0;
  virtual std::optional<TokenUsage> usage_of_record(const Json& record) const = 0;
  // Records that repeat one reply's counts share a key; the first counts.
  virtual std::optional<std::string> usage_key(const Json&) const { return std::nullopt; }

  // --- One file ---
  virtual SessionFileSummary summarize(const std::filesystem::path& file) const = 0;
  virtual Result<std::optional<std::string>> title_of_file(const std::filesystem::path& file) const = 0;
  // What a search hit shows of its session; by default the listing's summary.
  virtual SessionFileSummary summarize_for_search(const std::filesystem::path& file) const { return summarize(file); }
  // The project a search hit belongs to; by default the file's working directory.
  virtual std::string search_project(const Json& record, const std::filesystem::path& folder,
                                     const SessionFileSummary& summary) const;

 private:
  Result<std::vector<CliSession>> list(const std::string& project_path, bool newest_30) const;
  std::vector<CliMessage> messages_of_records(const std::vector<Json>& records) const;
  // The ids of the records on the branch the agent goes on with (the one
  // that ends at the last linked record); empty where the layout links none.
  std::set<std::string> branch_of(const std::vector<Json>& records) const;
  Result<std::set<std::string>> branch_of_file(const std::filesystem::path& file) const;
  // One file of the listing; none for a file that names no session. Runs on
  // several threads at once, so `summarize` reads only the file.
  std::optional<CliSession> listed_file(const std::filesystem::path& path, FileTime time,
                                        const std::string& project_path) const;
};

}  // namespace brinvel::providers
