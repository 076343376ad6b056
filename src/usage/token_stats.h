#pragma once
// Token statistics of Claude Code and Codex from their own transcripts:
// totals, days, months, projects, sessions and models, priced with the
// tables of prices.h.
//
// Both agents append to their transcripts and rarely touch old ones, so a
// scan parses only files whose size or modification time (to the
// nanosecond) changed since they were last read, and a repeated request is
// answered from the last overview as long as no file of the store was added,
// removed or changed. Nothing is ever served for a file that changed since.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "usage/records.h"

namespace brinvel::usage {

namespace stdfs = std::filesystem;

// One reply of the model in a Claude Code transcript. Claude Code writes a
// reply once per content block (thinking, text, tool call), every line with
// the reply's whole usage, and a session continued with --fork-session copies
// the earlier replies into its own file: a reply is one spend however often
// it is written.
struct ClaudeReply {
  // The message id with the request's id ("requestId", else the newer
  // "requestRef" that Claude Code writes when the endpoint sent none);
  // empty for a line without a message id, which always counts.
  std::string key;
  std::string date;
  std::uint64_t in = 0, out = 0, cache_creation = 0, cache_read = 0;
  double cost = 0;
  // Copied by a fork from the session it forked ("requestSessionId" names
  // another session): it counts here only when its original is gone.
  bool copied = false;
};

// The identity of a reply, from its message id and request id or reference.
std::string claude_reply_key(std::optional<std::string_view> message_id, std::optional<std::string_view> request_id,
                             std::optional<std::string_view> request_ref);

// What one transcript contributes; kept per file between scans.
struct FileStats {
  // With its days in daily_breakdown; message_count 0 means the session does not count.
  // For Claude Code the token figures are left to the replies.
  SessionTokenStats session;
  // Codex prices every request with the model of the moment, so its model
  // figures come per request: model name to tokens and cost (session_count unused).
  std::map<std::string, ModelStat> request_models;
  // Claude Code: the replies in file order, each once.
  std::vector<ClaudeReply> replies;
  // Claude Code: a sub-agent's transcript, counted with the session that
  // started it (session.session_id is that session's).
  bool subagent = false;
  // Claude Code: the session's spend as the agent counts it in its
  // "cost-state" records (what /cost shows, the calls no reply line records
  // included: a session's title, a check of the prompt). A run of the agent
  // counts on from what it resumed or forked, so the largest record is the
  // latest count of everything the file holds.
  struct AgentCount {
    double cost_usd = 0;
    std::uint64_t in = 0, out = 0, cache_creation = 0, cache_read = 0;
    // The day of the last reply before it (the record has no time).
    std::string date;
  };
  std::optional<AgentCount> agent_count;
  // What Claude Code counted beyond the replies its files hold (`held`,
  // its sub-agents' and compactions' included): the calls it makes around a
  // turn, which no line records. None when its count adds nothing (below a
  // millionth of a dollar is the rounding of its own sums).
  static std::optional<AgentCount> counted_beyond(const AgentCount& agent, const AgentCount& held);
  // Claude Code: the working directory its records name, the project's path
  // (its folder's name is that path with every other character a "-").
  std::string cwd;
  // Where the reading stopped and what it needs to go on from there, so
  // that a transcript that only grew (the agents append) is read from its
  // old end: the figures above plus the new lines' are then what a whole
  // read gives. `offset` 0 asks for a whole read next time.
  struct ReadMark {
    // The end of the last whole line read, and digests of the bytes before
    // it (the first and the last few KiB), which must still be there.
    std::uint64_t offset = 0, head = 0, tail = 0;
    // Claude Code: the model of the last reply line; Codex: the model of
    // the moment and the session's.
    std::string model, session_model;
    // Codex: the ids of the responses counted.
    std::vector<std::string> seen_ids;
    // Codex: the running total of the last token_count event, which tells
    // whether the next one repeats it.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> codex_total;
    // Codex: how far the lines read settled the rollout's title (none, its
    // first prompt, its summary), which a read of more lines goes on from.
    std::uint8_t codex_title = 0;
  };
  ReadMark mark;
};

// How a transcript's lines are read: by the light reader (light_json.h),
// which leaves to the full JSON parser every line it cannot vouch for, or by
// the full parser alone, the reference the light one must always agree with.
enum class LineReading { Light, Full };

// One transcript read the Claude Code way. `file_mtime` is the file's
// modification time in decimal seconds (empty when unknown); the day of a
// usage line without a time. The session's last_modified is the listing's
// updated_at of the transcript (claude_transcript_updated_at).
FileStats parse_claude_file_usage(const stdfs::path& path, const std::string& session_id, const std::string& project,
                                  const std::string& file_mtime, LineReading reading = LineReading::Light);
// The same for a file that grew since `before` was read from it: only the
// new bytes are read when the old ones are still there (its mark), else the
// whole file.
FileStats parse_claude_file_usage_grown(const stdfs::path& path, const FileStats& before,
                                        const std::string& file_mtime);
// The same with the file's replies summed into the session's figures.
SessionTokenStats parse_claude_session_usage(const stdfs::path& path, const std::string& session_id,
                                             const std::string& project, const std::string& file_mtime);
// The replies of a session's own transcript (read as `own`) that count with
// it, as the statistics count them: a reply a fork copied stays with the
// session that made it while a transcript beside it holds that reply as its
// own, and counts here only when none does.
std::vector<ClaudeReply> claude_replies_counted_with(const stdfs::path& transcript, const FileStats& own);
// One rollout file read the Codex way; none when it cannot be opened.
std::optional<FileStats> parse_codex_rollout_usage(const stdfs::path& path, LineReading reading = LineReading::Light);
std::optional<FileStats> parse_codex_rollout_usage_grown(const stdfs::path& path, const FileStats& before);

// The local date ("%Y-%m-%d") of an RFC 3339 time; empty when it does not parse.
std::string local_date_of(std::string_view rfc3339);

enum class Agent { ClaudeCode, Codex };

// One file's part of a kept file with what keeps its bytes alive: the mapped
// kept file it was read from, or the string a scan encoded it into.
class KeptBytes {
 public:
  KeptBytes() = default;
  explicit KeptBytes(std::string bytes);
  KeptBytes(std::shared_ptr<const void> owner, std::string_view bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}
  explicit operator bool() const { return bytes_.data() != nullptr; }
  std::string_view operator*() const { return bytes_; }
  void reset() {
    owner_.reset();
    bytes_ = {};
  }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
};

// The cache of one agent's statistics (process-wide, managed by the module).
class StatsCache {
 public:
  // With `kept_file`, the per-file figures and the last overview are also
  // kept there for the next process (kept_stats.h); without, in memory only.
  explicit StatsCache(Agent agent, std::optional<stdfs::path> kept_file = std::nullopt)
      : agent_(agent), kept_file_(std::move(kept_file)) {}
  // The overview of the agent's store; from the last overview unless a file
  // changed or `force_refresh` asks for a new count (files whose size and
  // time are unchanged are still not parsed again).
  Result<TokenStatsOverview> overview(bool force_refresh);
  // The same counted over the local days from `start` to `end` only
  // ("%Y-%m-%d", both included): its sessions, projects and models are those
  // of requests in those days. Always counted afresh from the kept files.
  Result<TokenStatsOverview> overview_between(const std::string& start, const std::string& end);
  // Drops everything (tests; a changed agent home is noticed without it).
  void clear();
  std::size_t cached_files() const;

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0;
    // Its part of the kept file (kept_stats.h), made by the thread that read
    // it or read from the kept file: the figures are read from there.
    KeptBytes encoded;
  };
  Result<TokenStatsOverview> count(bool force_refresh, const std::optional<std::pair<std::string, std::string>>& days);

  // Takes the kept file's figures (under mu_) once per process, or again
  // after the context changed; true when its overview answers `fingerprint`.
  bool take_kept(const std::string& context, std::uint64_t fingerprint, bool overview_will_do);

  Agent agent_;
  std::optional<stdfs::path> kept_file_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> files_;
  std::optional<std::pair<std::uint64_t, TokenStatsOverview>> last_;
  // The price tables and the time zone the figures above were counted with.
  std::string context_;
  // The kept file's figures are in files_; the fingerprint of the overview it holds.
  bool kept_taken_ = false;
  std::optional<std::uint64_t> kept_overview_;
};

// Where an agent's statistics are kept between processes (kept_stats.h).
std::optional<stdfs::path> kept_stats_file(Agent agent);

// The two caches, managed state "usage" of the module, kept on disk too.
struct UsageStats {
  StatsCache claude{Agent::ClaudeCode, kept_stats_file(Agent::ClaudeCode)};
  StatsCache codex{Agent::Codex, kept_stats_file(Agent::Codex)};
};

// Claude Code's configuration directory, which must exist:
// "未找到 {} 目录，请确认已安装 Claude Code CLI" otherwise.
Result<stdfs::path> claude_config_dir_required();

}  // namespace brinvel::usage
