/*
 * Finds files by path and symbols by name in a project folder, walking the disk on each call
 * instead of keeping an index. File search is one recursive FileWalk that matches and collects as
 * it goes. The two symbol searches share a route: prepare_symbol_search checks the input and
 * builds the definition patterns, SymbolWalk::list gathers the source files, and SymbolWalk::scan
 * reads them on several threads, each with its own scanner. list has to finish before scan, which
 * hands out files by their index in that list. Depth and entry caps bound the walks, and a
 * WalkStop tells the caller in which folder a cap was met.
 */
#include "workspace/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/task_owner.h"
#include "base/casefold.h"
#include "base/text.h"
#include "workspace/files.h"
#include "workspace/pattern.h"

namespace brinvel::workspace {
namespace {

// The project folder is depth 0, so folders up to 12 levels below it are opened.
constexpr int kMaxDepth = 12;
// One less than the cap because the walks test with ">": they stop once the count reaches
// kSearchEntryCap itself.
constexpr std::uint64_t kMaxExamined = kSearchEntryCap - 1;

// Compared with the bare folder name, case-sensitively and at any depth. The project folder itself
// is not checked, so a project that is called "build" can still be searched.
constexpr std::array<std::string_view, 27> kIgnoredDirs = {
    ".git",   ".svn",         ".hg",         "node_modules", "target",        "dist",  "build",
    "out",    ".next",        ".nuxt",       ".cache",       ".turbo",        ".parcel-cache",
    "__pycache__", ".venv",   "venv",        ".tox",         ".pytest_cache", ".idea", ".vscode",
    ".vs",    "vendor",       ".gradle",     ".mvn",         "Pods",          "DerivedData", ".terraform"};

constexpr std::array<std::string_view, 53> kSourceExtensions = {
    "rs",  "ts",  "tsx", "mts",  "cts",   "js",     "jsx",  "mjs",    "cjs",   "py",  "go",  "java", "kt", "kts",
    "cs",  "c",   "cpp", "cc",   "cxx",   "h",      "hpp",  "hh",     "hxx",   "rb",  "php", "swift", "scala",
    "sc",  "groovy", "gradle", "dart", "vue", "svelte", "astro", "lua", "ex", "exs", "erl", "clj", "cljs", "cljc",
    "fs",  "fsx", "ml",  "mli",  "m",     "mm",     "r",    "jl",     "nim",   "zig", "pl",  "pm"};

constexpr std::array<std::string_view, 5> kComponentExtensions = {"vue", "svelte", "astro", "tsx", "jsx"};

bool ignored_dir(std::string_view name) {
  return std::find(kIgnoredDirs.begin(), kIgnoredDirs.end(), name) != kIgnoredDirs.end();
}

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// With a fallback of 100 and a most of 500: nothing asked gives 100, 0 gives 1 and 9000 gives 500.
// The result is at least 1, so a limit of zero cannot end a search before it starts.
std::uint64_t limit_of(std::optional<std::uint64_t> asked, std::uint64_t fallback, std::uint64_t most) {
  std::uint64_t n = asked.value_or(fallback);
  return std::clamp<std::uint64_t>(n, 1, most);
}

// The error_code overload keeps a missing or unreachable path from throwing; it ends as the same
// error as a path that is a file. A link to a folder passes here, although links below the project
// folder are not followed.
Status<> check_project_dir(const std::string& project_path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(project_path, ec)) return err("项目路径不是目录: " + project_path);
  return ok_unit();
}

// The relative path of an entry under the root, "\" as "/".
std::string relative_text(std::string_view root, std::string_view full) {
  // With root "/p", "/p/src/a.c" gives "src/a.c" and "/p" itself gives "". The prefix is compared
  // as plain text, without regard to where a folder name ends, so callers pass paths they built by
  // appending to the root.
  std::string_view rel = full;
  if (full.starts_with(root)) {
    rel = full.substr(root.size());
    while (rel.starts_with('/')) rel.remove_prefix(1);
  } else {
    // A path outside the root is shown by its last component alone.
    auto slash = full.rfind('/');
    rel = slash == std::string_view::npos ? full : full.substr(slash + 1);
  }
  std::string out = text::lossy_utf8(rel);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The folder a capped walk was in, as the answer names it.
std::string stop_place(std::string_view root, const std::string& dir) {
  auto rel = relative_text(root, dir);
  return rel.empty() ? "." : rel;
}

// The kind of a directory entry without following links: from the directory
// itself when it says, else from lstat; none when that fails.
enum class EntryKind { File, Dir, Other };
// A symbolic link comes out as Other, so the walks neither enter nor list it and a link back to a
// parent folder cannot make them loop. Passing st_out forces the lstat, since the directory entry
// has no size to give.
std::optional<EntryKind> entry_kind(const dirent* d, const std::string& full, struct stat* st_out) {
  // Some file systems leave d_type as DT_UNKNOWN; those entries need the lstat below.
  if (d->d_type != DT_UNKNOWN && !st_out) {
    if (d->d_type == DT_REG) return EntryKind::File;
    if (d->d_type == DT_DIR) return EntryKind::Dir;
    return EntryKind::Other;
  }
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
  if (st_out) *st_out = st;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Dir;
  return EntryKind::Other;
}

// Lets a unique_ptr own the directory stream, so each early return in the walks closes it. A
// failed opendir gives a null pointer, for which unique_ptr does not call this.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// ---- file search ----

struct FileWalk {
  // Root, query and limit are set by search_project_files before walk runs; the rest is state
  // shared by all levels of the recursion.
  std::string root;
  std::string query;  // folded
  bool ascii_query = true;
  std::uint64_t limit = 100;
  std::uint64_t examined = 0;
  std::vector<FileSearchResult> results;
  // Scratch for the folded path, kept here so that its memory is reused from file to file.
  std::string folded;
  WalkStop stopped;

  // Two separate reasons to stop: enough results, or too many entries looked at. Only the second
  // is reported, through note_cap.
  bool full() const { return results.size() >= limit || examined > kMaxExamined; }
  void note_cap(const std::string& dir) {
    // The first folder noted stays: the parents call this again while the recursion unwinds, and
    // must not replace the deeper place.
    if (examined > kMaxExamined && !stopped) stopped = stop_place(root, dir);
  }

  // Depth-first, in the order the file system returns the entries; results are not sorted. A
  // folder that cannot be opened is passed over without an error.
  void walk(const std::string& dir, int depth) {
    if (depth > kMaxDepth || full()) return;
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return;
    while (const dirent* e = ::readdir(d.get())) {
      // This view points into the stream's buffer and holds until the next readdir on the same
      // stream. The recursion below opens streams of its own, so it does not disturb it.
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Tested with a further entry in hand, so a folder whose last entry is the one that reaches
      // the cap does not report a stop here.
      if (full()) return note_cap(dir);
      // Folders, ignored ones and files that do not match count as well: the cap bounds the work
      // done, not the results.
      ++examined;
      std::string full_path = dir;
      if (!full_path.ends_with('/')) full_path += '/';
      full_path += name;
      auto kind = entry_kind(e, full_path, nullptr);
      if (!kind) continue;
      if (*kind == EntryKind::Dir) {
        if (!ignored_dir(name)) walk(full_path, depth + 1);
        continue;
      }
      if (*kind != EntryKind::File) continue;
      std::string rel = relative_text(root, full_path);
      // fold_ascii_into writes straight into this buffer, so it needs the path's length
      // beforehand.
      folded.resize(rel.size());
      if (ascii_query)
        text::fold_ascii_into(rel, folded.data());
      else
        folded = text::fold_case(rel);
      // The query is looked for in the whole relative path, not just the name: "ace/sea" finds
      // "src/workspace/search.cpp".
      if (folded.find(query) == std::string::npos) continue;
      struct stat st {};
      // Done only for matches, to spare a system call on the other files. One that has vanished
      // since the readdir is left out.
      if (::lstat(full_path.c_str(), &st) != 0) continue;
      FileSearchResult r;
      r.file_name = text::lossy_utf8(name);
      r.relative_path = std::move(rel);
      r.absolute_path = text::lossy_utf8(full_path);
      r.size = static_cast<std::uint64_t>(st.st_size);
      r.ext = lower_extension(std::string(name)).value_or("");
      results.push_back(std::move(r));
    }
  }
};

// ---- symbol search ----

std::string escape_regex(std::string_view s) {
  // Of the characters is_searchable_symbol lets through, "$" is the one that needs this: "$el"
  // becomes "\$el", or it would mean the end of the line.
  std::string out;
  for (char c : s) {
    if (std::strchr("\\^$.|?*+()[]{}-#&~ ", c)) out += '\\';
    out += c;
  }
  return out;
}

struct DefinitionPattern {
  Pattern pattern;
  // Points at a string literal in the table, so copies made for other threads can share it.
  const char* kind;
};

// Expects a symbol already escaped. The order of the table decides the kind, because the caller
// takes the first pattern that matches: "static run() {" fits both a "method" row and the later
// "static" row for variables, and is reported as a method.
Result<std::vector<DefinitionPattern>> build_definition_patterns(const std::string& escaped) {
  const std::string M =
      "(?:public|private|protected|internal|static|final|abstract|override|virtual|synchronized|async|unsafe|open|"
      "suspend|inline|export|default|sealed|partial|extern|operator|pub|fileprivate|mutating|nonisolated|readonly|"
      "const)";
  // Text of a type: \s is among its characters, so one of several words, such as "unsigned long",
  // fits too.
  const std::string T = "[A-Za-z_][A-Za-z0-9_:<>\\[\\].,?&*\\s]*";
  const std::string& S = escaped;
  // A method with a body may lack a type, as a constructor does, but one ending in ";" must have
  // one before its name; otherwise the plain call "foo(x);" would count as a declaration. The last
  // row takes "x = 1" and turns down "x == 1" and "x => 1" by looking at the character after "=".
  const std::pair<std::string, const char*> table[] = {
      {"\\bclass\\s+" + S + "\\b", "class"},
      {"\\binterface\\s+" + S + "\\b", "interface"},
      {"\\benum\\s+" + S + "\\b", "enum"},
      {"\\bstruct\\s+" + S + "\\b", "struct"},
      {"\\btrait\\s+" + S + "\\b", "trait"},
      {"\\b(?:protocol|record|actor|annotation)\\s+" + S + "\\b", "class"},
      {"\\b(?:object|namespace|module|package)\\s+" + S + "\\b", "module"},
      {"\\btype\\s+" + S + "\\s*[=<:]", "type"},
      {"\\btypealias\\s+" + S + "\\b", "type"},
      {"\\busing\\s+" + S + "\\s*=", "type"},
      {"\\bfn\\s+" + S + "\\b", "function"},
      {"\\b(?:async\\s+)?function\\s*\\*?\\s*" + S + "\\b", "function"},
      {"\\bdef\\s+" + S + "\\b", "function"},
      {"\\b(?:fun|func)\\s+(?:\\([^)]*\\)\\s*)?" + S + "\\b", "function"},
      {"\\bsub\\s+" + S + "\\b", "function"},
      {"\\bmod\\s+" + S + "\\b", "module"},
      {"\\bmacro_rules!\\s+" + S + "\\b", "macro"},
      {"^\\s*(?:" + M + "\\s+)*(?:" + T + "\\s+)?" + S + "\\s*\\([^;{}]*\\)\\s*(?:->\\s*" + T +
           ")?\\s*(?:throws[^{}]*)?\\{",
       "method"},
      {"^\\s*(?:" + M + "\\s+)*" + T + "\\s+" + S + "\\s*\\([^;{}]*\\)\\s*(?:throws[^;{}]*)?;", "method"},
      {"^\\s*" + S + "\\s*:\\s*(?:async\\s+)?(?:function\\b|\\([^)]*\\)\\s*=>|\\([^)]*\\)\\s*\\{)", "method"},
      {"\\b(?:const|let|var|val|static|final)\\s+(?:mut\\s+)?" + S + "\\b", "variable"},
      {"^\\s*(?:" + M + "\\s+)+" + T + "\\s+" + S + "\\s*[=;:]", "variable"},
      {"^\\s*[A-Za-z_][A-Za-z0-9_:<>\\[\\].,?&*]*\\s+" + S + "\\s*=", "variable"},
      {"^\\s*(?:" + M + "\\s+)*" + S + "\\s*[?!]?\\s*:\\s*[A-Za-z_\\[{(]", "variable"},
      {"^\\s*" + S + "\\s*=(?:[^=>]|$)", "variable"},
  };
  std::vector<DefinitionPattern> out;
  out.reserve(std::size(table));
  for (const auto& [source, kind] : table) {
    auto p = Pattern::compile(source);
    if (!p.ok()) return err("正则构建失败: " + p.error().text());
    out.push_back({std::move(*p), kind});
  }
  return out;
}

// The first 200 characters of the trimmed line.
std::string snippet_of(std::string_view line) {
  std::string_view t = text::trim(line);
  std::size_t i = 0;
  int count = 0;
  while (i < t.size() && count < 200) {
    UChar32 c;
    // Advances by a whole code point, so the cut cannot fall inside a multi-byte character.
    U8_NEXT(t.data(), i, t.size(), c);
    (void)c;
    ++count;
  }
  return std::string(t.substr(0, i));
}

// Counts the bytes that do not continue a character (10xxxxxx), which for valid UTF-8 is the
// number of code points: "é" is two bytes and counts once.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A source file the symbol search reads.
struct SourceFile {
  std::string full;
  // An offset rather than a view: when the vector grows, a short path's text moves with its string
  // and a stored view would dangle.
  std::size_t name_at = 0;  // where its name starts in `full`
  std::string ext;
  std::string_view name() const { return std::string_view(full).substr(name_at); }
};

// Replaces what the buffer held, so a thread can reuse one buffer for file after file. After false
// it may hold part of the file and must not be used.
bool read_whole(const std::string& path, std::string& buffer) {
  buffer.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Only saves reallocations. The loop reads to the end of the file whatever the size was, so a
  // file that grows meanwhile is still taken as far as it goes.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) buffer.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data came; this is no failure of the file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

struct SymbolWalk {
  std::string root;
  std::uint64_t limit = 50;
  std::vector<SourceFile> files;
  WalkStop stopped;

  // The source files in the order of the directory walk, as many as one
  // search examines (kMaxExamined + 1).
  void list(const std::string& dir, int depth) {
    if (depth > kMaxDepth || files.size() > kMaxExamined) return;
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return;
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Counts the source files kept, unlike FileWalk, where each entry counts.
      if (files.size() > kMaxExamined) {
        if (!stopped) stopped = stop_place(root, dir);
        return;
      }
      std::string full_path = dir;
      if (!full_path.ends_with('/')) full_path += '/';
      full_path += name;
      auto kind = entry_kind(e, full_path, nullptr);
      if (!kind) continue;
      if (*kind == EntryKind::Dir) {
        if (!ignored_dir(name)) list(full_path, depth + 1);
        continue;
      }
      if (*kind != EntryKind::File) continue;
      auto ext = lower_extension(std::string(name));
      if (!ext || !in_list(kSourceExtensions, *ext)) continue;
      // The name is the tail of the path, so its start follows from the two lengths; taken before
      // full_path is moved into the list.
      std::size_t name_at = full_path.size() - name.size();
      files.push_back({std::move(full_path), name_at, std::move(*ext)});
    }
  }

  // Reads and scans the listed files on all cores. make_scan() gives each
  // thread its scanner: scan(file, content, hits) appends one file's hits in
  // line order and may stop once it holds `limit`. The answer is the first
  // `limit` hits in walk order, as reading file after file and stopping at
  // the limit finds them; files past those are not read.
  template <class Hit, class MakeScan>
  std::vector<Hit> scan(MakeScan make_scan) {
    const std::size_t n = files.size();
    // One slot per file. A thread writes only the slot of the index it drew, so filling it needs
    // no lock, and joining the slots in index order restores the walk order however the threads
    // ran.
    std::vector<std::vector<Hit>> hits(n);
    std::vector<char> done(n, 0);
    // The next file to hand out. Indexes only rise, so a thread that draws one at or past `needed`
    // can end.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> needed{n};  // files from here on cannot change the answer
    std::mutex mu;
    std::size_t prefix = 0;  // files before this are all done
    std::uint64_t prefix_hits = 0;
    auto work = [&] {
      auto scan_one = make_scan();
      std::string buffer;
      // `needed` is read without the lock: a value that is out of date is too high, which costs
      // one more file read and leaves the answer as it is.
      for (std::size_t i; (i = next++) < n && i < needed.load();) {
        const auto& f = files[i];
        if (read_whole(f.full, buffer)) {
          // A file with a stray byte of another encoding (a Latin-1 comment)
          // is searched too, its bad bytes replaced, as grep would find it;
          // a leading byte-order mark is no part of the first line.
          if (!text::is_valid_utf8(buffer)) buffer = text::lossy_utf8(buffer);
          // A view into the thread's buffer, which the next file overwrites: a scanner has to copy
          // whatever it keeps.
          std::string_view content(buffer);
          if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
          scan_one(f, content, hits[i]);
        }
        std::lock_guard lk(mu);
        // An unreadable file is marked done too, with no hits; otherwise the prefix would stop at
        // it and `needed` could not fall any more.
        done[i] = 1;
        while (prefix < n && done[prefix] && prefix_hits < limit) prefix_hits += hits[prefix++].size();
        // With limit 3 and files that give 2, 0 and 5 hits, the third finishing first changes
        // nothing. Once the first two are done the prefix reaches 3 with 7 hits and `needed`
        // becomes 3, as no later file can have a hit among the first three.
        if (prefix_hits >= limit) needed = std::min(needed.load(), prefix);
      }
    };
    // hardware_concurrency may answer 0 when it does not know; the clamp makes that one thread.
    unsigned threads = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 16);
    // One thread more for each 64 files: 63 files stay on the calling thread and 100 use two.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n / 64 + 1));
    std::vector<tasks::Thread> pool;
    // Starts at 1 because the calling thread does a share itself.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back("workspace search", work);
    work();
    // The workers hold references to the locals above, so they have to end before the slots are
    // read and the function returns.
    for (auto& t : pool) t.join();
    std::vector<Hit> out;
    for (std::size_t i = 0; i < n && out.size() < limit; ++i)
      for (auto& h : hits[i]) {
        if (out.size() >= limit) break;
        out.push_back(std::move(h));
      }
    return out;
  }
};

// Calls each(line, number) for every line ("\n" separated, a trailing "\r"
// removed) until it answers false.
template <class Each>
void for_each_line(std::string_view content, Each each) {
  std::uint64_t number = 0;
  std::size_t start = 0;
  // "<=" gives the empty text after a final "\n" a line of its own, and empty content one empty
  // line with number 1.
  while (start <= content.size()) {
    auto nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    if (!each(line, number)) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// Needs a non-empty symbol, which is_searchable_symbol has ensured for the caller.
bool upper_first(std::string_view symbol) {
  std::size_t i = 0;
  UChar32 c;
  U8_NEXT(symbol.data(), i, symbol.size(), c);
  if (c >= 'A' && c <= 'Z') return true;
  // Between "Z" and U+00C0 there is no upper-case letter, so the lookup starts there.
  return c >= 0xC0 && u_isupper(c);
}

// Trims the start alone: where the trimmed view begins gives the offset, and the end of the line
// is kept.
std::string_view ltrim(std::string_view s) {
  std::string_view t = text::trim(s);
  return t.empty() ? t : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

}  // namespace

Json to_json(const FileSearchResult& r) {
  return Json{{"relative_path", r.relative_path},
              {"absolute_path", r.absolute_path},
              {"file_name", r.file_name},
              {"size", r.size},
              {"ext", r.ext}};
}

Json to_json(const SymbolDefinition& d) {
  return Json{{"relative_path", d.relative_path},
              {"absolute_path", d.absolute_path},
              {"line", d.line},
              {"kind", d.kind},
              {"snippet", d.snippet}};
}

Json to_json(const SymbolReference& r) {
  return Json{{"relative_path", r.relative_path}, {"absolute_path", r.absolute_path}, {"line", r.line},
              {"column", r.column},               {"is_definition", r.is_definition},  {"snippet", r.snippet}};
}

Result<std::vector<FileSearchResult>> search_project_files(const std::string& project_path, const std::string& query,
                                                           std::optional<std::uint64_t> max_results, WalkStop* stopped) {
  FileWalk w;
  w.limit = limit_of(max_results, 100, 500);
  // Before the query is looked at, so a bad project path is an error even for an empty query.
  TRY(check_project_dir(project_path));
  std::string_view q = text::trim(query);
  // A blank query would match every path; it gives no results, and `stopped` is left untouched.
  if (q.empty()) return w.results;
  // Chooses one folding for the whole walk, because query and paths must be folded alike to
  // compare. An ASCII query gets by with ASCII folding; any other needs the Unicode one.
  w.ascii_query = std::all_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  w.query = w.ascii_query ? text::fold_ascii(q) : text::fold_case(q);
  w.root = project_path;
  w.walk(project_path, 0);
  if (stopped) *stopped = std::move(w.stopped);
  return std::move(w.results);
}

bool is_searchable_symbol(const std::string& symbol) {
  // The length is in bytes: 128 of them hold 42 three-byte characters.
  if (symbol.empty() || symbol.size() > 128 || !text::is_valid_utf8(symbol)) return false;
  std::size_t i = 0;
  bool first = true;
  while (i < symbol.size()) {
    UChar32 c;
    U8_NEXT(symbol.data(), i, symbol.size(), c);
    // Letters of any script may start a name, digits may only follow: "x2" passes, while "2x",
    // "a-b" and "a.b" do not.
    bool ok = c == '$' || c == '_' || u_isUAlphabetic(c) || (!first && (u_isdigit(c) || u_isalnum(c)));
    if (!ok) return false;
    first = false;
  }
  return true;
}

namespace {

// The patterns here are the masters, compiled once per search; each scanning thread takes its own
// set from them with for_another_thread.
struct PreparedSymbol {
  std::string symbol;
  std::vector<DefinitionPattern> definitions;
};

// The common start of both symbol searches: the limit, the project check, and
// the trimmed symbol with its definition patterns; none for a text that is no
// identifier (an empty answer, not an error).
Result<std::optional<PreparedSymbol>> prepare_symbol_search(SymbolWalk& w, const std::string& project_path,
                                                            const std::string& raw_symbol,
                                                            std::optional<std::uint64_t> max_results,
                                                            std::uint64_t fallback, std::uint64_t most) {
  w.limit = limit_of(max_results, fallback, most);
  w.root = project_path;
  TRY(check_project_dir(project_path));
  std::string symbol(text::trim(raw_symbol));
  // Comes after the project check, so a bad path is still reported as an error for such a text.
  if (!is_searchable_symbol(symbol)) return std::optional<PreparedSymbol>();
  TRY_ASSIGN(auto patterns, build_definition_patterns(escape_regex(symbol)));
  return std::optional<PreparedSymbol>(PreparedSymbol{std::move(symbol), std::move(patterns)});
}

}  // namespace

Result<std::vector<SymbolDefinition>> find_symbol_definitions(const std::string& project_path,
                                                              const std::string& raw_symbol,
                                                              std::optional<std::uint64_t> max_results,
                                                              WalkStop* stopped) {
  SymbolWalk w;
  TRY_ASSIGN(auto prepared, prepare_symbol_search(w, project_path, raw_symbol, max_results, 50, 200));
  if (!prepared) return std::vector<SymbolDefinition>{};
  const std::string& symbol = prepared->symbol;
  // Matters for tsx and jsx alone, where a component's name starts with a capital; vue, svelte and
  // astro files count in either case.
  const bool component_case = upper_first(symbol);
  const std::uint64_t limit = w.limit;
  auto make_scan = [&] {
    // Runs inside the worker thread, so the pattern copies belong to the thread that uses them.
    std::vector<DefinitionPattern> patterns;
    for (const auto& p : prepared->definitions) patterns.push_back({p.pattern.for_another_thread(), p.kind});
    return [&, patterns = std::move(patterns)](const SourceFile& file, std::string_view content,
                                               std::vector<SymbolDefinition>& out) {
      std::string rel;
      auto record = [&](std::uint64_t line, const char* kind, std::string snippet) {
        // Worked out at the file's first hit and reused; most files have none.
        if (rel.empty()) rel = relative_text(w.root, file.full);
        out.push_back({rel, text::lossy_utf8(file.full), line, kind, std::move(snippet)});
      };
      std::string_view name = file.name();
      const std::string& ext = file.ext;
      std::string_view stem = name.substr(0, name.rfind('.'));
      // The stem is compared with its case, the extension already in lower case.
      if (stem == symbol && in_list(kComponentExtensions, ext) && ((ext != "tsx" && ext != "jsx") || component_case)) {
        std::uint64_t at = 0;
        std::string snippet;
        // Looks for the line that best shows the component: the first with an export, a
        // defineComponent, or a script or template tag.
        for_each_line(content, [&](std::string_view line, std::uint64_t n) {
          std::string_view t = ltrim(line);
          if (t.starts_with("export default") || line.find("defineComponent") != std::string_view::npos ||
              t.starts_with("<script") || t.starts_with("<template")) {
            at = n;
            snippet = snippet_of(line);
            return false;
          }
          return true;
        });
        record(at == 0 ? 1 : at, "component", std::move(snippet));
        if (out.size() >= limit) return;
      }
      // Every pattern names the symbol literally: a file without it has no definition.
      if (content.find(symbol) == std::string_view::npos) return;
      for_each_line(content, [&](std::string_view line, std::uint64_t n) {
        if (out.size() >= limit) return false;
        if (line.find(symbol) == std::string_view::npos) return true;
        std::string_view t = ltrim(line);
        // Leaves out lines that start like a comment, "*" being the inner lines of a block
        // comment.
        if (t.starts_with("//") || t.starts_with("#") || t.starts_with("*")) return true;
        // A line such as "const ref: typeof import('vue')['ref']" fits the variable pattern, but
        // only names the type of something defined elsewhere.
        if (line.find("typeof import(") != std::string_view::npos) return true;
        for (const auto& p : patterns) {
          if (p.pattern.find(line)) {
            record(n, p.kind, snippet_of(line));
            // One hit per line, of the first kind that fits.
            break;
          }
        }
        return true;
      });
    };
  };
  w.list(project_path, 0);
  if (stopped) *stopped = w.stopped;
  return w.scan<SymbolDefinition>(make_scan);
}

Result<std::vector<SymbolReference>> find_symbol_references(const std::string& project_path,
                                                            const std::string& raw_symbol,
                                                            std::optional<std::uint64_t> max_results,
                                                            WalkStop* stopped) {
  SymbolWalk w;
  TRY_ASSIGN(auto prepared, prepare_symbol_search(w, project_path, raw_symbol, max_results, 200, 500));
  if (!prepared) return std::vector<SymbolReference>{};
  const std::string& symbol = prepared->symbol;
  // Spelled out instead of \b because "$" belongs to a name here: \b would find "el" inside "$el".
  // The neighbours are part of the match, so group 1 marks the symbol alone.
  auto reference = Pattern::compile("(?:^|[^A-Za-z0-9_$])(" + escape_regex(symbol) + ")(?:[^A-Za-z0-9_$]|$)");
  if (!reference.ok()) return err("正则构建失败: " + reference.error().text());
  const std::uint64_t limit = w.limit;
  auto make_scan = [&] {
    std::vector<DefinitionPattern> patterns;
    for (const auto& p : prepared->definitions) patterns.push_back({p.pattern.for_another_thread(), p.kind});
    return [&, patterns = std::move(patterns), ref = reference->for_another_thread()](
               const SourceFile& file, std::string_view content, std::vector<SymbolReference>& out) {
      if (content.find(symbol) == std::string_view::npos) return;
      std::string rel;
      for_each_line(content, [&](std::string_view line, std::uint64_t n) {
        if (out.size() >= limit) return false;
        if (line.find(symbol) == std::string_view::npos) return true;
        // The position of group 1, not of the character before it. This is one reference per line,
        // at the first place that stands as a whole name; "foobar" gives none for "foo".
        auto at = ref.find(line, 1);
        if (!at) return true;
        // Only sets a flag: lines that are no definition are kept, and so are comment lines, which
        // find_symbol_definitions skips.
        bool definition = std::any_of(patterns.begin(), patterns.end(),
                                      [&](const DefinitionPattern& p) { return p.pattern.find(line).has_value(); });
        if (rel.empty()) rel = relative_text(w.root, file.full);
        out.push_back(
            {rel, text::lossy_utf8(file.full), n, char_count(line.substr(0, *at)) + 1, definition, snippet_of(line)});
        return true;
      });
    };
  };
  w.list(project_path, 0);
  if (stopped) *stopped = w.stopped;
  return w.scan<SymbolReference>(make_scan);
}

}  // namespace brinvel::workspace
