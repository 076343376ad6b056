#include "sessions/host_transcripts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>

#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/text.h"
#include "base/uuid.h"
#include "platform/paths.h"
#include "providers/claude_code/clear_chains.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/jsonl_reader.h"
#include "providers/store_common.h"
#include "providers/utils.h"
#include "sessions/archive.h"
#include "sessions/remote_library_parts.h"

namespace brinvel::sessions {

namespace {

namespace stdfs = std::filesystem;
namespace claude = providers::claude;
using text::shell_single_quote;

constexpr const char* kHostCopiesLog = "brinvel_lib::sessions::host_transcripts";
// A transcript up to this size comes over whole where its head would do: its
// head is most of it, and the copy serves every later read.
constexpr std::uint64_t kWholeBelow = 256u << 10;
// One archive carries at most this many of the host's bytes and names (the
// names go to the host's `tar` on its standard input).
constexpr std::uint64_t kBatchBytes = 64u << 20;
constexpr std::size_t kBatchNames = 2000;
// The chain linking reads a transcript's first 64 lines, its last dated
// record and its last record naming the process that wrote it (archive.cpp):
// a head stands in for a long transcript with its first 64 lines and its last
// 16, when they hold those records.
constexpr int kHeadLines = 64;
constexpr int kTailLines = 16;
constexpr std::size_t kHeadCeiling = 64u << 20;
constexpr std::size_t kTailCeiling = 4u << 20;

// ---- the host's side ----------------------------------------------------------------

// The records the listing prints, for the folders `test` (a shell condition
// on "$d") lets through: the projects folder as the host names it, each
// folder, and each transcript with its size and time. GNU find prints the
// times to the nanosecond in one process; elsewhere stat prints seconds.
std::string listing_script(const std::string& test) {
  return "R=" + kProjects +
         "; [ -d \"$R\" ] || exit 0; cd \"$R\" || exit 0; printf '%s\\0' \"$(pwd -P)\"; "
         "if find . -maxdepth 0 -printf '' >/dev/null 2>&1; then "
         "L() { printf 'd %s\\0' \"$1\"; find -L \"./$1\" -mindepth 1 -maxdepth 1 -name '*.jsonl' -type f "
         "-printf 'f %s %T@ %p\\0'; }; "
         "else L() { printf 'd %s\\0' \"$1\"; for f in \"./$1\"/*.jsonl; do [ -f \"$f\" ] || continue; "
         "st=$(stat -L -c '%s %Y' \"$f\" 2>/dev/null || stat -L -f '%z %m' \"$f\" 2>/dev/null) && "
         "printf 'f %s %s\\0' \"$st\" \"$f\"; done; }; fi; "
         "for d in */ .[!.]*/ ..?*/; do [ -d \"$d\" ] || continue; d=${d%/}; " +
         test + " && L \"$d\"; done; true";
}

// The folders whose name is the project's, holds it, or is held by it:
// those find_project_dir chooses among.
bool project_folder_candidate(const std::string& folder, const std::string& wanted) {
  return folder == wanted || folder.find(wanted) != std::string::npos || wanted.find(folder) != std::string::npos;
}

// The files named on standard input (NUL-separated "./<folder>/<name>") as one tar archive.
std::string whole_files_script() { return "R=" + kProjects + "; cd \"$R\" || exit 44; tar -cf - --null -T -"; }

// The head and tail of each file named on standard input, as "<name>.head"
// and "<name>.tail" in one tar archive.
std::string heads_script() {
  return "R=" + kProjects + "; cd \"$R\" || exit 44; T=$(mktemp -d) || exit 46; trap 'rm -rf \"$T\"' EXIT; "
         "xargs -0 sh -c 'for f do d=\"$0/${f%/*}\"; [ -d \"$d\" ] || mkdir -p \"$d\" || exit 46; head -n " +
         std::to_string(kHeadLines) + " \"$f\" >\"$0/$f.head\"; tail -n " + std::to_string(kTailLines) +
         " \"$f\" >\"$0/$f.tail\"; done' \"$T\" && cd \"$T\" && tar -cf - .";
}

// The transcripts whose text holds one of the strings named on standard
// input (one a line), NUL-ended as "./<folder>/<name>": grep reads them on
// the host, so that only those come over. A grep without --null asks once
// per file.
std::string marked_files_script() {
  return "R=" + kProjects +
         "; [ -d \"$R\" ] || exit 0; cd \"$R\" || exit 0; P=$(mktemp) || exit 46; trap 'rm -f \"$P\"' EXIT; "
         "cat >\"$P\"; if printf 'x\\n' | LC_ALL=C grep -l --null -F x >/dev/null 2>&1; then "
         "find -L . -mindepth 2 -maxdepth 2 -name '*.jsonl' -type f -exec env LC_ALL=C grep -l --null -F -f \"$P\" {} + "
         "2>/dev/null; else find -L . -mindepth 2 -maxdepth 2 -name '*.jsonl' -type f -exec sh -c "
         "'for f do LC_ALL=C grep -q -F -f \"$0\" \"$f\" && printf \"%s\\0\" \"$f\"; done' \"$P\" {} + 2>/dev/null; fi; true";
}

// "./<folder>/<name>" as the host's tar is asked for it.
std::string host_relative(const HostTranscript& f) { return "./" + f.folder + "/" + f.name; }

// A name that is one plain entry of a folder.
bool plain_entry(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::uint64_t> digits_of(std::string_view t) {
  std::uint64_t v = 0;
  const auto [end, fault] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (fault != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

// "1769850300.1234567890" or "1769850300" as nanoseconds.
std::optional<std::int64_t> time_of(std::string_view t) {
  const auto dot = t.find('.');
  auto secs = digits_of(t.substr(0, dot));
  // The latest second the clock's nanoseconds hold.
  if (!secs || *secs > 9'000'000'000ULL) return std::nullopt;
  std::int64_t nanos = 0;
  if (dot != std::string_view::npos) {
    auto frac = t.substr(dot + 1);
    if (frac.empty() || !digits_of(frac)) return std::nullopt;
    std::string nine(frac.substr(0, 9));
    nine.resize(9, '0');
    nanos = static_cast<std::int64_t>(*digits_of(nine));
  }
  return static_cast<std::int64_t>(*secs) * 1'000'000'000 + nanos;
}

// ---- the copies -----------------------------------------------------------------------

Status<> private_folder(const stdfs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err(AppError::io_message(std::error_code(errno, std::generic_category())));
  return ok_unit();
}

// A plain name for the host's folder in the cache: its id when it is one.
std::string host_key(const std::string& host_id) {
  const bool plain = !host_id.empty() && host_id.size() <= 64 && host_id.front() != '.' &&
                     std::all_of(host_id.begin(), host_id.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                     });
  return plain ? host_id : "h-" + hash::sha256_hex(host_id).substr(0, 32);
}

bool stamped(const stdfs::path& p, std::uint64_t size, std::int64_t mtime_ns, bool check_size) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::int64_t at = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return at == mtime_ns && (!check_size || static_cast<std::uint64_t>(st.st_size) == size);
}

// Written beside its place under a name no reader lists, given the host's
// time, then moved over: a reader never meets half a copy.
Status<> put_copy(const stdfs::path& target, std::string_view bytes, std::int64_t mtime_ns) {
  TRY(private_folder(target.parent_path()));
  stdfs::path tmp = target.parent_path() / ("." + target.filename().string() + ".part-" + uuid::new_v4());
  TRY(fs::create_private_file(tmp, bytes));
  const struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime_ns / 1'000'000'000),
                                                     static_cast<long>(mtime_ns % 1'000'000'000)}};
  if (::utimensat(AT_FDCWD, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return err(AppError::io_message(std::error_code(e, std::generic_category())));
  }
  return ok_unit();
}

}  // namespace

// ---- reading what the host printed -----------------------------------------------------

HostTranscriptListing parse_host_transcript_listing(std::string_view out) {
  HostTranscriptListing l;
  bool first = true;
  std::set<std::string> folders;
  for (auto rec : text::split(out, '\0')) {
    if (first) {
      l.root = std::string(rec);
      first = false;
      continue;
    }
    if (text::starts_with(rec, "d ")) {
      const auto name = rec.substr(2);
      if (plain_entry(name) && folders.insert(std::string(name)).second) l.folders.emplace_back(name);
      continue;
    }
    if (!text::starts_with(rec, "f ")) continue;
    rec.remove_prefix(2);
    const auto a = rec.find(' ');
    const auto b = a == std::string_view::npos ? a : rec.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    auto size = digits_of(rec.substr(0, a));
    auto mtime = time_of(rec.substr(a + 1, b - a - 1));
    auto path = rec.substr(b + 1);
    if (!size || !mtime || !text::starts_with(path, "./")) continue;
    path.remove_prefix(2);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) continue;
    const auto folder = path.substr(0, slash), name = path.substr(slash + 1);
    if (!plain_entry(folder) || !plain_entry(name) || !text::ends_with(name, ".jsonl") || !folders.count(std::string(folder)))
      continue;
    l.files.push_back({std::string(folder), std::string(name), *size, *mtime});
  }
  return l;
}

Result<std::vector<std::pair<std::string, std::string_view>>> tar_regular_files(std::string_view a) {
  std::vector<std::pair<std::string, std::string_view>> out;
  auto field = [](std::string_view h, std::size_t at, std::size_t n) {
    auto f = h.substr(at, n);
    return f.substr(0, f.find('\0'));
  };
  auto number = [](std::string_view f) -> std::optional<std::uint64_t> {
    if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
      // Base 256, for sizes past the octal field.
      std::uint64_t v = static_cast<unsigned char>(f[0]) & 0x7f;
      for (std::size_t i = 1; i < f.size(); ++i) {
        if (v >> 55) return std::nullopt;
        v = (v << 8) | static_cast<unsigned char>(f[i]);
      }
      return v;
    }
    std::uint64_t v = 0;
    bool any = false;
    for (char c : f) {
      if (c == ' ' || c == '\0') {
        if (any) break;
        continue;
      }
      if (c < '0' || c > '7' || (v >> 60)) return std::nullopt;
      v = v * 8 + static_cast<std::uint64_t>(c - '0');
      any = true;
    }
    return any ? std::optional<std::uint64_t>(v) : std::nullopt;
  };
  const auto truncated = [] { return err(AppError::io("远程会话文件的归档不完整")); };
  std::optional<std::string> long_name;
  std::size_t at = 0;
  while (at < a.size()) {
    if (a.size() - at < 512) return truncated();
    const auto h = a.substr(at, 512);
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) break;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto size = number(h.substr(124, 12));
    auto check = number(h.substr(148, 8));
    if (!size || !check || *check != sum) return err(AppError::io("远程会话文件的归档无法读取"));
    const char type = h[156];
    at += 512;
    if (a.size() - at < *size) return truncated();
    const auto data = a.substr(at, *size);
    at += (*size + 511) / 512 * 512;
    if (at > a.size()) at = a.size();
    if (type == 'L') {
      long_name = std::string(field(data, 0, data.size()));
      continue;
    }
    if (type == 'x') {
      // "<length> path=<name>\n" records.
      for (std::size_t p = 0; p < data.size();) {
        const auto space = data.find(' ', p);
        auto len = space == std::string_view::npos ? std::nullopt : digits_of(data.substr(p, space - p));
        if (!len || *len == 0 || p + *len > data.size()) break;
        const auto rec = data.substr(space + 1, p + *len - space - 2);
        if (text::starts_with(rec, "path=")) long_name = std::string(rec.substr(5));
        p += *len;
      }
      continue;
    }
    if (type == 'g') continue;
    std::string name;
    if (long_name) {
      name = std::move(*long_name);
    } else {
      name = std::string(field(h, 0, 100));
      const auto prefix = field(h, 345, 155);
      if (text::starts_with(h.substr(257), "ustar") && !prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    long_name.reset();
    if (type != '0' && type != '\0' && type != '7') continue;
    while (text::starts_with(name, "./")) name.erase(0, 2);
    out.emplace_back(std::move(name), data);
  }
  return out;
}

// ---- the mirror -----------------------------------------------------------------------

// The host's copies for one projects folder, held by this process alone
// (a lock on the folder, which the window and a script's process share)
// while a caller reads them.
struct HostTranscripts::Mirror {
  stdfs::path dir;
  int lock = -1;
  Mirror() = default;
  Mirror(Mirror&& o) noexcept : dir(std::move(o.dir)), lock(std::exchange(o.lock, -1)) {}
  Mirror& operator=(Mirror&&) = delete;
  ~Mirror() {
    if (lock >= 0) ::close(lock);
  }
  stdfs::path files() const { return dir / "files"; }
  stdfs::path heads() const { return dir / "heads"; }
  stdfs::path whole(const HostTranscript& f) const { return files() / f.folder / f.name; }
  stdfs::path head(const HostTranscript& f) const {
    return heads() / f.folder / (f.name + "#" + std::to_string(f.size));
  }
  bool whole_fresh(const HostTranscript& f) const { return stamped(whole(f), f.size, f.mtime_ns, true); }
  bool head_fresh(const HostTranscript& f) const { return stamped(head(f), f.size, f.mtime_ns, false); }

  // Copies of what the listing no longer holds go: in each folder it looked
  // into, the files it did not list; and the folders `gone` says it would
  // have looked into.
  void prune(const HostTranscriptListing& l, const std::function<bool(const std::string&)>& gone) const {
    std::map<std::string, std::map<std::string, std::uint64_t>> listed;
    for (const auto& f : l.folders) listed[f];
    for (const auto& f : l.files) listed[f.folder][f.name] = f.size;
    for (const auto& base : {files(), heads()}) {
      const bool is_heads = base == heads();
      std::error_code ec;
      for (stdfs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const auto folder = it->path().filename().string();
        auto held = listed.find(folder);
        if (held == listed.end()) {
          if (gone && gone(folder)) stdfs::remove_all(it->path(), ec);
          ec.clear();
          continue;
        }
        std::error_code inner;
        std::vector<stdfs::path> stale;
        for (stdfs::directory_iterator f(it->path(), inner), none; !inner && f != none; f.increment(inner)) {
          auto name = f->path().filename().string();
          std::optional<std::uint64_t> size;
          if (is_heads) {
            const auto hash = name.rfind('#');
            size = hash == std::string::npos ? std::nullopt : digits_of(std::string_view(name).substr(hash + 1));
            if (hash != std::string::npos) name.resize(hash);
          }
          auto kept = held->second.find(name);
          if (kept == held->second.end() || (is_heads && size != kept->second)) stale.push_back(f->path());
        }
        for (const auto& p : stale) stdfs::remove(p, inner);
      }
    }
  }
};

HostTranscripts::HostTranscripts(std::shared_ptr<remote::RemoteShell> shell, std::string host_id)
    : shell_(std::move(shell)), host_id_(std::move(host_id)) {}

Result<HostTranscriptListing> HostTranscripts::list(const std::string& test) {
  TRY_ASSIGN(auto r, run(*shell_, listing_script(test), kScanLimit, kDigestCeiling,
                         scan_timeout("扫描 Claude 会话", kScanLimit)));
  if (r.status == -1) return err("远程列出 Claude 会话未收到退出码：SSH 连接在传输过程中断开，内容不完整");
  return parse_host_transcript_listing(r.out);
}

Result<HostTranscriptListing> HostTranscripts::list_all() { return list("true"); }

Result<HostTranscripts::Mirror> HostTranscripts::open_mirror(const std::string& host_root) {
  stdfs::path base;
  if (auto cache = platform::app_cache_dir()) {
    base = *cache / "host-transcripts";
  } else {
    auto tmp = providers::private_temp_dir("brinvel-host-transcripts");
    if (!tmp.ok()) return err("写入临时文件失败: " + tmp.error().message());
    base = *tmp;
  }
  if (auto s = fs::ensure_private_dir(base); !s.ok()) return err("写入临时文件失败: " + s.error().message());
  Mirror m;
  m.dir = base / host_key(host_id_);
  TRY(private_folder(m.dir));
  // The host may name another projects folder later (its configuration moved).
  m.dir /= hash::sha256_hex(host_root).substr(0, 16);
  TRY(private_folder(m.dir));
  TRY(private_folder(m.files()));
  TRY(private_folder(m.heads()));
  m.lock = fs::open_private(m.dir / ".lock", O_RDWR);
  if (m.lock < 0 || ::flock(m.lock, LOCK_EX) != 0)
    return err(AppError::io_message(std::error_code(errno, std::generic_category())));
  // Views are made and removed under the lock: any left is a stopped run's.
  std::error_code ec;
  stdfs::remove_all(m.dir / "views", ec);
  return m;
}

Status<> HostTranscripts::fetch_whole(const Mirror& m, const std::vector<const HostTranscript*>& files) {
  std::size_t at = 0, fetched = 0;
  while (at < files.size()) {
    std::map<std::string, const HostTranscript*> batch;
    std::string names;
    std::uint64_t bytes = 0;
    for (; at < files.size() && batch.size() < kBatchNames && (batch.empty() || bytes + files[at]->size <= kBatchBytes);
         ++at) {
      batch.emplace(files[at]->folder + "/" + files[at]->name, files[at]);
      names += host_relative(*files[at]);
      names.push_back('\0');
      bytes += files[at]->size;
    }
    // A transcript still being written may have grown since it was listed.
    const std::size_t ceiling = static_cast<std::size_t>(bytes * 2 + batch.size() * 2048 + (1u << 20));
    TRY_ASSIGN(auto r, run(*shell_, whole_files_script(), kReadLimit, ceiling, scan_timeout("读取 Claude 会话", kReadLimit),
                           names));
    if (r.status == -1) return err("远程读取 Claude 会话未收到退出码：SSH 连接在传输过程中断开，内容不完整");
    if (r.out.empty() && r.status != 0)
      return err("远程打包 Claude 会话失败 (exit=" + std::to_string(r.status) + ")：" + std::string(text::trim(r.err)));
    TRY_ASSIGN(auto members, tar_regular_files(r.out));
    for (const auto& [name, body] : members) {
      auto it = batch.find(name);
      if (it == batch.end()) continue;
      if (auto s = put_copy(m.whole(*it->second), body, it->second->mtime_ns); !s.ok())
        return err("写入临时文件失败: " + s.error().message());
      ++fetched;
    }
    // What did not come (removed meanwhile) is not kept as it was.
    for (const auto& [name, f] : batch)
      if (!m.whole_fresh(*f)) {
        std::error_code ec;
        stdfs::remove(m.whole(*f), ec);
      }
  }
  if (fetched) log::debug(kHostCopiesLog, "host " + host_id_ + ": " + std::to_string(fetched) + " transcripts came over whole");
  return ok_unit();
}

Result<std::vector<const HostTranscript*>> HostTranscripts::fetch_heads(const Mirror& m,
                                                                        const std::vector<const HostTranscript*>& files) {
  std::vector<const HostTranscript*> whole;
  for (std::size_t at = 0; at < files.size();) {
    std::map<std::string, const HostTranscript*> batch;
    std::string names;
    for (; at < files.size() && batch.size() < kBatchNames; ++at) {
      batch.emplace(files[at]->folder + "/" + files[at]->name, files[at]);
      names += host_relative(*files[at]);
      names.push_back('\0');
    }
    auto r = run(*shell_, heads_script(), kReadLimit, kTranscriptCeiling, scan_timeout("读取 Claude 会话", kReadLimit), names);
    std::map<std::string, std::pair<std::string_view, std::string_view>> parts;
    std::optional<std::vector<std::pair<std::string, std::string_view>>> members;
    // A host that cannot cut heads (no mktemp, a full disk) sends the files whole.
    if (r.ok() && r->status == 0)
      if (auto read = tar_regular_files(r->out); read.ok()) members = std::move(*read);
    if (members)
      for (const auto& [name, body] : *members) {
        if (text::ends_with(name, ".head")) parts[name.substr(0, name.size() - 5)].first = body;
        else if (text::ends_with(name, ".tail")) parts[name.substr(0, name.size() - 5)].second = body;
      }
    for (const auto& [name, f] : batch) {
      auto p = parts.find(name);
      if (p == parts.end()) {
        whole.push_back(f);
        continue;
      }
      const auto [head, tail] = p->second;
      if (head.size() == f->size) {
        // A transcript of fewer lines than a head is its head.
        if (auto s = put_copy(m.whole(*f), head, f->mtime_ns); !s.ok()) return err("写入临时文件失败: " + s.error().message());
        continue;
      }
      // The head stands in only where the linking reads of it what it reads of
      // the whole: 64 whole lines, a last dated record among the tail's lines,
      // and, when the head names the process that wrote it, the last record
      // naming one among them too.
      const bool names = providers::has_bytes(head, "\"session_id\"") || providers::has_bytes(tail, "\"session_id\"");
      const bool stands_in =
          head.size() < kHeadCeiling && tail.size() <= kTailCeiling &&
          std::count(head.begin(), head.end(), '\n') == kHeadLines &&
          providers::last_dated_record_in_tail(tail, true, claude::has_timestamp_text).has_value() &&
          (!names || providers::last_dated_record_in_tail(tail, true, claude::names_its_process).has_value());
      if (!stands_in) {
        whole.push_back(f);
        continue;
      }
      std::string text(head);
      text.append(tail);
      if (auto s = put_copy(m.head(*f), text, f->mtime_ns); !s.ok()) return err("写入临时文件失败: " + s.error().message());
    }
  }
  return whole;
}

namespace {

// A folder of hard links to the copies (the same files, their times kept),
// removed when it goes.
class CopyView {
 public:
  static Result<CopyView> make(const stdfs::path& mirror) {
    TRY(private_folder(mirror / "views"));
    std::string tmpl = (mirror / "views" / "v-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return err(AppError::io_message(std::error_code(errno, std::generic_category())));
    return CopyView(stdfs::path(tmpl));
  }
  CopyView(CopyView&& o) noexcept : root_(std::move(o.root_)) { o.root_.clear(); }
  CopyView& operator=(CopyView&&) = delete;
  ~CopyView() {
    std::error_code ec;
    if (!root_.empty()) stdfs::remove_all(root_, ec);
  }
  const stdfs::path& root() const { return root_; }
  // `from` as <folder>/<name> of the view; none removes it.
  Status<> place(const std::string& folder, const std::string& name, const std::optional<stdfs::path>& from) {
    TRY(private_folder(root_ / folder));
    const auto at = root_ / folder / name;
    ::unlink(at.c_str());
    if (!from) return ok_unit();
    if (::link(from->c_str(), at.c_str()) != 0) {
      std::error_code ec;
      if (!stdfs::copy_file(*from, at, ec) || ec) return err(AppError::io_message(ec));
      stdfs::last_write_time(at, stdfs::last_write_time(*from, ec), ec);
    }
    return ok_unit();
  }

 private:
  explicit CopyView(stdfs::path root) : root_(std::move(root)) {}
  stdfs::path root_;
};

}  // namespace

Status<> HostTranscripts::with_all(const std::function<Status<>(const stdfs::path&, const std::string&)>& use) {
  TRY_ASSIGN(auto l, list("true"));
  TRY_ASSIGN(auto m, open_mirror(l.root));
  m.prune(l, [](const std::string&) { return true; });
  std::vector<const HostTranscript*> stale;
  for (const auto& folder : l.folders) {
    TRY(private_folder(m.files() / folder));
  }
  for (const auto& f : l.files)
    if (!m.whole_fresh(f)) stale.push_back(&f);
  TRY(fetch_whole(m, stale));
  return use(m.files(), l.root);
}

Status<> HostTranscripts::with_folders(const std::set<std::string>& folders,
                                       const std::function<Status<>(const stdfs::path&, const std::string&)>& use) {
  std::string names;
  for (const auto& f : folders) names += (names.empty() ? "" : "|") + shell_single_quote(f);
  if (names.empty()) return ok_unit();
  TRY_ASSIGN(auto l, list("{ case \"$d\" in " + names + ") true;; *) false;; esac; }"));
  TRY_ASSIGN(auto m, open_mirror(l.root));
  m.prune(l, [&](const std::string& folder) { return folders.count(folder) > 0; });
  std::vector<const HostTranscript*> stale;
  for (const auto& f : l.files)
    if (!m.whole_fresh(f)) stale.push_back(&f);
  TRY(fetch_whole(m, stale));
  TRY_ASSIGN(auto view, CopyView::make(m.dir));
  for (const auto& f : l.files) {
    TRY(view.place(f.folder, f.name, m.whole_fresh(f) ? std::optional(m.whole(f)) : std::nullopt));
  }
  return use(view.root(), l.root);
}

Result<std::vector<const HostTranscript*>> HostTranscripts::tied_to(
    const HostTranscriptListing& l, std::set<std::string> ids,
    const std::function<Result<std::vector<stdfs::path>>(const std::vector<const HostTranscript*>&)>& bring) {
  std::set<std::string> asked;
  std::set<const HostTranscript*> found;
  // Each round asks for the sessions the last one learnt of; a chain is
  // followed at most as far as the reader follows it.
  for (int round = 0; round <= claude::kClearChainHopLimit; ++round) {
    std::set<std::string> fresh;
    std::string patterns;
    for (const auto& id : ids)
      // An id that is no plain session id is asked for by no pattern (an
      // empty or a broken line would name every transcript).
      if (!asked.count(id) && providers::is_safe_session_id(id)) {
        fresh.insert(id);
        patterns += id + "\n";
      }
    asked.insert(fresh.begin(), fresh.end());
    if (fresh.empty()) break;
    TRY_ASSIGN(auto r, run(*shell_, marked_files_script(), kScanLimit, kDigestCeiling,
                           scan_timeout("查找 Claude 会话的关联", kScanLimit), patterns));
    if (r.status == -1) return err("远程查找 Claude 会话的关联未收到退出码：SSH 连接在传输过程中断开，内容不完整");
    std::set<std::string> named;
    for (auto rec : text::split(r.out, '\0'))
      if (text::starts_with(rec, "./")) named.emplace(rec.substr(2));
    std::vector<const HostTranscript*> more;
    for (const auto& f : l.files) {
      if (found.count(&f)) continue;
      const auto stem = f.name.substr(0, f.name.size() - 6);
      if (named.count(f.folder + "/" + f.name) || fresh.count(stem)) more.push_back(&f);
    }
    if (more.empty()) break;
    found.insert(more.begin(), more.end());
    TRY_ASSIGN(auto copies, bring(more));
    for (std::size_t i = 0; i < more.size(); ++i) {
      ids.insert(more[i]->name.substr(0, more[i]->name.size() - 6));
      if (i >= copies.size()) continue;
      const auto span = claude::transcript_span(copies[i]);
      ids.insert(span.origin);
      ids.insert(span.tail_origin);
    }
  }
  return std::vector<const HostTranscript*>(found.begin(), found.end());
}

Status<> HostTranscripts::with_project(const std::string& project_path,
                                       const std::function<Status<>(const stdfs::path&)>& use) {
  const std::string wanted = claude::encode_claude_project_dir(project_path);
  // Every folder's names and sizes (nothing comes over): a chain may go on
  // in another project's folder.
  TRY_ASSIGN(auto l, list("true"));
  TRY_ASSIGN(auto m, open_mirror(l.root));
  m.prune(l, [](const std::string&) { return true; });
  for (const auto& folder : l.folders) {
    if (!project_folder_candidate(folder, wanted)) continue;
    TRY(private_folder(m.files() / folder));
  }
  // The listing reads one of them, chosen by the folders' names as here.
  std::optional<std::string> own;
  if (auto only = claude::find_project_dir(m.files(), project_path)) own = only->filename().string();
  std::vector<const HostTranscript*> stale, placed;
  std::set<std::string> ids;
  for (const auto& f : l.files)
    if (own && f.folder == *own) {
      placed.push_back(&f);
      if (!m.whole_fresh(f)) stale.push_back(&f);
    }
  TRY(fetch_whole(m, stale));
  // Of the other folders, the transcripts tied to this project's sessions,
  // whole (the listing folds a chain by them and counts their messages).
  for (const auto* f : placed) {
    ids.insert(f->name.substr(0, f->name.size() - 6));
    if (!m.whole_fresh(*f)) continue;
    const auto span = claude::transcript_span(m.whole(*f));
    ids.insert(span.origin);
    ids.insert(span.tail_origin);
  }
  TRY_ASSIGN(auto tied, tied_to(l, std::move(ids), [&](const std::vector<const HostTranscript*>& more)
                                                       -> Result<std::vector<stdfs::path>> {
    std::vector<const HostTranscript*> wanted_whole;
    for (const auto* f : more)
      if (!m.whole_fresh(*f)) wanted_whole.push_back(f);
    TRY(fetch_whole(m, wanted_whole));
    std::vector<stdfs::path> out;
    for (const auto* f : more) out.push_back(m.whole(*f));
    return out;
  }));
  TRY_ASSIGN(auto view, CopyView::make(m.dir));
  for (const auto& folder : l.folders) {
    if (!project_folder_candidate(folder, wanted)) continue;
    TRY(private_folder(view.root() / folder));
  }
  std::set<const HostTranscript*> done;
  for (const auto* list : {&placed, &tied})
    for (const auto* f : *list) {
      if (!done.insert(f).second) continue;
      TRY(view.place(f->folder, f->name, m.whole_fresh(*f) ? std::optional(m.whole(*f)) : std::nullopt));
    }
  return use(view.root());
}

Status<> HostTranscripts::with_session(const std::string& project_path, const std::string& session_id,
                                       const std::function<Status<>(const stdfs::path&)>& use) {
  const std::string file_name = session_id + ".jsonl";
  // Every folder's names: a conversation /clear carried on may go on in
  // another project's folder (a session resumed there), as Claude Code's
  // links say.
  TRY_ASSIGN(auto l, list("true"));
  // As the local reader chooses: the project's own folder, else the first one holding the id.
  const std::string wanted = claude::encode_claude_project_dir(project_path);
  std::vector<std::string> holding;
  for (const auto& f : l.files)
    if (f.name == file_name && std::find(holding.begin(), holding.end(), f.folder) == holding.end())
      holding.push_back(f.folder);
  std::optional<std::string> folder;
  for (const auto& f : l.folders)
    if (std::find(holding.begin(), holding.end(), f) != holding.end() && !project_path.empty() &&
        (f == wanted || f.find(wanted) != std::string::npos)) {
      folder = f;
      break;
    }
  if (!folder)
    for (const auto& f : l.folders)
      if (std::find(holding.begin(), holding.end(), f) != holding.end()) {
        folder = f;
        break;
      }
  if (!folder) return err("远程会话文件不存在: " + session_id);
  TRY_ASSIGN(auto m, open_mirror(l.root));
  m.prune(l, nullptr);
  auto copy_of = [&](const HostTranscript& f) -> std::optional<stdfs::path> {
    if (m.whole_fresh(f)) return m.whole(f);
    if (m.head_fresh(f)) return m.head(f);
    return std::nullopt;
  };
  // The heads (a short transcript whole) of what is asked for.
  auto bring_heads = [&](const std::vector<const HostTranscript*>& asked, bool own) -> Status<> {
    std::vector<const HostTranscript*> whole, heads;
    for (const auto* f : asked) {
      if (m.whole_fresh(*f)) continue;
      if (own && (f->size <= kWholeBelow || f->name == file_name)) whole.push_back(f);
      else if (!m.head_fresh(*f)) heads.push_back(f);
    }
    TRY_ASSIGN(auto more, fetch_heads(m, heads));
    whole.insert(whole.end(), more.begin(), more.end());
    return fetch_whole(m, whole);
  };
  std::vector<const HostTranscript*> files;
  for (const auto& f : l.files)
    if (f.folder == *folder) files.push_back(&f);
  TRY(bring_heads(files, true));
  // The transcripts of other folders tied to the session, by their heads.
  std::set<std::string> ids{session_id};
  for (const auto* f : files)
    if (f->name == file_name)
      if (auto c = copy_of(*f)) {
        const auto span = claude::transcript_span(*c);
        ids.insert(span.origin);
        ids.insert(span.tail_origin);
      }
  TRY_ASSIGN(auto tied, tied_to(l, std::move(ids), [&](const std::vector<const HostTranscript*>& more)
                                                       -> Result<std::vector<stdfs::path>> {
    TRY(bring_heads(more, false));
    std::vector<stdfs::path> out;
    for (const auto* f : more) out.push_back(copy_of(*f).value_or(stdfs::path()));
    return out;
  }));
  for (const auto* f : tied)
    if (f->folder != *folder) files.push_back(f);
  TRY_ASSIGN(auto view, CopyView::make(m.dir));
  for (const auto* f : files) {
    TRY(view.place(f->folder, f->name, copy_of(*f)));
  }
  // The chain, found by the heads as the reader finds it, is read whole.
  std::vector<const HostTranscript*> chain;
  for (const auto& id : claude::clear_chain_of(view.root(), session_id))
    for (const auto* f : files)
      if (f->name == id + ".jsonl" && !m.whole_fresh(*f)) chain.push_back(f);
  TRY(fetch_whole(m, chain));
  for (const auto* f : chain) {
    TRY(view.place(f->folder, f->name, m.whole_fresh(*f) ? std::optional(m.whole(*f)) : std::nullopt));
  }
  return use(view.root());
}

}  // namespace brinvel::sessions
