#include "usage/token_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <forward_list>
#include <unordered_set>
#include <vector>

#include "base/json_access.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/codex/provider.h"
#include "providers/jsonl_reader.h"
#include "providers/jsonl_scan.h"
#include "providers/store_common.h"
#include "providers/utils.h"
#include "usage/light_json.h"
#include "usage/json_members.h"
#include "usage/kept_stats.h"
#include "usage/prices.h"
#include "usage/token_stats_parts.h"

namespace brinvel::usage {

using providers::has_bytes;
using providers::JsonlReader;

namespace {

constexpr std::uint64_t kFnvPrime = 1099511628211ull;

constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  // FNV-1a over the 8 bytes of v.
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (i * 8)) & 0xff;
    h *= kFnvPrime;
  }
  return h;
}

// mix(h, byte): the seven zero bytes above it only multiply, so one product
// by the prime's eighth power gives the same value; the fingerprint takes a
// store's every path byte by byte (some hundred thousand of them).
constexpr std::uint64_t kFnvPrime8 = [] {
  std::uint64_t p = 1;
  for (int i = 0; i < 8; ++i) p *= kFnvPrime;
  return p;
}();

constexpr std::uint64_t mix_byte(std::uint64_t h, unsigned char b) { return (h ^ b) * kFnvPrime8; }
static_assert(mix_byte(1469598103934665603ull, 0x2f) == mix(1469598103934665603ull, 0x2f) &&
              mix_byte(0x9e3779b97f4a7c15ull, 0xff) == mix(0x9e3779b97f4a7c15ull, 0xff));

struct Listed {
  // A plain string: a std::filesystem::path splits itself into components
  // (an allocation each) that a listing of thousands of files never uses.
  std::string path;
  std::string project;  // the Claude Code project folder
  // A sub-agent's transcript: the session that started it.
  std::optional<std::string> subagent_of;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  bool has_mtime = false;
};

Listed listed(std::string p, std::string project) { return Listed{std::move(p), std::move(project)}; }

void take_stat(Listed& l, const struct stat& st) {
  l.size = static_cast<std::uint64_t>(st.st_size);
  l.mtime_sec = st.st_mtim.tv_sec;
  l.mtime_nsec = st.st_mtim.tv_nsec;
  l.has_mtime = l.mtime_sec > 0;
}

// Each file's size and time: for a store of thousands of transcripts this is
// most of what a repeated call costs. The files come folder by folder; each
// folder is opened once and its files are looked up by name there, not by
// their whole paths (the kernel then walks one component a file, not every
// folder above it), in runs of a folder's files spread over the cores.
constexpr size_t kStatRun = 128;

void stat_files(std::vector<Listed>& files) {
  auto folder_length = [](const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string::npos : slash;
  };
  struct Run {
    size_t begin, end, folder;  // folder: the length of the folder's path; npos: relative names
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& p = files[i].path;
    const size_t folder = folder_length(p);
    if (!runs.empty()) {
      auto& last = runs.back();
      const auto& first = files[last.begin].path;
      if (last.end - last.begin < kStatRun && last.folder == folder &&
          (folder == std::string::npos || p.compare(0, folder, first, 0, folder) == 0)) {
        last.end = i + 1;
        continue;
      }
    }
    runs.push_back(Run{i, i + 1, folder});
  }
  providers::collect_in_file_order<char>(runs.size(), runs.size() + 1,
                                         [&](size_t r, std::vector<char>&, std::uint64_t, const std::atomic<bool>&) {
                                           const auto& run = runs[r];
                                           int dir = AT_FDCWD;
                                           if (run.folder != std::string::npos) {
                                             const auto& first = files[run.begin].path;
                                             const std::string folder =
                                                 run.folder == 0 ? std::string("/") : first.substr(0, run.folder);
                                             dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                                           }
                                           for (size_t i = run.begin; i < run.end; ++i) {
                                             auto& l = files[i];
                                             const char* whole = l.path.c_str();
                                             const char* name = run.folder == std::string::npos ? whole : whole + run.folder + 1;
                                             struct stat st {};
                                             const int rc = dir >= 0 || dir == AT_FDCWD ? ::fstatat(dir, name, &st, 0)
                                                                                         : ::stat(whole, &st);
                                             if (rc == 0) take_stat(l, st);
                                           }
                                           if (dir >= 0) ::close(dir);
                                         });
}

// Claude Code's store: each project folder's transcripts ("*.jsonl"), then the
// sub-agents' transcripts of each session ("<session>/subagents/", in
// folders that hold a transcript), with their sizes and times. The folders
// are listed over the cores, each read once and its transcripts looked up by
// name in it; the order is the folders' and their entries' as listed, the
// order the store's fingerprint was always taken in.
Result<std::vector<Listed>> list_claude_store(const stdfs::path& projects) {
  std::vector<std::string> folders;
  std::error_code ec;
  stdfs::directory_iterator it(projects, ec), end;
  if (ec) return AppError::io(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return AppError::io(ec);
    if (providers::is_dir(it->path())) folders.push_back(it->path().native());
  }
  struct Folder {
    std::vector<Listed> transcripts, subagents;
  };
  auto listed_folders = providers::collect_in_file_order<Folder>(
      folders.size(), folders.size() + 1,
      [&](size_t k, std::vector<Folder>& out, std::uint64_t, const std::atomic<bool>&) {
        const std::string& folder = folders[k];
        const std::string project = folder.substr(folder.rfind('/') + 1);
        Folder f;
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!d) {
          if (fd >= 0) ::close(fd);
          out.push_back(std::move(f));
          return;
        }
        std::vector<std::string> sessions;
        while (const dirent* e = ::readdir(d)) {
          const std::string_view name = e->d_name;
          if (name == "." || name == "..") continue;
          struct stat st {};
          if (text::ends_with(name, ".jsonl")) {
            auto l = listed(folder + "/" + e->d_name, project);
            if (::fstatat(fd, e->d_name, &st, 0) == 0) take_stat(l, st);
            f.transcripts.push_back(std::move(l));
          }
          const bool folder_entry = e->d_type == DT_DIR || ((e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) &&
                                                            ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode));
          if (folder_entry) sessions.emplace_back(name);
        }
        ::closedir(d);
        if (!f.transcripts.empty()) {
          for (const auto& session : sessions) {
            for (auto& p : providers::claude::subagent_transcripts(stdfs::path(folder) / (session + ".jsonl"))) {
              auto l = listed(std::move(p).native(), project);
              l.subagent_of = session;
              struct stat st {};
              if (::stat(l.path.c_str(), &st) == 0) take_stat(l, st);
              f.subagents.push_back(std::move(l));
            }
          }
        }
        out.push_back(std::move(f));
      });
  std::vector<Listed> files;
  size_t total = 0;
  for (const auto& f : listed_folders) total += f.transcripts.size() + f.subagents.size();
  files.reserve(total);
  for (auto& f : listed_folders)
    for (auto& l : f.transcripts) files.push_back(std::move(l));
  for (auto& f : listed_folders)
    for (auto& l : f.subagents) files.push_back(std::move(l));
  return files;
}

std::string claude_session_id(const stdfs::path& file) {
  return providers::strip_jsonl_suffix(file.filename().string());
}

}  // namespace

std::string local_date_of(std::string_view rfc3339) {
  auto t = providers::parse_rfc3339(rfc3339);
  if (!t) return {};
  // Records come in time order: the day of the last quarter hour (the finest
  // step of any zone's offset) answers most of them without the zone lookup.
  thread_local std::time_t bucket = -1;
  thread_local std::string day;
  thread_local const char* zone = nullptr;
  const char* tz = std::getenv("TZ");
  if (*t / 900 != bucket || tz != zone) {
    day = time_text::local(*t, "%Y-%m-%d");
    bucket = *t / 900;
    zone = tz;
  }
  return day;
}

Result<stdfs::path> claude_config_dir_required() { return providers::claude::claude_config_dir_checked(); }
namespace {

// A digest of the bytes a read mark vouches for.
std::uint64_t bytes_digest(std::string_view b) {
  std::uint64_t h = 1469598103934665603ull ^ b.size();
  for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

constexpr size_t kMarkWindow = 4096;

// The digests of the first and the last kMarkWindow bytes before `offset`;
// none when they cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> mark_digests(JsonlReader& r, std::uint64_t offset) {
  // Every file of a scan is marked: one buffer a thread, not one a file.
  thread_local std::string buf;
  const size_t head_n = static_cast<size_t>(std::min<std::uint64_t>(offset, kMarkWindow));
  if (r.read_at(0, head_n, buf) != head_n) return std::nullopt;
  const auto head = bytes_digest(std::string_view(buf.data(), head_n));
  if (r.read_at(offset - head_n, head_n, buf) != head_n) return std::nullopt;
  return std::make_pair(head, bytes_digest(std::string_view(buf.data(), head_n)));
}

}  // namespace

namespace detail {

// Whether the bytes the mark of `before` vouches for are still the file's
// first ones, and more follow them.
bool goes_on_from(JsonlReader& r, const FileStats& before) {
  const auto& m = before.mark;
  if (m.offset == 0 || r.size() <= m.offset) return false;
  auto d = mark_digests(r, m.offset);
  return d && d->first == m.head && d->second == m.tail;
}

// Marks where the reading stopped: after the last whole line, unless the
// read failed or the file ends in a line still being written (its figures,
// if any, are already in; read on, it would count again).
void set_mark(JsonlReader& r, FileStats::ReadMark& m) {
  m.offset = 0;
  if (r.failed() || !r.last_line_ended() || r.offset() == 0) return;
  if (auto d = mark_digests(r, r.offset())) {
    m.offset = r.offset();
    m.head = d->first;
    m.tail = d->second;
  }
}

}  // namespace detail

namespace {

using detail::aggregate;
using Days = detail::Days;

}  // namespace

Result<TokenStatsOverview> StatsCache::overview(bool force_refresh) { return count(force_refresh, std::nullopt); }

Result<TokenStatsOverview> StatsCache::overview_between(const std::string& start, const std::string& end) {
  return count(true, std::make_pair(start, end));
}

Result<TokenStatsOverview> StatsCache::count(bool force_refresh, const Days& days) {
  // 1. The store's files with their sizes and times.
  std::vector<Listed> files;
  if (agent_ == Agent::ClaudeCode) {
    TRY_ASSIGN(auto dir, claude_config_dir_required());
    auto projects = dir / "projects";
    if (!providers::path_present(projects)) return TokenStatsOverview{};
    TRY_ASSIGN(files, list_claude_store(projects));
  } else {
    TRY_ASSIGN(auto sessions, providers::codex_sessions_dir());
    if (!providers::path_present(sessions)) return TokenStatsOverview{};
    for (auto& p : providers::collect_codex_rollout_files(sessions).files) {
      if (!text::starts_with(p.filename().string(), "rollout-")) continue;
      files.push_back(listed(std::move(p).native(), {}));
    }
    stat_files(files);
  }
  std::uint64_t fingerprint = 1469598103934665603ull;
  for (const auto& f : files) {
    for (char c : f.path) fingerprint = mix_byte(fingerprint, static_cast<unsigned char>(c));
    fingerprint = mix(mix(mix(fingerprint, f.size), static_cast<std::uint64_t>(f.mtime_sec)),
                      static_cast<std::uint64_t>(f.mtime_nsec));
  }
  // 2. The last overview, while every file is as it was counted (in this
  // process or, kept on disk, in an earlier one).
  const std::string context = kept_stats_context();
  // Each file's figures as its part of the kept file (kept_stats.h), read in place.
  std::vector<KeptBytes> encoded(files.size());
  std::vector<size_t> to_parse;
  std::vector<KeptBytes> grown_from;
  {
    std::lock_guard lk(mu_);
    if (context != context_) {
      // Another time zone or price table: nothing counted before holds.
      files_.clear();
      last_.reset();
      kept_taken_ = false;
      context_ = context;
    }
    if (!force_refresh && last_ && last_->first == fingerprint) return last_->second;
    if (take_kept(context, fingerprint, !force_refresh && !days)) return last_->second;
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      auto it = f.has_mtime ? files_.find(f.path) : files_.end();
      if (it != files_.end() && it->second.size == f.size && it->second.mtime_sec == f.mtime_sec &&
          it->second.mtime_nsec == f.mtime_nsec) {
        encoded[i] = it->second.encoded;
      } else {
        to_parse.push_back(i);
        // Grown since it was read: perhaps only the new lines need reading.
        grown_from.push_back(it != files_.end() && f.size > it->second.size ? it->second.encoded : KeptBytes());
      }
    }
  }
  // 3. The new and changed files, over the cores; the lock is not held meanwhile.
  // Each is encoded where it was read, while its figures are at hand, and
  // only its encoding is kept.
  const auto agent = agent_;
  auto parsed = providers::collect_in_file_order<KeptBytes>(
      to_parse.size(), to_parse.size() + 1,
      [&](size_t k, std::vector<KeptBytes>& out, std::uint64_t, const std::atomic<bool>&) {
        const auto& f = files[to_parse[k]];
        std::optional<KeptFile> before;
        if (grown_from[k]) before = decode_kept_file(*grown_from[k]);
        if (before && before->stats->mark.offset == 0) before.reset();
        auto fs = std::make_shared<FileStats>();
        if (agent == Agent::ClaudeCode) {
          const auto file_mtime = f.has_mtime ? std::to_string(f.mtime_sec) : std::string();
          *fs = before ? parse_claude_file_usage_grown(f.path, *before->stats, file_mtime)
                       : parse_claude_file_usage(f.path, f.subagent_of.value_or(claude_session_id(f.path)),
                                                 f.project, file_mtime);
          fs->subagent = f.subagent_of.has_value();
        } else if (auto c = before ? parse_codex_rollout_usage_grown(f.path, *before->stats)
                                   : parse_codex_rollout_usage(f.path)) {
          *fs = std::move(*c);
        }
        out.emplace_back(encode_kept_file(KeptFile{f.path, f.size, f.mtime_sec, f.mtime_nsec, std::move(fs)}));
      });
  for (size_t k = 0; k < to_parse.size() && k < parsed.size(); ++k) encoded[to_parse[k]] = std::move(parsed[k]);
  std::vector<FileFigures> figures(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto f = encoded[i] ? read_file_figures(*encoded[i]) : std::nullopt;
    if (f) figures[i] = std::move(*f);
    else encoded[i].reset();
  }
  // Claude Code's sessions are the rows its listing shows.
  detail::ListedRows rows;
  if (agent_ == Agent::ClaudeCode) {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& f : files) paths.push_back(f.path);
    rows = detail::claude_listed_rows(paths, figures);
  }
  auto overview = aggregate(agent_, figures, days, rows);
  figures.clear();
  // 4. Keep what was read, forget files that are gone.
  KeptStats kept;
  {
    std::lock_guard lk(mu_);
    std::unordered_map<std::string, Entry> next;
    next.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      if (!f.has_mtime || !encoded[i]) continue;
      next[f.path] = Entry{f.size, f.mtime_sec, f.mtime_nsec, std::move(encoded[i])};
    }
    const bool files_changed = !to_parse.empty() || next.size() != files_.size();
    files_ = std::move(next);
    // The overview of some days answers no later request for the whole store.
    if (!days) last_ = std::make_pair(fingerprint, overview);
    // 5. And for the next process, when anything it would read differs.
    if (!kept_file_ || context != context_ || (!files_changed && (days || kept_overview_ == fingerprint)))
      return overview;
    if (last_) kept.overview = last_;
    kept.files.reserve(files_.size());
    for (const auto& [path, e] : files_) kept.files.push_back(KeptFile{path, e.size, e.mtime_sec, e.mtime_nsec, nullptr, e.encoded});
    kept_overview_ = last_ ? std::optional(last_->first) : std::nullopt;
  }
  // Written without the lock; two processes writing at once leave one whole file.
  if (auto w = write_kept_stats(*kept_file_, context, kept); !w.ok())
    log::warn("brinvel_lib::usage", "保存用量统计缓存失败: " + w.error().text());
  return overview;
}

bool StatsCache::take_kept(const std::string& context, std::uint64_t fingerprint, bool overview_will_do) {
  if (!kept_file_ || kept_taken_) return false;
  // A store unchanged since the last process counted it needs its overview
  // alone; the files' figures are read when a file changed or a count asks.
  if (overview_will_do) {
    auto k = read_kept_stats(*kept_file_, context, KeptRead::Overview);
    if (k && k->overview && k->overview->first == fingerprint) {
      kept_overview_ = fingerprint;
      last_ = std::move(k->overview);
      return true;
    }
  }
  kept_taken_ = true;
  // The parts stay in the mapped file; their figures are read there when counted.
  auto k = read_kept_stats(*kept_file_, context, KeptRead::Parts);
  if (!k) return false;
  kept_overview_ = k->overview ? std::optional(k->overview->first) : std::nullopt;
  for (auto& f : k->files) {
    // What this process counted itself is as new as what was kept.
    files_.try_emplace(std::move(f.path),
                       Entry{f.size, f.mtime_sec, f.mtime_nsec, std::move(f.encoded)});
  }
  return false;
}

void StatsCache::clear() {
  std::lock_guard lk(mu_);
  files_.clear();
  last_.reset();
  // Nor is the kept file read again: the next count reads every file and rewrites it.
  kept_taken_ = true;
  kept_overview_.reset();
}

std::size_t StatsCache::cached_files() const {
  std::lock_guard lk(mu_);
  return files_.size();
}

}  // namespace brinvel::usage