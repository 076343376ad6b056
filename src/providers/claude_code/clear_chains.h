#pragma once
// Which of Claude Code's transcripts go on from which after /clear, read from
// the files alone. Claude Code starts a new transcript at each /clear and
// names, on the lines a process writes, the first session of that process
// ("session_id" beside the transcript's own "sessionId"); the process may
// write into transcripts of several project folders (a session resumed from
// another folder, a project moved), so the links are read across every
// folder of "projects". The session library builds its reading of a
// conversation on these links (its archive stands in for transcripts that
// are gone); the listings, the search and the statistics fold by them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brinvel::providers::claude {

inline constexpr int kClearChainHopLimit = 20;

// Where one transcript lies in time, as the linking needs it.
struct TranscriptSpan {
  std::string id;
  // The project folder holding it (its name under "projects"): transcripts
  // that name no process are linked by time within their folder only.
  std::string folder;
  std::optional<std::int64_t> begin;  // the earliest time among its first records (ns)
  bool cleared = false;               // /clear started it
  std::optional<std::int64_t> end;    // its last dated record
  std::string clear_uuid;             // the /clear record's own id
  // The /clear record is a copy: /branch marks the lines it copies with
  // "forkedFrom", --fork-session stamps its own "promptId" on each (Claude
  // Code writes none on the /clear record itself).
  bool clear_copied = false;
  std::optional<std::int64_t> first_written;  // the time of its first dated line
  // The first session of the process that wrote it; empty when its lines
  // name none (a release that wrote no link, or nothing written yet).
  std::string origin;
  // The first session named by its last record that names one, and that
  // record's time: where the process that wrote last into it stood when it
  // left it (by /clear, /resume, /branch or exit).
  std::string tail_origin;
  std::optional<std::int64_t> tail_origin_at;
};

// One transcript's span (read again only when the file changed).
TranscriptSpan transcript_span(const std::filesystem::path& transcript);
// A transcript whose head holds the /clear command.
bool head_has_clear_command(const std::filesystem::path& transcript);
// The spans of every transcript in every folder of `projects`.
std::vector<TranscriptSpan> transcript_spans(const std::filesystem::path& projects);

// Each transcript /clear started, with the one it goes on from.
std::map<std::string, std::string> link_transcript_spans(std::vector<TranscriptSpan> spans);
// The chain through `id` under the links, oldest first (`id` alone when it
// continues nothing and nothing continues it).
std::vector<std::string> chain_through(const std::map<std::string, std::string>& predecessors, const std::string& id);

// The links among every transcript under `projects`, across its folders.
std::map<std::string, std::string> clear_chain_links(const std::filesystem::path& projects);
// The chain through the session among the transcripts under `projects`.
std::vector<std::string> clear_chain_of(const std::filesystem::path& projects, const std::string& session_id);

}  // namespace brinvel::providers::claude
