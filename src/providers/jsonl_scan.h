#pragma once
// Fast reading of agents' JSON-lines files for searches:
//  - `BlockLineScanner` reads a file in large blocks and hands over only the
//    lines whose case-folded bytes hold a needle (or a raw marker), with
//    their line numbers, so lines without a hit cost a fold and a substring
//    search over the block;
//  - `scan_claude_record` reads what a search needs of one Claude Code record
//    (its type and its message text) without building a JSON tree, so a hit
//    in metadata (a branch name, a path) is dismissed cheaply;
//  - `collect_in_file_order` spreads files over the blocking pool and
//    returns their results in file order, stopping at a limit.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/task_owner.h"

namespace brinvel::providers {

class BlockLineScanner;

// Settles an occurrence of a scanner's needle at `at` in a block from the
// bytes around it: the position of the closing quote of the JSON string
// holding it when that string never becomes searched text (the scanner
// then passes to the next occurrence after it), npos when the line holding
// it is to be read.
using OccurrenceDismissal = size_t (*)(std::string_view block, size_t at);

// A line the scanner hands over: its bytes (without "\r\n"), where the
// needle first occurs in them (npos when the line came for a marker only;
// the needle never occurs before it), whether it holds no "\u" escape that
// could spell a character of the needle before that first occurrence (the
// whole line when there is none; known only to a scanner that has the
// "\u" marker and looks for the needle in decoded text), and its 1-based
// number, counted only when asked for.
struct CandidateLine {
  std::string_view text;
  size_t first_hit = std::string_view::npos;
  bool no_needle_escape = false;
  BlockLineScanner* scanner = nullptr;
  std::uint64_t number() const;
};

class BlockLineScanner {
 public:
  // `needle` is already case-folded (text::fold_case); an empty needle makes
  // every line a candidate. A line that holds one of `raw_markers` (compared
  // byte for byte, unfolded) is a candidate too.
  // With `decoded_needle`, a "\\u" marker counts only where the escape may
  // spell a character of an ASCII needle (either case), for searches that
  // look for the needle in decoded text.
  // With `dismissal` (an ASCII needle whose "\\u" escapes are judged by the
  // characters they spell), a line is not handed over when every occurrence
  // of the needle in it is dismissed and it holds no "\\u" escape that may
  // spell a character of the needle, nor a marker.
  explicit BlockLineScanner(std::string needle, std::vector<std::string> raw_markers = {},
                            bool decoded_needle = false, OccurrenceDismissal dismissal = nullptr);

  // Calls on_line(line without "\r\n", 1-based number) for every candidate
  // line of the file until it returns true; true when it did. A file that
  // cannot be opened gives false; a read error ends the file.
  bool scan(const std::filesystem::path& path, const std::function<bool(std::string_view, std::uint64_t)>& on_line);
  // The same with the candidate's first hit, its number counted only for
  // the lines whose number is asked for.
  bool scan_candidates(const std::filesystem::path& path, const std::function<bool(const CandidateLine&)>& on_line);
  // A line longer than this is passed over in blocks, never held whole nor
  // handed over (the agents' file reader's bound, JsonlReader::kMaxLineBytes);
  // the lines passed over in the last file scanned are counted.
  std::uint64_t skipped_lines() const { return skipped_; }
  // Another bound (tests reach it with small files).
  void set_max_line(size_t bytes) { max_line_ = bytes; }

 private:
  friend struct CandidateLine;
  std::uint64_t current_line_number();
  bool block(std::string_view raw, bool last, const std::function<bool(const CandidateLine&)>& on_line);
  bool block_one_pass(std::string_view raw, const std::function<bool(const CandidateLine&)>& on_line);
  bool recount_lines();
  // Drops the line whose first `have` bytes the buffer holds, up to its
  // line feed, and leaves what follows it at the buffer's start (`have`
  // bytes); false at the end of the file or on a read error.
  bool skip_long_line(size_t& have);
  void grow(size_t cap);

  // What one read takes: large enough that a read costs little beside the
  // scan of its bytes, small enough that a thread's buffer stays small.
  static constexpr size_t kBlock = 256 * 1024;

  // The file being scanned, the file offset of raw_[0], and the number of
  // the line there when known (counting is put off until a candidate needs it).
  int fd_ = -1;
  std::uint64_t file_off_ = 0;
  std::uint64_t line_no_ = 1;
  bool lines_known_ = true;
  // The block being scanned, the start of the candidate line handed over,
  // where counting stopped in the block, and whether a number was asked.
  std::string_view cur_block_;
  size_t cur_start_ = 0;
  size_t counted_ = 0;
  bool asked_ = false;
  bool count_failed_ = false;

  std::string needle_;
  std::vector<std::string> markers_;
  // The markers folded, for the wide folded search (a hit is then checked byte for byte).
  std::vector<std::string> folded_markers_;
  bool decoded_needle_ = false;
  bool ascii_ = true;
  // An ASCII needle whose markers are all escapes (a backslash and one
  // byte, the bytes after it here) is searched with them in one pass.
  bool one_pass_ = false;
  std::string escape_seconds_;
  // A "\u" counts only where it may spell a character of the needle.
  bool escapes_of_needle_only_ = false;
  // Occurrences settled from their surroundings, and the escapes looked
  // for once one is (escape_seconds_ and "u").
  OccurrenceDismissal dismissal_ = nullptr;
  std::string tracked_seconds_;
  std::unique_ptr<char[]> raw_;
  size_t cap_ = 0;
  size_t max_line_;
  std::uint64_t skipped_ = 0;
  std::string folded_;
};

// The scanners of one search, lent to one file at a time so that each
// thread reuses its buffers and they all go when the search ends.
class ScannerPool {
 public:
  ScannerPool(std::string needle, std::vector<std::string> markers, bool decoded_needle = false,
              OccurrenceDismissal dismissal = nullptr)
      : needle_(std::move(needle)), markers_(std::move(markers)), decoded_needle_(decoded_needle), dismissal_(dismissal) {}
  template <class F>
  bool scan(const std::filesystem::path& path, F&& on_line) {
    return lend([&](BlockLineScanner& s) { return s.scan(path, on_line); });
  }
  template <class F>
  bool scan_candidates(const std::filesystem::path& path, F&& on_line) {
    return lend([&](BlockLineScanner& s) { return s.scan_candidates(path, on_line); });
  }

 private:
  template <class F>
  bool lend(F&& use) {
    std::unique_ptr<BlockLineScanner> s;
    {
      std::lock_guard lk(m_);
      if (!free_.empty()) {
        s = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!s) s = std::make_unique<BlockLineScanner>(needle_, markers_, decoded_needle_, dismissal_);
    bool stopped = use(*s);
    std::lock_guard lk(m_);
    free_.push_back(std::move(s));
    return stopped;
  }

  std::string needle_;
  std::vector<std::string> markers_;
  bool decoded_needle_ = false;
  OccurrenceDismissal dismissal_ = nullptr;
  std::mutex m_;
  std::vector<std::unique_ptr<BlockLineScanner>> free_;
};

// Which text of a record a search looks in.
enum class ClaudeText {
  // Text blocks, "[使用工具: name]" for tool calls and tool results' texts,
  // joined by line feeds (claude::claude_message_content).
  Body,
  // Text blocks only, joined by blanks (claude::message_content_text_of).
  TextBlocks,
};

struct ClaudeRecordView {
  // The record's "type" when it is a text.
  std::optional<std::string> type;
  // The message text as the full reader would compute it; none when there is none.
  std::optional<std::string> text;
  // The record's "timestamp" when it is a text (set by judge_claude_line).
  std::optional<std::string> timestamp;
  // Where the needle first occurs in the folded text (set by judge_claude_line).
  size_t match_at = 0;
  // Set by a caller that needs the text only up to this many bytes after the
  // match (an excerpt): judge_claude_line may then give the text cut there
  // for an ASCII needle, never shorter, and is spared copying the rest.
  size_t keep_after_match = std::string::npos;
};

// Reads one line as a Claude Code record without building a tree. Meant as a
// filter before the full parse: for a line that is a valid JSON object it
// gives what the full reader gives, and none for shapes it does not follow
// (escaped or repeated keys, non-object lines), which the caller then parses
// whole. What it says about invalid lines means nothing (they fail the full
// parse anyway).
std::optional<ClaudeRecordView> scan_claude_record(std::string_view line, ClaudeText which);

// The first position at or after `from` where `needle` (ASCII, folded)
// occurs in `hay` when A-Z count as a-z; npos when it does not.
size_t find_ascii_folded(std::string_view hay, std::string_view needle, size_t from = 0);

// Whether a line may be a search hit: false only when, were the line a valid
// JSON object, its record would not be of type "human", "user" or
// "assistant" or its text (`which`) folded would not hold `needle` (folded).
// Hits that lie in metadata or tool input are dismissed from the bytes as
// written whenever the needle could not have been changed by unescaping or
// joining; otherwise the text is built and searched.
bool claude_record_may_hold(std::string_view line, ClaudeText which, std::string_view needle);

// The dismissal a scanner looking for `needle` may take when its lines are
// read as Claude Code records (`which`): an occurrence inside a key or the
// value of a key that never carries text is dismissed, as
// claude_record_may_hold does. None where text could hold the needle in a
// form the bytes do not show (joining, markers, escapes of its characters).
OccurrenceDismissal claude_metadata_dismissal(std::string_view needle, ClaudeText which);

enum class LineVerdict { No, Yes, Unsure };

// Judges a candidate line of a search without a JSON tree. No: were the
// line a valid JSON object, it would not be a hit (claude_record_may_hold).
// Yes: were it a valid JSON object, it would be a hit, and `view` holds
// what the full reader gives (type, text, timestamp) and where the needle
// first occurs in the folded text; the caller still has to check that the
// line is valid JSON. Unsure: shapes this reading does not follow; the
// caller parses the line whole. `hints` say what a scanner that looked
// for the same needle already knows of the line; the default knows nothing.
struct LineHints {
  // The needle occurs nowhere in the line before this offset, and nowhere
  // at all when it is npos.
  size_t first_hit = 0;
  // The line holds no "\u" escape that could spell a character of the
  // needle before first_hit (anywhere when first_hit is npos).
  bool no_needle_escape = false;
};
LineVerdict judge_claude_line(std::string_view line, ClaudeText which, std::string_view needle,
                              ClaudeRecordView& view, LineHints hints = {});

// What a Codex search reads of one rollout line, without a tree: the
// searched text of a user or assistant message (a "response_item" message
// other than the developer's: its text items joined by line feeds) or of a
// "user_message" event, none for any other record; and the record's
// "timestamp" when it has a text. For a line that is a valid JSON object it
// is what the full reader finds; false for shapes this reading does not
// follow (escaped or repeated keys, non-object lines), which the caller
// then parses whole. It reads into buffers kept from line to line (a
// search reads many lines on one thread): `has_text` and `has_timestamp`
// say which of the strings hold a value.
struct CodexMessageBuffers {
  std::string text, timestamp;
  bool has_text = false, has_timestamp = false;
};
bool read_codex_message(std::string_view line, CodexMessageBuffers& out);
// False only for a line that cannot give a message's text: one in which
// neither "message" nor "user_message" is written between quotes as a
// member's value (after a colon) and no "\u" escape occurs. A record gives
// text only when its payload's type reads one of those two, and valid JSON
// writes a letter or '_' either as itself or as a "\u" escape. Most of a
// rollout's records (token counts, turn contexts, reasoning, tool calls and
// their output) are passed over so, before their structure is indexed.
bool codex_line_may_hold_message(std::string_view line);

// What a Codex rollout's "session_meta" record gives, read without a tree:
// whether the record's "type" is "session_meta", whether its "payload" is
// an object, and then the payload's text members. For a line that is a
// valid JSON object it is what the full reader finds; none for shapes this
// reading does not follow (escaped or repeated keys, non-object lines).
struct CodexMetaView {
  bool session_meta = false;
  bool payload_object = false;
  std::optional<std::string> id, cwd, timestamp, model_provider;
};
std::optional<CodexMetaView> read_codex_meta(std::string_view line);

// Whether the line, trimmed, is one JSON value (what parse_json_line
// accepts), checked without building a tree.
bool json_line_valid(std::string_view line);

// "[a,b,...]" of already encoded values.
std::string join_json_array(const std::vector<std::string>& values);

// Decodes the inside of a JSON string (between the quotes); none when an
// escape is invalid.
std::optional<std::string> decode_json_string(std::string_view raw);

// Raw markers that make a line worth a closer look for a query whose folded
// form contains `needle` when the text is read after JSON unescaping: "\u"
// (any character may be written so) and the escapes of the needle's own
// characters (quote, backslash, slash, control characters).
std::vector<std::string> escape_markers_for(std::string_view needle);

// The longest piece of `needle` between `sep` bytes: a text that contains
// the needle contains this piece inside one of its parts when the parts are
// joined by `sep`.
std::string longest_piece_between(std::string_view needle, char sep);

// One character of `needle` (folded) to look for in the raw bytes of a file
// whose searched text is strings joined without separators (streamed
// chunks): the needle may straddle records, but each of its characters other
// than white space sits inside one string. A character seldom written is
// chosen (any non-ASCII one, then rare letters; digits and punctuation fill
// every JSON line). Empty when the needle has no such character.
std::string rare_char_of(std::string_view needle);

// The threads a search spreads its files over: one per core this process may
// run on (base/cpus.h), even when those cores are busy, since the scheduler
// shares a busy core by thread and a thread's buffer is small.
unsigned scan_threads();

// How many results one gathered item stands for: one, or as many as it
// says when it holds a batch (a file's hits encoded together, see
// SearchHit); and cutting such an item to its first `n`.
template <class R>
size_t results_in(const R& r) {
  if constexpr (requires { r.hits(); }) return r.hits();
  else return 1;
}
template <class R>
void keep_first_results(R& r, size_t n) {
  if constexpr (requires { r.keep_first(n); }) r.keep_first(n);
}

// Runs scan(i, out, cap) for files 0..count-1, several at a time on
// threads of its own and on the calling thread, and returns the results in file
// order: those of file i before those of file i+1, each file's in its own
// order (an item that holds a batch counts as its results, results_in).
// Collection ends as soon as `limit` results (at least one) are
// gathered in that order; files not yet needed are then skipped and `stop`
// asks running scans to end early. `cap` is the most results one file can
// still contribute. With `emit`, each result is handed to it in that order
// as soon as the files before it are done (by one thread at a time, outside
// the merge lock) and the returned list stays empty; emit returning false
// ends the collection as the limit does.
template <class R>
std::vector<R> collect_in_file_order(
    size_t count, std::uint64_t limit,
    const std::function<void(size_t i, std::vector<R>& out, std::uint64_t cap, const std::atomic<bool>& stop)>& scan,
    const std::function<bool(R&)>& emit = nullptr) {
  const std::uint64_t want = limit == 0 ? 1 : limit;
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<R>> slots;
    std::vector<char> done;
    std::vector<R> out;
    size_t next = 0, merged = 0;
    // Results in the slots of files done but not yet merged.
    size_t waiting = 0;
    // Results gathered in `out`, and handed to emit (counted by the
    // emitter of the moment, outside the lock).
    std::uint64_t gathered = 0, emitted = 0;
    bool closed = false, emitting = false;
    std::atomic<bool> stop{false};
  };
  auto st = std::make_shared<State>();
  st->slots.resize(count);
  st->done.resize(count, 0);
  unsigned helpers = std::min<size_t>(count, scan_threads()) - (count ? 1 : 0);
  // A file's results wait in its slot until the files before it are done.
  // While many wait, a thread takes no file further ahead of the oldest
  // unfinished one than the threads need to keep busy, so a thread held up
  // (a busy machine) never leaves the others piling up the results of a
  // whole store; while few wait, the threads run as far ahead as they like,
  // which keeps them busy when one is held up.
  const size_t ahead = 2 * (static_cast<size_t>(helpers) + 1);
  constexpr size_t kWaitingResults = 4096;
  // Counts `r` into `taken`, a batch that would pass the limit cut to the
  // hits up to it; true once the limit is reached.
  auto take = [want](R& r, std::uint64_t& taken) {
    if (taken + results_in(r) > want) keep_first_results(r, static_cast<size_t>(want - taken));
    taken += results_in(r);
    return taken >= want;
  };
  // Hands the results of the files done in order to `emit`, outside the
  // merge lock: emit writes the reply, and a write blocks while its reader
  // is behind, which must not stop the other threads from handing in their
  // files. One thread at a time is the emitter (the order holds); the
  // others leave their files in the slots and scan on.
  auto emit_ready = [st, &emit, &take, count](std::unique_lock<std::mutex>& lk) {
    if (st->emitting) return;
    st->emitting = true;
    std::vector<std::vector<R>> ready;
    while (!st->stop.load() && st->merged < count && st->done[st->merged]) {
      ready.clear();
      while (st->merged < count && st->done[st->merged]) ready.push_back(std::move(st->slots[st->merged++]));
      lk.unlock();
      bool ended = false;
      size_t handed = 0;
      for (auto& file : ready) {
        for (auto& r : file) {
          handed += results_in(r);
          if (ended) continue;
          const bool full = take(r, st->emitted);
          if (!emit(r) || full) ended = true;
        }
        std::vector<R>().swap(file);
      }
      lk.lock();
      st->waiting -= handed;
      if (ended) st->stop.store(true);
      st->cv.notify_all();
    }
    st->emitting = false;
  };
  // Claims files and scans them until none is left or the limit is reached.
  auto work = [st, &scan, &emit, &emit_ready, &take, count, want, ahead] {
    for (;;) {
      size_t i;
      {
        std::unique_lock lk(st->m);
        st->cv.wait(lk, [&] {
          return st->closed || st->stop.load() || st->next >= count || st->next < st->merged + ahead ||
                 st->waiting < kWaitingResults;
        });
        if (st->closed || st->stop.load() || st->next >= count) return;
        i = st->next++;
      }
      std::vector<R> mine;
      scan(i, mine, want, st->stop);
      size_t results = 0;
      for (const auto& r : mine) results += results_in(r);
      std::unique_lock lk(st->m);
      st->waiting += results;
      st->slots[i] = std::move(mine);
      st->done[i] = 1;
      if (emit) {
        emit_ready(lk);
      } else {
        while (st->merged < count && st->done[st->merged] && !st->stop.load()) {
          for (auto& r : st->slots[st->merged]) {
            st->waiting -= results_in(r);
            if (st->stop.load()) continue;
            const bool full = take(r, st->gathered);
            st->out.push_back(std::move(r));
            if (full) st->stop.store(true);
          }
          std::vector<R>().swap(st->slots[st->merged]);
          ++st->merged;
        }
      }
      st->cv.notify_all();
    }
  };
  // The search's own threads, not a shared pool's: a one-off command then
  // starts only these (a pool starts all its threads at first use, and a
  // process ends only once every idle one has been woken to exit, which on
  // a busy machine took milliseconds), and no other blocking work queued
  // on a pool can hold the search up.
  std::vector<tasks::Thread> threads;
  threads.reserve(helpers);
  auto finish = [&] {
    {
      std::lock_guard lk(st->m);
      st->closed = true;
      st->cv.notify_all();
    }
    for (auto& t : threads) t.join();
  };
  try {
    for (unsigned h = 0; h < helpers; ++h) threads.emplace_back("transcript scan", work);
    work();
  } catch (...) {
    // The threads use what this frame holds: they end before it goes.
    st->stop.store(true);
    finish();
    throw;
  }
  finish();
  return std::move(st->out);
}

}  // namespace brinvel::providers
