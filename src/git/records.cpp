/*
 * Turns the text git prints for status, log, diffs, remotes and branches into records or JSON, and
 * checks the spelling of names, refs and refspecs. Status and name lists are read as NUL-ended
 * records; log, remotes and branches are first cut into lines. Both splitters return views, so the
 * text must outlive them, while the parsers copy what they keep. A diff is streamed: DiffReader
 * joins the pieces into lines, holds a file's header until its name is settled, and drives a sink
 * through begin_file, append and end_file. The sink builds either structs or JSON, so both forms
 * split and cut a diff alike. Feed as often as needed, then finish, and only then take the result.
 */
#include "git/records.h"

#include <cctype>
#include <charconv>

#include "base/json_string.h"
#include "base/text.h"
#include "providers/jsonl_scan.h"

namespace brinvel::git {

namespace {

// Wider than a branch name by "^" and "~", so that revisions such as HEAD~2 pass; "@", ":" and
// blanks stay out.
bool ref_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '^' || c == '_' || c == '~';
}

// The whole text must be digits that fit 32 bits: "12" gives 12, while "", "-1", "12a" and
// 4294967296 give nullopt. from_chars stops at the first non-digit without an error, hence the
// check of where it stopped.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The letter's case matters, and a letter without a case of its own, such as "T" for a changed
// type, reads as modified.
std::string name_status_word(char c) {
  switch (c) {
    case 'R': return "renamed";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'A': return "added";
    default: return "modified";
  }
}

}  // namespace

bool is_valid_branch_name(std::string_view name) {
  // git's own rules for a branch (check-ref-format --branch), which also
  // refuses a leading "-" and the name "HEAD".
  if (name.empty() || name[0] == '-' || name == "HEAD" || name == "@") return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos)
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\')
      return false;
  // These rules hold for each part between slashes, not just for the whole name: "a/.b" and
  // "a.lock/b" are both refused.
  for (auto part : text::split(name, '/'))
    if (part.empty() || part[0] == '.' || text::ends_with(part, ".lock")) return false;
  return true;
}

// Two ways to pass: a full branch name, which may hold bytes beyond ASCII, or a short revision
// spelled with ref_char. "HEAD" and "main~2" fail the first test and pass the second.
bool is_safe_git_ref(std::string_view text) {
  if (is_valid_branch_name(text)) return true;
  // The leading "-" is refused here as well, since git would read such an argument as an option;
  // ref_char alone would let it through.
  if (text.empty() || text.size() > 200 || text[0] == '-') return false;
  for (unsigned char c : text)
    if (!ref_char(c)) return false;
  return true;
}

// Looser than a ref, as blanks, colons and bytes beyond ASCII pass. An empty name passes too, so a
// caller that needs one must check for it.
bool is_safe_remote_name(std::string_view text) {
  if (text.size() > 1024 || (!text.empty() && text[0] == '-')) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool is_safe_refspec(std::string_view refspec) {
  // A leading "+" would force the update.
  if (!refspec.empty() && refspec[0] == '+') return false;
  auto colon = refspec.find(':');
  if (colon == std::string_view::npos) return is_safe_git_ref(refspec);
  // Only the first colon splits, and a second one fails in the destination's check. "main:" passes
  // with an empty destination, but ":main", which asks git to delete the branch, fails because the
  // source is empty.
  auto dst = refspec.substr(colon + 1);
  return is_safe_git_ref(refspec.substr(0, colon)) && (dst.empty() || is_safe_git_ref(dst));
}

// Undoes the C-style quoting git puts around unusual names. Text that does not begin with a quote
// comes back as it is; otherwise the last byte is taken for the closing quote and dropped.
std::string unquote_git_path(std::string_view text) {
  if (text.size() < 2 || text[0] != '"') return std::string(text);
  std::string_view in = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char c = in[i];
    // A backslash with nothing after it is kept as a plain character, which also keeps the read of
    // the next byte in range.
    if (c != '\\' || i + 1 == in.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char n = in[i + 1];
    char simple = 0;
    switch (n) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case 'a': simple = '\a'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'v': simple = '\v'; break;
      default: break;
    }
    if (simple) {
      out.push_back(simple);
      i += 2;
    } else if (n >= '0' && n <= '7') {
      unsigned value = 0;
      std::size_t j = i + 1;
      // At most three octal digits make one byte: "\303" is 3*64 + 0*8 + 3 = 195. The digit limit
      // leaves a digit that follows the escape in the name.
      for (int k = 0; k < 3 && j < in.size() && in[j] >= '0' && in[j] <= '7'; ++k, ++j) value = value * 8 + (in[j] - '0');
      out.push_back(static_cast<char>(value & 0xff));
      i = j;
    } else {
      // An unknown escape keeps its backslash; only that one byte is consumed, so the next round
      // copies the character after it.
      out.push_back('\\');
      ++i;
    }
  }
  // Decoded only once all bytes are joined, because one character may span several escapes:
  // "\303\251" is a single "é".
  return text::lossy_utf8(out);
}

// A final line end adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". One "\r" before the line end is dropped.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::optional<GitCommit> parse_log_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  std::string_view pieces[4];
  std::size_t start = 0;
  // Three NULs are required, and a line with fewer is no commit. The fourth piece takes all that
  // remains, so a further NUL would stay inside it.
  for (int i = 0; i < 3; ++i) {
    auto nul = line.find('\0', start);
    if (nul == std::string_view::npos) return std::nullopt;
    pieces[i] = line.substr(start, nul - start);
    start = nul + 1;
  }
  pieces[3] = line.substr(start);
  return GitCommit{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]), std::string(pieces[3])};
}

std::vector<GitCommit> parse_commit_lines(std::string_view text) {
  std::vector<GitCommit> out;
  for (auto line : output_lines(text))
    if (auto c = parse_log_line(line)) out.push_back(std::move(*c));
  return out;
}

// Folds git's two status letters, x for the index and y for the work tree, into one word. The
// first match wins, so the order ranks them: "AM" stays added, "MD" is deleted rather than
// modified, and "RM" is renamed.
std::string status_word(char x, char y) {
  if (x == '!' && y == '!') return "ignored";
  if (x == '?' && y == '?') return "untracked";
  if (x == 'A') return "added";
  if (x == 'D' || y == 'D') return "deleted";
  if (x == 'C') return "copied";
  if (x == 'M') return "modified";
  if (x == 'R') return "renamed";
  if (y == 'M') return "modified";
  if (x == 'U' || y == 'U') return "conflict";
  return "modified";
}

namespace {

// The records of git's "-z" output: each ends with a NUL (the last one may
// not); names in them are never quoted.
std::vector<std::string_view> nul_records(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nul = text.find('\0', pos);
    out.push_back(text.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos));
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  return out;
}

// Reads a header such as "main...origin/main [ahead 2, behind 1]" into the branch main, ahead 2
// and behind 1.
void read_branch_header(std::string_view rest, GitStatus& st) {
  // A repository without commits names its branch after git's wording
  // ("No commits yet on main"; older git: "Initial commit on master").
  for (std::string_view unborn : {std::string_view("No commits yet on "), std::string_view("Initial commit on ")}) {
    if (text::starts_with(rest, unborn)) rest.remove_prefix(unborn.size());
  }
  // The dots are looked for before the space, since with an upstream the first space comes only
  // after the upstream's name. A branch name cannot hold "..", so the first "..." does end it.
  // "HEAD (no branch)" has no dots and gives "HEAD".
  auto dots = rest.find("...");
  auto space = rest.find(' ');
  if (dots != std::string_view::npos) st.branch = std::string(rest.substr(0, dots));
  else if (space != std::string_view::npos) st.branch = std::string(rest.substr(0, space));
  else st.branch = std::string(rest);
  auto open = rest.find('[');
  auto close = open == std::string_view::npos ? open : rest.find(']', open);
  if (close == std::string_view::npos) return;
  auto inner = rest.substr(open + 1, close - open - 1);
  std::size_t pos = 0;
  while (pos <= inner.size()) {
    auto sep = inner.find(", ", pos);
    auto piece = text::trim(inner.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos));
    // Other words, such as "gone" for a deleted upstream, match neither test and leave the counts
    // alone.
    if (text::starts_with(piece, "ahead ")) st.ahead = parse_u32(piece.substr(6)).value_or(0);
    else if (text::starts_with(piece, "behind ")) st.behind = parse_u32(piece.substr(7)).value_or(0);
    if (sep == std::string_view::npos) break;
    pos = sep + 2;
  }
}

}  // namespace

// is_repo is set whatever the text holds, even when it is empty, so a failed git run must be told
// apart before this call.
GitStatus parse_status_output(std::string_view text) {
  GitStatus st;
  st.is_repo = true;
  auto records = nul_records(text);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto rec = records[i];
    if (text::starts_with(rec, "## ")) {
      read_branch_header(rec.substr(3), st);
      continue;
    }
    // Two letters, a blank and at least one byte of name make a record; anything shorter is
    // skipped.
    if (rec.size() <= 3) continue;
    char x = rec[0], y = rec[1];
    // A rename or copy is followed by the record of the name it came from.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') ++i;
    // Staged means that the index letter is a real change. For a rename this record holds the new
    // name, and the skipped one the old.
    GitFileChange f{std::string(rec.substr(3)), status_word(x, y), !(x == ' ' || x == '?' || x == '!')};
    if (f.status == "untracked") ++st.untracked_count;
    else if (f.staged) ++st.staged_count;
    else ++st.modified_count;
    st.files.push_back(std::move(f));
  }
  return st;
}

namespace {

bool counts_as_header(std::string_view line) {
  return text::starts_with(line, "diff ") || text::starts_with(line, "index ") || text::starts_with(line, "---") ||
         text::starts_with(line, "+++");
}

// The lines git writes between a file's "diff --git" line and its patch.
bool is_extended_header(std::string_view line) {
  for (std::string_view p : {"old mode ", "new mode ", "deleted file mode ", "new file mode ", "copy from ",
                             "copy to ", "rename from ", "rename to ", "similarity index ", "dissimilarity index ",
                             "index "})
    if (text::starts_with(line, p)) return true;
  return false;
}

// The length of the C-quoted name at the start of `text` (its quotes
// included), or npos when it does not close.
std::size_t quoted_length(std::string_view text) {
  // Starts past the opening quote. A backslash takes the next byte with it, so an escaped quote
  // does not end the name.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The new name of a "diff --git a/OLD b/NEW" line (`rest` is what follows
// "diff --git "). A name git had to quote is read whole; two plain names are
// the same name twice (a rename or copy says its new name on a later line),
// which finds the split even in a name holding " b/".
std::string git_line_path(std::string_view rest) {
  std::string_view b;
  if (text::starts_with(rest, "\"")) {
    auto len = quoted_length(rest);
    // The name must be followed by a blank and something more. An empty result means no usable
    // name, and open_file then leaves the file out.
    if (len == std::string_view::npos || len + 1 >= rest.size()) return {};
    b = rest.substr(len + 1);
  } else if (auto q = rest.find(" \""); q != std::string_view::npos && text::ends_with(rest, "\"")) {
    b = rest.substr(q + 1);  // a plain name holds no quote: the first one opens the new name
  } else {
    // "a/" + name + " b/" + name is 5 + 2n bytes long, which gives n without searching. "a/x b/y
    // b/x b/y" has 15 bytes, so n is 5 and the name is "x b/y", where a search for the last " b/"
    // would give only "y".
    if (rest.size() >= 5 && (rest.size() - 5) % 2 == 0) {
      const auto n = (rest.size() - 5) / 2;
      if (text::starts_with(rest, "a/") && rest.substr(2 + n, 3) == " b/" && rest.substr(2, n) == rest.substr(5 + n))
        return std::string(rest.substr(5 + n));
    }
    // Reached when the two names differ, as in a rename; the guess is replaced once a "rename to"
    // or "copy to" line arrives.
    auto at = rest.rfind(" b/");
    return at == std::string_view::npos ? std::string() : std::string(rest.substr(at + 3));
  }
  // The quotes enclose the prefix too, so "b/" can be taken off only after unquoting.
  auto name = unquote_git_path(b);
  return text::starts_with(name, "b/") ? name.substr(2) : std::string();
}

}  // namespace

// Pieces may end anywhere, even within a character. The unended rest waits in partial_: "+ab"
// followed by "c\n" reaches line() once, as "+abc".
void DiffReader::feed(std::string_view piece) {
  std::size_t pos = 0;
  if (!partial_.empty()) {
    auto nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    partial_.append(piece.substr(0, nl));
    // line() works on a view of partial_, so the buffer is cleared only after it returns.
    line(partial_);
    partial_.clear();
    pos = nl + 1;
  }
  while (pos < piece.size()) {
    auto nl = piece.find('\n', pos);
    if (nl == std::string_view::npos) {
      partial_.assign(piece.substr(pos));
      return;
    }
    line(piece.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// Handles a last line without a line end, then closes the open file. Without this call the last
// file never gets its end_file, nor its counts.
void DiffReader::finish() {
  if (!partial_.empty()) line(partial_);
  partial_.clear();
  close_file();
}

// Called once the header is complete and path_ is final. It resets the per-file state and passes
// the held lines on; with an empty path nothing reaches the sink until the next "diff --git".
void DiffReader::open_file() {
  header_ = false;
  in_file_ = !path_.empty();
  cut_ = false;
  in_hunk_ = false;
  kept_ = 0;
  additions_ = deletions_ = 0;
  if (in_file_) {
    sink_.begin_file(path_);
    sink_.append(held_);
    // The header counts towards the file's size limit.
    kept_ = held_.size();
  }
  held_.clear();
}

void DiffReader::close_file() {
  // A file that has only header lines, such as a pure rename or a mode change, is still unopened
  // here and would otherwise be lost.
  if (header_) open_file();
  if (in_file_) sink_.end_file(additions_, deletions_);
  in_file_ = false;
}

void DiffReader::line(std::string_view raw) {
  // A line is decoded on its own: a line end can never be part of a
  // multi-byte character, so this replaces what decoding the whole would.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (!text::is_valid_utf8(raw)) {
    // decoded_ is a member so that the view taken of it stays valid to the end of this call.
    decoded_ = text::lossy_utf8(raw);
    raw = decoded_;
  }
  // Text from the files themselves cannot match here, as git puts a blank, "+", "-" or "\" before
  // each line of a hunk.
  if (text::starts_with(raw, "diff --git")) {
    close_file();
    // The file's lines are held until its name is certain: a rename or
    // copy gives its new name only in the lines after this one.
    header_ = true;
    // "diff --git " is 11 bytes long; the names follow it.
    path_ = git_line_path(raw.size() > 11 ? raw.substr(11) : std::string_view());
    held_.assign(raw);
    held_ += '\n';
    return;
  }
  if (header_) {
    if (is_extended_header(raw)) {
      for (std::string_view to : {std::string_view("rename to "), std::string_view("copy to ")})
        if (text::starts_with(raw, to)) path_ = unquote_git_path(raw.substr(to.size()));
      held_.append(raw);
      held_ += '\n';
      return;
    }
    // The first line that is no extended header, such as "---" or "Binary files", opens the file
    // and is then handled below as part of it.
    open_file();
  }
  if (!in_file_ || cut_) return;  // a diffstat before the first file, or a cut file's rest
  if (text::starts_with(raw, "@@")) {
    // The size is checked only where a hunk starts, so hunks are kept whole and a file can pass
    // the limit by its last kept hunk. After the cut no more lines are counted: the additions and
    // deletions cover just the kept part.
    if (kept_ > kMaxFileDiffBytes) {
      sink_.append(kDiffTruncatedMarker);
      cut_ = true;
      return;
    }
    in_hunk_ = true;
  }
  sink_.append(raw);
  sink_.append("\n");
  kept_ += raw.size() + 1;
  // "---" and "+++" name the two sides only above the first hunk; inside one
  // they are a removed "--..." or an added "++..." line.
  if (!in_hunk_ && counts_as_header(raw)) return;
  if (text::starts_with(raw, "+")) ++additions_;
  else if (text::starts_with(raw, "-")) ++deletions_;
}

// Leaves the "diff" string open: append adds escaped text to it and end_file closes it, so the
// calls must come in that order. The comma depends on any_ and not on the buffer, which drain_to
// may have emptied between two files.
void DiffJsonWriter::begin_file(std::string_view path) {
  if (any_) out_ += ',';
  any_ = true;
  out_ += "{\"path\":\"";
  append_json_escaped(out_, path);
  out_ += "\",\"diff\":\"";
}

void DiffJsonWriter::append(std::string_view text) { append_json_escaped(out_, text); }

void DiffJsonWriter::end_file(std::uint32_t additions, std::uint32_t deletions) {
  out_ += "\",\"additions\":";
  out_ += std::to_string(additions);
  out_ += ",\"deletions\":";
  out_ += std::to_string(deletions);
  out_ += '}';
}

// Closes the array and starts a new one, so the writer can be used again. After drain_to has run,
// the result is only the part not yet sent.
std::string DiffJsonWriter::take() {
  out_ += ']';
  auto text = std::move(out_);
  out_ = "[";
  any_ = false;
  return text;
}

// Sends what is written so far, even in the middle of a file, to keep the buffer small on a long
// diff. The buffer is emptied even when out returns false, so a failed piece is not sent again;
// with nothing to send, out is not called.
bool DiffJsonWriter::drain_to(const TextOut& out) {
  bool ok = out_.empty() || out(out_);
  out_.clear();
  return ok;
}

std::vector<GitFileDiff> parse_diff_output(std::string_view text) {
  struct Sections final : DiffSink {
    std::vector<GitFileDiff> list;
    void begin_file(std::string_view path) override { list.push_back({std::string(path), {}, 0, 0}); }
    void append(std::string_view t) override { list.back().diff.append(t); }
    void end_file(std::uint32_t additions, std::uint32_t deletions) override {
      list.back().additions = additions;
      list.back().deletions = deletions;
    }
  } sections;
  DiffReader reader(sections);
  reader.feed(text);
  reader.finish();
  // The list is a member of a local object, so without the move it would be copied.
  return std::move(sections.list);
}

std::string diff_output_json(std::string_view text) {
  DiffJsonWriter json;
  DiffReader reader(json);
  reader.feed(text);
  reader.finish();
  return json.take();
}

std::vector<GitFileChange> parse_name_status(std::string_view text) {
  std::vector<GitFileChange> out;
  auto records = nul_records(text);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto word = text::trim(records[i]);
    if (word.empty()) continue;
    // A rename or copy ("R100", "C75") names where it came from, then where it went.
    std::size_t names = (word[0] == 'R' || word[0] == 'C') ? 2 : 1;
    // A status whose names are cut off at the end of the text is dropped, which also keeps the
    // index below in range.
    if (i + names >= records.size()) break;
    i += names;
    if (records[i].empty()) continue;
    out.push_back({std::string(records[i]), name_status_word(word[0]), false});
  }
  return out;
}

// Gives the old name of the rename that ended at `path`, or nullopt when there is none. For
// "R100", "a", "b" the path "b" gives "a".
std::optional<std::string> renamed_from(std::string_view text, std::string_view path) {
  auto records = nul_records(text);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto word = text::trim(records[i]);
    if (word.empty()) continue;
    const bool pair = word[0] == 'R' || word[0] == 'C';
    if (i + (pair ? 2 : 1) >= records.size()) break;
    // A copy does not count, as its source still exists, but both its names are stepped over below
    // to keep the walk on status words.
    if (pair && word[0] == 'R' && records[i + 2] == path) return std::string(records[i + 1]);
    i += pair ? 2 : 1;
  }
  return std::nullopt;
}

std::vector<GitRemote> parse_remote_lines(std::string_view text) {
  std::vector<GitRemote> out;
  for (auto raw : output_lines(text)) {
    auto line = text::trim(raw);
    // git lists a remote once for fetch and once for push; taking only the fetch line gives one
    // entry for each.
    if (!text::ends_with(line, "(fetch)")) continue;
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) pieces.push_back(line.substr(i, j - i));
      i = j;
    }
    if (pieces.size() >= 2) out.push_back({std::string(pieces[0]), std::string(pieces[1])});
  }
  return out;
}

// Expects five NUL-separated fields on a line: the "*" of the current branch, the full ref name,
// the last commit, the upstream and the ahead and behind counts. Missing fields stay empty.
std::vector<GitBranch> parse_branch_refs(std::string_view text) {
  std::vector<GitBranch> out;
  for (auto line : output_lines(text)) {
    if (line.empty()) continue;
    std::string_view f[5];
    std::size_t start = 0;
    for (int i = 0; i < 5 && start <= line.size(); ++i) {
      auto nul = i == 4 ? std::string_view::npos : line.find('\0', start);
      f[i] = line.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
    GitBranch b;
    b.is_current = f[0] == "*";
    auto ref = f[1];
    b.is_remote = text::starts_with(ref, "refs/remotes/");
    // Local branches lose "refs/heads/", others only "refs/": "refs/remotes/origin/main" becomes
    // "remotes/origin/main", which keeps it apart from a local branch named "origin/main".
    if (text::starts_with(ref, "refs/heads/")) b.name = std::string(ref.substr(11));
    else if (text::starts_with(ref, "refs/")) b.name = std::string(ref.substr(5));
    else b.name = std::string(ref);
    if (!f[2].empty()) b.last_commit = std::string(f[2]);
    if (!f[3].empty()) b.upstream = std::string(f[3]);
    for (auto piece : text::split(f[4], ',')) {
      auto p = text::trim(piece);
      // Unlike in the status, a count that is not given stays unset instead of becoming 0.
      if (text::starts_with(p, "ahead ")) b.ahead = parse_u32(text::trim(p.substr(6)));
      else if (text::starts_with(p, "behind ")) b.behind = parse_u32(text::trim(p.substr(7)));
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string commits_json(const std::vector<GitCommit>& commits) {
  std::string out = "[";
  for (const auto& c : commits) {
    // More than the opening bracket in the buffer means that a commit has been written before this
    // one.
    if (out.size() > 1) out += ',';
    out += "{\"hash\":";
    append_json_string(out, c.hash);
    out += ",\"message\":";
    append_json_string(out, c.message);
    out += ",\"author\":";
    append_json_string(out, c.author);
    out += ",\"date\":";
    append_json_string(out, c.date);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace brinvel::git
