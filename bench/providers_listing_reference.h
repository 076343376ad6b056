/*
 * Lists the sessions of two command-line agents by walking their stores and deriving each
 * session's facts from its JSON-lines file. For Claude Code, the head window gives the folder,
 * title and first time, growing tail windows give the last time, and a separate full pass counts
 * the messages. For Codex, one pass looks for the metadata line and a second gathers title, count
 * and last timestamp together. Both turn times into local text, fall back to file times where the
 * records give none, and sort newest first.
 */
#pragma once
// The listing of Claude Code transcripts and Codex rollouts as it was before
// the shared JSON-lines reader: every file read through stdio line by line
// (a copy per line), fixed 64 KiB head and tail windows, a stat per fact and
// one file after another. Kept as the reference the benchmark measures the
// listing against in the same run, and that the tests compare its results with.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/paths.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/codex/provider.h"
#include "providers/enhanced_path.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

namespace brinvel::providers::reference {

namespace stdfs = std::filesystem;

// Sets both the size of the head read and the first tail window, so a change here moves both.
inline constexpr size_t kHeadBytes = 65536;

// The user and assistant messages the library's reader shows, every line
// parsed whole: what the listing's scanner must count.
inline std::uint32_t parsed_message_count(const stdfs::path& p) {
  // A file that can't be opened counts as 0, the same as one without messages.
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return 0;
  std::uint32_t n = 0;
  // getline allocates this buffer and grows it as needed; it is reused for every line and freed
  // once after the loop.
  char* buf = nullptr;
  size_t cap = 0;
  for (ssize_t len; (len = ::getline(&buf, &cap, f)) >= 0;) {
    std::string_view line(buf, static_cast<size_t>(len));
    // The view spans the whole length read, so an embedded NUL doesn't cut the line short; a line
    // with invalid UTF-8 is left out of the count.
    if (!text::is_valid_utf8(line)) continue;
    auto j = parse_json_line(line);
    if (j && claude::counted_message(*j)) ++n;
  }
  std::free(buf);
  std::fclose(f);
  return n;
}

// The cut falls at a byte count, so the last line of the result may be incomplete. A file shorter
// than the window comes back at its own length.
inline std::string read_head(const stdfs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  std::string buf(kHeadBytes, '\0');
  size_t n = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  buf.resize(n);
  return buf;
}

// Returns the last `window` bytes and sets `whole` when they start at byte 0. A 100,000-byte file
// with a 65,536 window is read from 34,464 and is not whole, so its first line may be a fragment.
// An empty file counts as whole.
inline std::string read_tail(const stdfs::path& p, long window, bool& whole) {
  whole = false;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  std::string buf;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    long from = size > window ? size - window : 0;
    whole = from == 0;
    if (size > 0 && std::fseek(f, from, SEEK_SET) == 0) {
      buf.resize(static_cast<size_t>(size - from));
      buf.resize(std::fread(buf.data(), 1, buf.size(), f));
    }
  }
  std::fclose(f);
  return buf;
}

// Reads again from the end with a window four times larger until a timestamp turns up: 64 KiB, 256
// KiB, 1, 4 and 16 MiB, so at most five reads. It stops early once the window covers the file.
inline std::optional<std::string> last_record_time(const stdfs::path& p) {
  constexpr long kMaxWindow = 16L << 20;
  for (long window = static_cast<long>(kHeadBytes);; window *= 4) {
    bool whole = false;
    auto tail = read_tail(p, window, whole);
    if (auto ts = claude::last_timestamp_in_tail(tail, whole)) return ts;
    if (whole || window >= kMaxWindow) return std::nullopt;
  }
}

// A missing stamp, one that doesn't parse and an empty conversion all give nullopt, so the caller
// has one test for falling back to file times.
inline std::optional<std::string> local_time_of(const std::optional<std::string>& stamp) {
  if (!stamp) return std::nullopt;
  auto t = parse_rfc3339(*stamp);
  if (!t) return std::nullopt;
  auto text = time_text::local(*t);
  if (text.empty()) return std::nullopt;
  return text;
}

inline Result<std::vector<CliSession>> claude_list_all_sessions() {
  TRY_ASSIGN(auto config, agents::claude_config_dir());
  auto projects = config / "projects";
  std::vector<CliSession> out;
  // A missing projects folder means an empty list, not an error.
  if (!path_present(projects)) return out;
  TRY(for_each_jsonl_in_subfolders(projects, [&](const stdfs::path&, const stdfs::path& file) {
    auto name = file.filename().string();
    // ".jsonl" is six characters, so a name this short would leave an empty id; "abc.jsonl" gives
    // "abc" below.
    if (name.size() <= 6) return true;
    std::error_code ec;
    if (!stdfs::is_regular_file(file, ec)) return true;
    auto head = claude::scan_claude_session_head(read_head(file));
    // Only the head window is searched for these two facts, and the check comes before the tail
    // reads and the full count, which cost more.
    if (!head.cwd || !head.has_user_message) return true;
    CliSession s;
    s.id = name.substr(0, name.size() - 6);
    s.provider_id = "claude-code";
    s.project_path = *head.cwd;
    s.title = head.title;
    auto last = local_time_of(last_record_time(file));
    auto first = local_time_of(head.first_timestamp);
    if (last) {
      s.updated_at = *last;
    } else {
      auto mtime = file_modified_time(file);
      s.updated_at = mtime ? time_text::local(*mtime) : std::string();
    }
    if (first) {
      s.created_at = *first;
    } else {
      auto birth = file_birth_time(file);
      // The last fallback copies updated_at, so that field has to be filled first.
      s.created_at = birth ? time_text::local(*birth) : s.updated_at;
    }
    s.message_count = parsed_message_count(file);
    s.file_path = text::lossy_utf8(file.string());
    out.push_back(std::move(s));
    return true;
  }));
  sort_newest_first(out);
  return out;
}

// Plain substring search by length, with no JSON parsing: a match may lie anywhere in the line,
// inside message text too.
inline bool has(const std::string& line, std::string_view needle) {
  return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

inline std::string stem_of(const stdfs::path& p) {
  auto name = p.filename().string();
  if (text::ends_with(name, ".jsonl")) name.resize(name.size() - 6);
  return name;
}

// The substring test spares most lines a parse. A line that mentions session_meta but doesn't
// parse as one is passed over, and the first that does parse wins.
inline std::optional<CodexSessionMeta> meta_or_none(const stdfs::path& file) {
  auto reader = LineReader::open(file);
  if (!reader.ok()) return std::nullopt;
  std::string line;
  while (reader->next(line)) {
    if (line.find("session_meta") == std::string::npos) continue;
    if (auto m = parse_codex_session_meta(line)) return *m;
  }
  return std::nullopt;
}

// Fed line by line, it keeps two grades of answer: a title, which ends the scan, and the first
// candidate, used only when no title appears.
struct RolloutTitleScan {
  std::optional<std::string> title;
  std::optional<std::string> candidate;

  bool done() const { return title.has_value(); }
  void feed(const std::string& line) {
    if (!has(line, "turn_context") && !has(line, "user_message") && !has(line, "\"user\"")) return;
    auto info = codex_session_info_from_lines(text::lossy_utf8(line));
    if (auto* t = std::get_if<CodexTitle>(&info)) title = t->text;
    else if (auto* c = std::get_if<CodexCandidate>(&info); c && !candidate) candidate = c->text;
  }
  // A title is returned as it is, while a candidate is reduced to its first non-empty line and
  // shortened.
  std::optional<std::string> result() const {
    if (title) return title;
    if (!candidate) return std::nullopt;
    auto first = first_nonempty_line(*candidate);
    if (!first) return std::nullopt;
    return truncate_preview(*first);
  }
};

// Without a project every rollout is listed, even one lacking metadata; with one, a rollout needs
// metadata whose folder equals it after slashes are normalized on both sides.
inline Result<std::vector<CliSession>> codex_list_sessions(const std::optional<std::string>& project, bool limit_to_30) {
  TRY_ASSIGN(auto dir, codex_sessions_dir());
  std::vector<CliSession> out;
  if (!path_present(dir)) return out;
  auto files = collect_codex_rollout_files(dir);
  const std::string wanted = project ? claude::normalize_slashes(*project) : std::string();
  for (const auto& f : files.files) {
    auto stem = stem_of(f);
    if (stem.empty()) continue;
    auto meta = meta_or_none(f);
    if (project && (!meta || meta->cwd.empty() || claude::normalize_slashes(meta->cwd) != wanted)) continue;
    CliSession s;
    s.id = meta && !meta->id.empty() ? meta->id : codex_id_from_rollout_name(stem);
    s.provider_id = "codex";
    auto birth = file_birth_time(f);
    s.created_at = birth ? time_text::local(*birth) : std::string();
    std::uint32_t count = 0;
    std::optional<std::string> last_ts;
    if (auto reader = LineReader::open(f); reader.ok()) {
      RolloutTitleScan scan;
      std::string line;
      // The loop runs to the end even after a title is found, because the count and the last
      // timestamp depend on every line.
      while (reader->next(line)) {
        if (!scan.done()) scan.feed(line);
        // The quotes in the needles matter: "message" in quotes does not match "user_message".
        if (has(line, "\"response_item\"") && has(line, "\"message\"") &&
            (has(line, "\"user\"") || has(line, "\"assistant\"")) && !has(line, "\"developer\""))
          ++count;
        // Each line with the key overwrites last_ts, so the last one wins. In
        // {"timestamp":"2026-01-01T00:00:02Z" the key is at 1, the value starts at 14 and the
        // closing quote is at 34, giving 20 characters.
        static constexpr std::string_view key = "\"timestamp\":\"";
        if (auto p = line.find(key); p != std::string::npos) {
          auto from = p + key.size();
          auto q = line.find('"', from);
          last_ts = line.substr(from, q == std::string::npos ? std::string::npos : q - from);
        }
      }
      // A read failure partway leaves the title unset, but the count and timestamp gathered so far
      // are still used.
      if (!reader->failed()) s.title = scan.result();
    }
    s.message_count = count;
    std::optional<std::time_t> ts = last_ts ? parse_rfc3339(*last_ts) : std::nullopt;
    auto mtime = file_modified_time(f);
    // Takes the later of record time and file time, or whichever one exists.
    std::optional<std::time_t> updated = ts && mtime ? std::max(*ts, *mtime) : (ts ? ts : mtime);
    s.updated_at = updated ? time_text::local(*updated) : std::string();
    s.project_path = meta ? meta->cwd : project.value_or("");
    s.file_path = f.string();
    out.push_back(std::move(s));
  }
  sort_newest_first(out);
  // Cutting after the sort is what keeps the 30 newest.
  if (limit_to_30 && out.size() > 30) out.resize(30);
  return out;
}

// Asks for every project without a limit, then drops sessions whose folder is blank, which
// includes rollouts without metadata.
inline Result<std::vector<CliSession>> codex_list_all_sessions() {
  TRY_ASSIGN(auto all, codex_list_sessions(std::nullopt, false));
  std::vector<CliSession> out;
  for (auto& s : all)
    if (!text::trim(s.project_path).empty()) out.push_back(std::move(s));
  return out;
}

}  // namespace brinvel::providers::reference
