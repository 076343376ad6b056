#include "providers/claude_code/clear_chains.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/json_access.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/jsonl_reader.h"
#include "providers/utils.h"

namespace brinvel::providers::claude {

namespace stdfs = std::filesystem;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::optional<std::int64_t> nanos_of(std::string_view stamp) {
  auto t = time_text::parse_rfc3339_instant(text::trim(stamp));
  if (!t) return std::nullopt;
  // Nanoseconds since 1970 hold years 1678 to 2261; a record dated outside
  // them (a hand-edited or damaged line) is taken as undated.
  std::int64_t at = 0;
  if (__builtin_mul_overflow(t->secs, kSecond, &at) || __builtin_add_overflow(at, t->nanos, &at)) return std::nullopt;
  return at;
}

// The "session_id" a line names, read only from lines whose bytes hold it.
std::optional<std::string> origin_named(std::string_view line, const std::optional<Json>& parsed) {
  if (line.find("\"session_id\"") == std::string_view::npos) return std::nullopt;
  std::optional<Json> own;
  const Json* j = parsed ? &*parsed : nullptr;
  if (!j) {
    own = parse_json_line(line);
    if (!own || !own->is_object()) return std::nullopt;
    j = &*own;
  }
  auto* sid = str_member(*j, "session_id");
  if (!sid || sid->empty()) return std::nullopt;
  return *sid;
}

// The head of a transcript: its first five dated records (Claude Code puts
// undated bookkeeping lines before them, more in each release; a bounded
// number of lines is read), their earliest time, whether one of them is the
// /clear command, and the first session of its process its lines name.
void read_head(JsonlReader& reader, TranscriptSpan& span) {
  std::string_view line;
  int dated = 0;
  for (int i = 0; i < 64 && (dated < 5 || span.origin.empty()) && reader.next(line); ++i) {
    if (dated >= 5) {
      // Past the dated head only the link is looked for.
      if (auto o = origin_named(line, std::nullopt)) span.origin = *o;
      continue;
    }
    auto j = parse_json_line(line);
    if (!j || !j->is_object()) continue;
    if (span.origin.empty())
      if (auto o = origin_named(line, j)) span.origin = *o;
    auto* ts = str_member(*j, "timestamp");
    if (!ts) continue;
    ++dated;
    auto m = j->find("message");
    if (m != j->end() && m->is_object()) {
      auto content = m->find("content");
      if (content != m->end() && content->is_string() &&
          content->get_ref<const std::string&>().find("<command-name>/clear</command-name>") != std::string::npos) {
        span.cleared = true;
        if (auto* uuid = str_member(*j, "uuid")) span.clear_uuid = *uuid;
        span.clear_copied = j->contains("forkedFrom") || j->contains("promptId");
      }
    }
    if (auto t = nanos_of(*ts)) {
      if (!span.first_written) span.first_written = *t;
      if (!span.begin || *t < *span.begin) span.begin = *t;
    }
  }
}

// The time of the transcript's last dated record; the link its last record
// names stands in when its head named none.
void read_tail(JsonlReader& reader, TranscriptSpan& span) {
  if (!reader.is_regular()) return;
  auto last = last_dated_record(reader, has_timestamp_text);
  if (!last) return;
  if (span.origin.empty())
    if (auto* sid = str_member(*last, "session_id"); sid && !sid->empty()) span.origin = *sid;
  span.end = nanos_of(*str_member(*last, "timestamp"));
  // A transcript that names no process by its head or its last record was
  // written by a release that names none: its end is not searched for one.
  if (span.origin.empty()) return;
  auto named = names_its_process(*last) ? last : last_dated_record(reader, names_its_process);
  if (!named) return;
  span.tail_origin = *str_member(*named, "session_id");
  span.tail_origin_at = nanos_of(*str_member(*named, "timestamp"));
}

// A transcript's span is read again only when the file changed: every read
// of a conversation links the transcripts of every folder.
struct KeptSpan {
  std::int64_t size = 0, mtime = 0;
  TranscriptSpan span;
};
std::mutex g_spans_mu;
std::unordered_map<std::string, KeptSpan> g_spans;

}  // namespace

TranscriptSpan transcript_span(const stdfs::path& transcript) {
  TranscriptSpan span;
  auto name = transcript.filename().string();
  span.id = text::ends_with(name, ".jsonl") ? name.substr(0, name.size() - 6) : name;
  span.folder = transcript.parent_path().filename().string();
  struct stat st {};
  const bool known = ::stat(transcript.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const std::int64_t mtime = known ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec : 0;
  if (known) {
    std::lock_guard lk(g_spans_mu);
    auto it = g_spans.find(transcript.string());
    if (it != g_spans.end() && it->second.size == st.st_size && it->second.mtime == mtime) {
      auto kept = it->second.span;
      kept.id = span.id;
      kept.folder = span.folder;
      return kept;
    }
  }
  auto reader = JsonlReader::open(transcript, JsonlReader::Access::Windows);
  if (!reader.ok()) return span;
  read_head(*reader, span);
  read_tail(*reader, span);
  if (known) {
    std::lock_guard lk(g_spans_mu);
    g_spans[transcript.string()] = KeptSpan{static_cast<std::int64_t>(st.st_size), mtime, span};
  }
  return span;
}

bool head_has_clear_command(const stdfs::path& transcript) {
  auto reader = JsonlReader::open(transcript, JsonlReader::Access::Windows);
  if (!reader.ok()) return false;
  TranscriptSpan span;
  read_head(*reader, span);
  return span.cleared;
}

std::vector<TranscriptSpan> transcript_spans(const stdfs::path& projects) {
  std::vector<TranscriptSpan> out;
  std::error_code ec;
  for (stdfs::directory_iterator folders(projects, ec), end; !ec && folders != end; folders.increment(ec)) {
    std::error_code dir_ec;
    if (!folders->is_directory(dir_ec)) continue;
    std::error_code file_ec;
    for (stdfs::directory_iterator it(folders->path(), file_ec); !file_ec && it != end; it.increment(file_ec)) {
      if (!text::ends_with(it->path().filename().string(), ".jsonl")) continue;
      out.push_back(transcript_span(it->path()));
    }
  }
  return out;
}

// Links every transcript /clear started to the one it goes on from. Claude
// Code names, on the lines a process writes, the first session of that
// process, in whichever transcript it writes (in whichever project folder):
// the one it began with, the ones its /clears began, and one it went on with
// by /resume or /branch. A /clear leaves the transcript the process wrote
// into last before it: among those holding a line of that process (its
// first transcript and those its /clears began count from their start, any
// other from its last line naming the process), the one whose line came last
// before the /clear. A copy of a transcript (a fork, a branch) holds the
// original's lines at their times: the one that ends first is the original,
// the copy going on with lines of its own. However far apart the clears are,
// and however many other terminals write meanwhile, the link holds. A
// transcript that names no first session (written by a release that wrote
// none) goes on, among the transcripts of its folder that name none either
// and began before it, from the one whose last record came last before the
// /clear (a little after it is allowed: the old file's last write and the
// new file's first may cross), within two minutes. A transcript continues one
// conversation only. A session forked from one that /clear started copies
// its head, the /clear record with its id and time included: only the
// transcript that wrote that record was started by it, the one whose record
// bears no copy's mark, else the one whose first line came first.
std::map<std::string, std::string> link_transcript_spans(std::vector<TranscriptSpan> spans) {
  std::map<std::string, std::string> out;
  std::map<std::string, const TranscriptSpan*> writer;
  for (const auto& s : spans) {
    if (!s.cleared || s.clear_uuid.empty()) continue;
    auto [it, fresh] = writer.emplace(s.clear_uuid, &s);
    auto rank = [](const TranscriptSpan* x) { return std::pair{x->clear_copied, x->first_written.value_or(0)}; };
    if (!fresh && rank(&s) < rank(it->second)) it->second = &s;
  }
  for (auto& s : spans)
    if (s.cleared && !s.clear_uuid.empty() && writer[s.clear_uuid] != &s) s.cleared = false;
  std::stable_sort(spans.begin(), spans.end(), [](const TranscriptSpan& a, const TranscriptSpan& b) {
    return a.begin.value_or(0) < b.begin.value_or(0);
  });
  std::set<std::string> taken;
  for (const auto& later : spans) {
    if (!later.cleared || later.origin.empty() || later.origin == later.id) continue;
    const std::int64_t start = later.begin.value_or(0);
    const TranscriptSpan* best = nullptr;
    std::int64_t best_at = 0;
    for (const auto& s : spans) {
      if (&s == &later || taken.count(s.id)) continue;
      std::optional<std::int64_t> at;
      auto before_clear = [&](std::optional<std::int64_t> t) {
        if (t && *t < start && (!at || *t > *at)) at = t;
      };
      if (s.id == later.origin || (s.cleared && s.origin == later.origin)) before_clear(s.begin);
      if (s.tail_origin == later.origin) before_clear(s.tail_origin_at);
      if (!at) continue;
      if (!best || *at > best_at || (*at == best_at && s.end.value_or(0) < best->end.value_or(0))) {
        best = &s;
        best_at = *at;
      }
    }
    // The process's first transcript may be gone: its id still names it
    // (its archived messages read in its place).
    std::string earlier = best ? best->id : later.origin;
    if (taken.count(earlier)) continue;
    taken.insert(earlier);
    out.emplace(later.id, earlier);
  }
  for (const auto& later : spans) {
    if (!later.cleared || !later.begin || !later.origin.empty()) continue;
    const std::int64_t start = *later.begin;
    const TranscriptSpan* best = nullptr;
    auto rank = [&](const TranscriptSpan& s) {
      // Ends at or before the /clear come first, the latest of them; then
      // the earliest of those just after it.
      const std::int64_t gap = start - *s.end;
      return gap >= 0 ? std::pair<int, std::int64_t>{0, gap} : std::pair<int, std::int64_t>{1, -gap};
    };
    for (const auto& earlier : spans) {
      if (earlier.id == later.id || earlier.folder != later.folder || !earlier.end || !earlier.begin ||
          taken.count(earlier.id) || !earlier.origin.empty())
        continue;
      if (*earlier.begin > start) continue;
      const std::int64_t gap = start - *earlier.end;
      if (gap < -5 * kSecond || gap > 120 * kSecond) continue;
      if (!best || rank(earlier) < rank(*best)) best = &earlier;
    }
    if (!best) continue;
    taken.insert(best->id);
    out.emplace(later.id, best->id);
  }
  return out;
}

std::vector<std::string> chain_through(const std::map<std::string, std::string>& predecessors, const std::string& id) {
  std::map<std::string, std::string> successors;
  for (const auto& [later, earlier] : predecessors) successors.emplace(earlier, later);
  std::string root = id;
  for (int hop = 0; hop < kClearChainHopLimit; ++hop) {
    auto it = predecessors.find(root);
    if (it == predecessors.end() || it->second == id) break;
    root = it->second;
  }
  std::vector<std::string> chain{root};
  for (int hop = 0; hop < kClearChainHopLimit; ++hop) {
    auto it = successors.find(chain.back());
    if (it == successors.end() || std::find(chain.begin(), chain.end(), it->second) != chain.end()) break;
    chain.push_back(it->second);
  }
  return chain;
}

std::map<std::string, std::string> clear_chain_links(const stdfs::path& projects) {
  return link_transcript_spans(transcript_spans(projects));
}

std::vector<std::string> clear_chain_of(const stdfs::path& projects, const std::string& session_id) {
  return chain_through(clear_chain_links(projects), session_id);
}

}  // namespace brinvel::providers::claude
