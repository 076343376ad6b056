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

namespace detail {

void add_day(std::map<std::string, DailyStat>& days, const std::string& date, std::uint64_t in, std::uint64_t out,
             double cost, std::uint64_t cache_creation, std::uint64_t cache_read) {
  auto& d = days[date];
  d.date = date;
  d.input_tokens += in;
  d.output_tokens += out;
  d.cost_usd += cost;
  d.cache_creation_tokens += cache_creation;
  d.cache_read_tokens += cache_read;
}

}  // namespace detail

namespace {

using detail::add_day;

// Whether a user line is a message a person wrote (not only tool results).
bool counts_as_user_message(const Json& record) {
  const Json* msg = object_member(record, "message");
  if (!msg) return true;
  auto c = msg->find("content");
  if (c == msg->end() || !c->is_array() || c->empty()) return true;
  bool tool_result = false;
  for (const auto& el : *c) {
    auto* t = str_member(el, "type");
    if (t && *t == "text") return true;
    if (t && *t == "tool_result") tool_result = true;
  }
  return !tool_result;
}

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

namespace {

template <class T, class K>
void sort_desc(std::vector<T>& v, K key) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) > key(b); });
}

std::vector<SessionTokenStats> claude_sessions_of(const std::vector<FileFigures>& files);

// The sessions of Codex's rollouts: a sub-agent's rollout counts with the
// session that started it, in that session's row. The row's model is the
// session's own rollout's (a sub-agent's only while that rollout is gone),
// its last request the latest of them all.
std::vector<std::pair<SessionTokenStats, std::map<std::string, ModelStat>>> codex_sessions_of(
    const std::vector<FileFigures>& files) {
  std::vector<std::pair<SessionTokenStats, std::map<std::string, ModelStat>>> out;
  std::unordered_map<std::string, size_t> at;
  for (bool subagents : {false, true})
    for (const auto& f : files) {
      const auto& fs = f.head.session;
      if (f.head.subagent != subagents) continue;
      auto [it, fresh] = at.try_emplace(fs.session_id, out.size());
      if (fresh) {
        out.emplace_back(fs, f.head.request_models);
        continue;
      }
      auto& [s, models] = out[it->second];
      s.input_tokens += fs.input_tokens;
      s.output_tokens += fs.output_tokens;
      s.cache_creation_tokens += fs.cache_creation_tokens;
      s.cache_read_tokens += fs.cache_read_tokens;
      s.total_cost_usd += fs.total_cost_usd;
      s.message_count += fs.message_count;
      if (s.project.empty()) s.project = fs.project;
      s.last_modified = std::max(s.last_modified, fs.last_modified);
      for (const auto& [date, d] : fs.daily_breakdown)
        add_day(s.daily_breakdown, date, d.input_tokens, d.output_tokens, d.cost_usd, d.cache_creation_tokens,
                d.cache_read_tokens);
      for (const auto& [name, rm] : f.head.request_models) {
        auto& m = models[name];
        m.model = name;
        m.input_tokens += rm.input_tokens;
        m.output_tokens += rm.output_tokens;
        m.cost_usd += rm.cost_usd;
      }
    }
  return out;
}

using Days = std::optional<std::pair<std::string, std::string>>;

// The session as far as its requests fall on the days: its figures summed
// from those days; no messages when none does.
SessionTokenStats session_within(const SessionTokenStats& s, const std::pair<std::string, std::string>& days) {
  SessionTokenStats out = s;
  out.input_tokens = out.output_tokens = out.cache_creation_tokens = out.cache_read_tokens = 0;
  out.total_cost_usd = 0;
  out.daily_breakdown.clear();
  for (const auto& [date, d] : s.daily_breakdown) {
    if (date < days.first || date > days.second) continue;
    out.daily_breakdown[date] = d;
    out.input_tokens += d.input_tokens;
    out.output_tokens += d.output_tokens;
    out.cache_creation_tokens += d.cache_creation_tokens;
    out.cache_read_tokens += d.cache_read_tokens;
    out.total_cost_usd += d.cost_usd;
  }
  if (out.daily_breakdown.empty()) out.message_count = 0;
  return out;
}

TokenStatsOverview aggregate(Agent agent, const std::vector<FileFigures>& files, const Days& within = std::nullopt) {
  TokenStatsOverview o;
  std::map<std::string, DailyStat> days;
  std::map<std::string, MonthlyStat> months;
  std::map<std::string, ProjectStat> projects;
  std::map<std::string, ModelStat> models;
  std::vector<const SessionTokenStats*> kept;
  // The sessions with the models of their requests (Codex; none for Claude Code).
  std::vector<SessionTokenStats> claude_sessions;
  std::vector<std::pair<SessionTokenStats, std::map<std::string, ModelStat>>> codex_sessions;
  std::vector<std::pair<const SessionTokenStats*, const std::map<std::string, ModelStat>*>> sessions;
  if (agent == Agent::ClaudeCode) {
    claude_sessions = claude_sessions_of(files);
    for (const auto& s : claude_sessions) sessions.emplace_back(&s, nullptr);
  } else {
    codex_sessions = codex_sessions_of(files);
    for (const auto& [s, models] : codex_sessions) sessions.emplace_back(&s, &models);
  }
  // Over some days only, every session is cut to them; a Codex session's
  // models then count as its own model, its requests being undated.
  std::forward_list<SessionTokenStats> cut;
  if (within)
    for (auto& [session, request_models] : sessions) {
      session = &cut.emplace_front(session_within(*session, *within));
      request_models = nullptr;
    }
  for (const auto& [session, request_models] : sessions) {
    const auto& s = *session;
    if (s.message_count == 0) continue;
    kept.push_back(&s);
    std::string pkey = s.project;
    if (agent == Agent::Codex && pkey.empty()) pkey = "unknown";
    auto& p = projects[pkey];
    p.project = pkey;
    p.input_tokens += s.input_tokens;
    p.output_tokens += s.output_tokens;
    p.cost_usd += s.total_cost_usd;
    p.session_count += 1;
    for (const auto& [date, d] : s.daily_breakdown) {
      add_day(days, date, d.input_tokens, d.output_tokens, d.cost_usd, d.cache_creation_tokens, d.cache_read_tokens);
      std::string mk = date.size() >= 7 ? date.substr(0, 7) : date;
      auto& m = months[mk];
      m.month = mk;
      m.input_tokens += d.input_tokens;
      m.output_tokens += d.output_tokens;
      m.cost_usd += d.cost_usd;
      m.cache_creation_tokens += d.cache_creation_tokens;
      m.cache_read_tokens += d.cache_read_tokens;
    }
    o.total_input_tokens += s.input_tokens;
    o.total_output_tokens += s.output_tokens;
    o.total_cache_creation_tokens += s.cache_creation_tokens;
    o.total_cache_read_tokens += s.cache_read_tokens;
    o.total_cost_usd += s.total_cost_usd;
    o.total_messages += s.message_count;
    if (agent == Agent::ClaudeCode || !request_models) {
      auto name = agent == Agent::ClaudeCode ? claude_model_display_name(s.model) : s.model;
      auto& m = models[name];
      m.model = name;
      m.input_tokens += s.input_tokens;
      m.output_tokens += s.output_tokens;
      m.cost_usd += s.total_cost_usd;
      m.session_count += 1;
    } else {
      for (const auto& [name, rm] : *request_models) {
        auto& m = models[name];
        m.model = name;
        m.input_tokens += rm.input_tokens;
        m.output_tokens += rm.output_tokens;
        m.cost_usd += rm.cost_usd;
      }
    }
  }
  if (agent == Agent::Codex && !within) {
    // A model's sessions are those it finished; counted once all requests are in.
    for (const auto* s : kept)
      if (auto it = models.find(s->model); it != models.end()) it->second.session_count += 1;
  }
  o.total_sessions = static_cast<std::uint32_t>(kept.size());
  for (auto& [k, m] : models) o.model_stats.push_back(std::move(m));
  sort_desc(o.model_stats, [](const ModelStat& m) { return m.cost_usd; });
  sort_desc(kept, [](const SessionTokenStats* s) { return s->total_cost_usd; });
  for (size_t i = 0; i < kept.size() && i < 50; ++i) {
    SessionTokenStats s = *kept[i];
    s.daily_breakdown.clear();
    o.session_stats.push_back(std::move(s));
  }
  for (auto& [k, d] : days) o.daily_stats.push_back(std::move(d));
  if (o.daily_stats.size() > 180) o.daily_stats.erase(o.daily_stats.begin(), o.daily_stats.end() - 180);
  for (auto& [k, m] : months) o.monthly_stats.push_back(std::move(m));
  for (auto& [k, p] : projects) o.project_stats.push_back(std::move(p));
  sort_desc(o.project_stats, [](const ProjectStat& p) { return p.cost_usd; });
  return o;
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

// What the statistics read of one Claude Code record.
struct ClaudeRecord {
  // Views into the line, or into `decoded` for a text that held escapes
  // (rare): most records then cost no allocation.
  std::optional<std::string_view> type, message_id, request_id, request_ref, request_session, session_id, model,
      timestamp;
  std::forward_list<std::string> decoded;
  std::optional<std::string_view> keep(std::optional<std::string> t) {
    if (!t) return std::nullopt;
    decoded.push_front(std::move(*t));
    return std::string_view(decoded.front());
  }
  // A string value as a view of the line when it holds no escape.
  std::optional<std::string_view> text_of(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.substr(1, v.size() - 2).find('\\') == std::string_view::npos)
      return v.substr(1, v.size() - 2);
    return keep(LightJson::text(v));
  }
  // The usage object (message.usage, else the top-level one) was there.
  bool has_usage = false;
  std::uint64_t in = 0, out = 0, cache_creation = 0, cache_read = 0;
  // A user record that is only tool results is no message of the person.
  bool user_message = true;
};

// The full parser's reading, for records the light one leaves alone.
std::optional<ClaudeRecord> claude_record_full(std::string_view line) {
  auto j = providers::parse_json_line(line);
  if (!j || !j->is_object()) return std::nullopt;
  ClaudeRecord r;
  auto text = [&r](const Json& o, const char* k) -> std::optional<std::string_view> {
    if (auto* s = str_member(o, k)) return r.keep(*s);
    return std::nullopt;
  };
  r.type = text(*j, "type");
  r.request_id = text(*j, "requestId");
  r.request_ref = text(*j, "requestRef");
  r.request_session = text(*j, "requestSessionId");
  r.session_id = text(*j, "sessionId");
  r.timestamp = text(*j, "timestamp");
  const Json* msg = object_member(*j, "message");
  if (msg) {
    r.message_id = text(*msg, "id");
    r.model = text(*msg, "model");
  }
  const Json* u = msg ? object_member(*msg, "usage") : nullptr;
  if (!u) u = object_member(*j, "usage");
  // A model call Claude Code records beside the transcript (a compaction's):
  // its request names the model, its answer the usage; an answer counts once,
  // by its own record's id.
  if (const Json* a = object_member(*j, "attachment"); a && !msg) {
    auto* kind = str_member(*a, "type");
    if (kind && *kind == "model_call") {
      if (const Json* sent = object_member(*a, "sent")) r.model = text(*sent, "model");
      if (const Json* came = object_member(*a, "came")) {
        r.message_id = text(*j, "uuid");
        u = object_member(*came, "usage");
      }
    }
  }
  if (u) {
    r.has_usage = true;
    r.in = counter(*u, "input_tokens");
    r.out = counter(*u, "output_tokens");
    r.cache_creation = counter(*u, "cache_creation_input_tokens");
    r.cache_read = counter(*u, "cache_read_input_tokens");
  }
  r.user_message = counts_as_user_message(*j);
  return r;
}

// The light reading (usage/light_json.h); `unsure` when the full parser has
// to read it. Each byte of the record is gone through once: the message and
// its content are read where the walk meets them.
std::optional<ClaudeRecord> claude_record_light(std::string_view line, bool& unsure) {
  unsure = false;
  ClaudeRecord r;
  std::string_view top_usage, usage;
  bool bad = false;
  auto read_usage = [&](std::string_view u) {
    r.has_usage = true;
    if (!LightJson::members(u, [&](std::string_view k, std::string_view v) {
          auto n = [&] { return LightJson::count(v).value_or(0); };
          if (k == "input_tokens") r.in = n();
          else if (k == "output_tokens") r.out = n();
          else if (k == "cache_creation_input_tokens") r.cache_creation = n();
          else if (k == "cache_read_input_tokens") r.cache_read = n();
        }))
      bad = true;
  };
  auto content = [&](std::string_view rest) -> size_t {
    bool any = false, text_block = false, tool_result = false;
    size_t n = LightJson::walk_elements(rest, [&](std::string_view, std::string_view el) -> size_t {
      any = true;
      if (el.empty() || el.front() != '{') return 0;
      size_t m = LightJson::walk(el, [&](std::string_view k, std::string_view v) -> size_t {
        if (k != "type") return 0;
        size_t len = LightJson::value_length(v);
        auto t = len ? r.text_of(v.substr(0, len)) : std::nullopt;
        if (t && *t == "text") text_block = true;
        if (t && *t == "tool_result") tool_result = true;
        return len;
      });
      if (m == 0) bad = true;
      return m;
    });
    r.user_message = !any || text_block || !tool_result;
    return n;
  };
  auto message = [&](std::string_view rest) -> size_t {
    return LightJson::walk(rest, [&](std::string_view k, std::string_view v) -> size_t {
      if (k == "content" && !v.empty() && v.front() == '[') return content(v);
      size_t len = LightJson::value_length(v);
      if (!len) return 0;
      auto val = v.substr(0, len);
      if (k == "id") r.message_id = r.text_of(val);
      else if (k == "model") r.model = r.text_of(val);
      else if (k == "usage") usage = val;
      return len;
    });
  };
  bool ok = LightJson::line_members_claim(line, [&](std::string_view k, std::string_view v) -> size_t {
    if (k == "message" && !v.empty() && v.front() == '{') {
      // A later "message" replaces an earlier one, as in the full parser.
      r.message_id.reset();
      r.model.reset();
      r.user_message = true;
      usage = {};
      size_t n = message(v);
      if (n == 0) bad = true;
      return n;
    }
    size_t len = LightJson::value_length(v);
    if (!len) return 0;
    auto val = v.substr(0, len);
    if (k == "type") r.type = r.text_of(val);
    else if (k == "requestId") r.request_id = r.text_of(val);
    else if (k == "requestRef") r.request_ref = r.text_of(val);
    else if (k == "requestSessionId") r.request_session = r.text_of(val);
    else if (k == "sessionId") r.session_id = r.text_of(val);
    else if (k == "timestamp") r.timestamp = r.text_of(val);
    else if (k == "usage") top_usage = val;
    return len;
  });
  if (ok && !bad) {
    if (LightJson::is_object(usage)) read_usage(usage);
    else if (LightJson::is_object(top_usage)) read_usage(top_usage);
  }
  if (!ok || bad) {
    unsure = true;
    return std::nullopt;
  }
  return r;
}

}  // namespace

std::string claude_reply_key(std::optional<std::string_view> message_id, std::optional<std::string_view> request_id,
                             std::optional<std::string_view> request_ref) {
  if (!message_id) return {};
  std::string key(*message_id);
  key.push_back(':');
  if (request_id) key.append(*request_id);
  else if (request_ref) key.append(*request_ref);
  return key;
}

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

using detail::goes_on_from;
using detail::set_mark;

// Takes a "cost-state" record as the file's agent count when it counts more
// than the one before.
void note_agent_count(std::string_view line, FileStats& f, const std::string& date) {
  auto j = providers::parse_json_line(line);
  if (!j || !j->is_object()) return;
  auto total = j->find("totalCostUSD");
  if (total == j->end() || !total->is_number() || !(total->get<double>() >= 0)) return;
  if (f.agent_count && f.agent_count->cost_usd > total->get<double>()) return;
  FileStats::AgentCount a;
  a.cost_usd = total->get<double>();
  if (const Json* models = object_member(*j, "modelUsage"))
    for (const auto& [name, m] : models->items()) {
      if (!m.is_object()) continue;
      a.in += counter(m, "inputTokens");
      a.out += counter(m, "outputTokens");
      a.cache_creation += counter(m, "cacheCreationInputTokens");
      a.cache_read += counter(m, "cacheReadInputTokens");
    }
  a.date = date;
  f.agent_count = std::move(a);
}

// Reads the Claude Code lines from the reader's position into `f`, which
// holds what the lines before gave (their replies and mark). False when a
// line adds to a reply read before (its cost would need that reply's model):
// the caller then reads the file whole. `dated_by_file` is set when a reply
// has no time of its own and takes the file's.
bool read_claude_lines(JsonlReader& reader, FileStats& f, const std::string& fallback_date, LineReading reading,
                       bool& dated_by_file) {
  auto& s = f.session;
  // Looked up by view: a repeated id costs no allocation.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_set<std::string, ViewHash, std::equal_to<>> seen_ids(f.mark.seen_ids.begin(), f.mark.seen_ids.end());
  std::unordered_map<std::string, size_t, ViewHash, std::equal_to<>> reply_at;
  for (size_t i = 0; i < f.replies.size(); ++i)
    if (!f.replies[i].key.empty()) reply_at.emplace(f.replies[i].key, i);
  const size_t earlier = f.replies.size();
  std::vector<std::string> reply_models;
  std::string model = f.mark.model;
  std::string_view line;
  while (reader.next(line)) {
    if (f.cwd.empty() && has_bytes(line, "\"cwd\"")) {
      if (auto j = providers::parse_json_line(line); j && j->is_object())
        if (auto it = j->find("cwd"); it != j->end() && it->is_string()) f.cwd = it->get<std::string>();
    }
    // Nearly every record names its type, so the records are read as they
    // come; only what the full parser had to read is held to the raw
    // markers a record must carry to count.
    bool unsure = true;
    std::optional<ClaudeRecord> rec;
    // The light reading does not go into attachments: a model call's is read whole.
    if (reading == LineReading::Light && !has_bytes(line, "\"model_call\"")) rec = claude_record_light(line, unsure);
    if (unsure) rec = claude_record_full(line);
    if (!rec) continue;
    if (rec->type && (!unsure || has_bytes(line, "\"type\""))) {
      const auto& t = *rec->type;
      if (t == "assistant") {
        if (!rec->message_id || seen_ids.find(*rec->message_id) == seen_ids.end()) {
          if (rec->message_id) seen_ids.emplace(*rec->message_id);
          s.message_count += 1;
        }
      } else if (t == "user" || t == "human") {
        if (rec->user_message) s.message_count += 1;
      }
    }
    if (rec->type && *rec->type == "cost-state") {
      note_agent_count(line, f, f.replies.empty() ? fallback_date : f.replies.back().date);
      continue;
    }
    if (!rec->message_id && !rec->request_id && !rec->model && !rec->has_usage) continue;
    // Error notes Claude Code writes itself carry no model of a reply.
    if (rec->model && !rec->model->empty() && *rec->model != "<synthetic>") model = *rec->model;
    if (!has_bytes(line, "\"usage\"")) continue;
    if (!rec->has_usage) continue;
    auto key = claude_reply_key(rec->message_id, rec->request_id, rec->request_ref);
    if (!key.empty()) {
      // Another line of a reply already met: its figures are the reply's
      // (an older stream wrote a smaller output count on its first lines).
      if (auto it = reply_at.find(key); it != reply_at.end()) {
        if (it->second < earlier) return false;
        auto& r = f.replies[it->second];
        r.in = std::max(r.in, rec->in);
        r.out = std::max(r.out, rec->out);
        r.cache_creation = std::max(r.cache_creation, rec->cache_creation);
        r.cache_read = std::max(r.cache_read, rec->cache_read);
        continue;
      }
      reply_at.emplace(key, f.replies.size());
    }
    ClaudeReply r;
    r.key = std::move(key);
    if (rec->timestamp) r.date = local_date_of(*rec->timestamp);
    // Dated by the file's time, a reply would move with it when the file
    // grows: such a file is read whole each time.
    if (r.date.empty()) {
      r.date = fallback_date;
      dated_by_file = true;
    }
    r.in = rec->in;
    r.out = rec->out;
    r.cache_creation = rec->cache_creation;
    r.cache_read = rec->cache_read;
    r.copied = rec->request_session && rec->session_id && *rec->request_session != *rec->session_id;
    f.replies.push_back(std::move(r));
    reply_models.push_back(model);
  }
  for (size_t i = earlier; i < f.replies.size(); ++i) {
    auto& r = f.replies[i];
    r.cost = claude_model_cost_usd(reply_models[i - earlier], r.in, r.out, r.cache_creation, r.cache_read);
  }
  s.model = model.empty() ? "unknown" : model;
  f.mark.model = std::move(model);
  f.mark.seen_ids.assign(seen_ids.begin(), seen_ids.end());
  return true;
}

std::string fallback_date_of(const std::string& last_modified) {
  if (last_modified.empty() || last_modified.find_first_not_of("0123456789") != std::string::npos) return {};
  try {
    return time_text::local(static_cast<std::time_t>(std::stoll(last_modified)), "%Y-%m-%d");
  } catch (...) {
    return {};
  }
}

}  // namespace

FileStats parse_claude_file_usage(const stdfs::path& path, const std::string& session_id, const std::string& project,
                                  const std::string& last_modified, LineReading reading) {
  FileStats f;
  auto& s = f.session;
  s.session_id = session_id;
  s.project = project;
  s.last_modified = last_modified;
  s.model = "unknown";
  auto reader = JsonlReader::open(path);
  if (!reader.ok()) return f;
  bool dated_by_file = false;
  read_claude_lines(*reader, f, fallback_date_of(last_modified), reading, dated_by_file);
  if (dated_by_file) f.mark = {};
  else set_mark(*reader, f.mark);
  if (f.mark.offset == 0) f.mark = {};
  return f;
}

FileStats parse_claude_file_usage_grown(const stdfs::path& path, const FileStats& before,
                                        const std::string& last_modified) {
  const auto whole = [&] {
    auto f = parse_claude_file_usage(path, before.session.session_id, before.session.project, last_modified);
    f.subagent = before.subagent;
    return f;
  };
  auto reader = JsonlReader::open(path);
  if (!reader.ok() || !goes_on_from(*reader, before)) return whole();
  FileStats f = before;
  f.session.last_modified = last_modified;
  reader->start_at(before.mark.offset);
  bool dated_by_file = false;
  if (!read_claude_lines(*reader, f, fallback_date_of(last_modified), LineReading::Light, dated_by_file) ||
      dated_by_file)
    return whole();
  set_mark(*reader, f.mark);
  if (f.mark.offset == 0) f.mark = {};
  return f;
}

namespace {

template <class Reply>
void add_reply(SessionTokenStats& s, const Reply& r) {
  s.input_tokens += r.in;
  s.output_tokens += r.out;
  s.cache_creation_tokens += r.cache_creation;
  s.cache_read_tokens += r.cache_read;
  s.total_cost_usd += r.cost;
  // A day's name is short enough to need no allocation of its own.
  if (!r.date.empty())
    add_day(s.daily_breakdown, std::string(r.date), r.in, r.out, r.cost, r.cache_creation, r.cache_read);
}

}  // namespace

SessionTokenStats parse_claude_session_usage(const stdfs::path& path, const std::string& session_id,
                                             const std::string& project, const std::string& last_modified) {
  auto f = parse_claude_file_usage(path, session_id, project, last_modified);
  for (const auto& r : f.replies) add_reply(f.session, r);
  return std::move(f.session);
}

std::vector<ClaudeReply> claude_replies_counted_with(const stdfs::path& transcript, const FileStats& own) {
  std::unordered_set<std::string> made_beside;
  if (std::any_of(own.replies.begin(), own.replies.end(), [](const ClaudeReply& r) { return r.copied; })) {
    std::error_code ec;
    for (stdfs::directory_iterator it(transcript.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const auto& p = it->path();
      std::error_code file_ec;
      if (p == transcript || p.extension() != ".jsonl" || !it->is_regular_file(file_ec)) continue;
      for (const auto& r : parse_claude_file_usage(p, {}, {}, {}).replies)
        if (!r.copied && !r.key.empty()) made_beside.insert(r.key);
    }
  }
  std::vector<ClaudeReply> out;
  for (const auto& r : own.replies)
    if (!r.copied || r.key.empty() || !made_beside.count(r.key)) out.push_back(r);
  return out;
}

namespace {

// Where Claude Code counted a session's spend itself, that count is the
// session's: what it spent beyond every reply its files hold (the calls it
// makes around a turn, which no line records) is added on the day of its
// count. A session's sub-agents and compactions are in its count as in its
// files, so the difference is taken over all of them. A fork's count carries
// on the count of the session it forked, which that session's own count
// holds already: a fork keeps to its replies.
void add_agent_counts(std::vector<SessionTokenStats>& sessions, const std::vector<FileFigures>& files,
                      const std::vector<size_t>& owner) {
  struct Sum {
    double cost = 0;
    std::uint64_t in = 0, out = 0, cache_creation = 0, cache_read = 0;
    std::string date;
    bool counted = false;
  };
  std::vector<Sum> agent(sessions.size()), held(sessions.size());
  ReplyView r;
  for (size_t i = 0; i < files.size(); ++i) {
    auto& h = held[owner[i]];
    bool fork = false;
    for (ReplyCursor c(files[i]); c.next(r);) {
      h.cost += r.cost;
      h.in += r.in;
      h.out += r.out;
      h.cache_creation += r.cache_creation;
      h.cache_read += r.cache_read;
      fork = fork || r.copied;
    }
    const auto& a = files[i].head.agent_count;
    if (!a || files[i].head.subagent || fork) continue;
    auto& s = agent[owner[i]];
    s.cost += a->cost_usd;
    s.in += a->in;
    s.out += a->out;
    s.cache_creation += a->cache_creation;
    s.cache_read += a->cache_read;
    s.date = std::max(s.date, a->date);
    s.counted = true;
  }
  auto beyond = [](std::uint64_t by_agent, std::uint64_t by_replies) {
    return by_agent > by_replies ? by_agent - by_replies : 0;
  };
  for (size_t k = 0; k < sessions.size(); ++k) {
    const auto &a = agent[k], &h = held[k];
    // Below a millionth of a dollar is the rounding of the agent's own sums.
    if (!a.counted || a.cost <= h.cost + 1e-6) continue;
    auto& s = sessions[k];
    const double cost = a.cost - h.cost;
    const auto in = beyond(a.in, h.in), out = beyond(a.out, h.out), cc = beyond(a.cache_creation, h.cache_creation),
               cr = beyond(a.cache_read, h.cache_read);
    s.input_tokens += in;
    s.output_tokens += out;
    s.cache_creation_tokens += cc;
    s.cache_read_tokens += cr;
    s.total_cost_usd += cost;
    if (!a.date.empty()) add_day(s.daily_breakdown, a.date, in, out, cost, cc, cr);
  }
}

// The sessions of Claude Code's files: each sub-agent's transcript counted
// with its session, and every reply once across all files. A reply a fork
// copied counts with the session that made it while that session's file is
// there, else with the first fork that holds it.
std::vector<SessionTokenStats> claude_sessions_of(const std::vector<FileFigures>& files) {
  std::vector<SessionTokenStats> out;
  std::unordered_map<std::string, size_t> at;
  std::vector<size_t> owner(files.size());
  std::uint64_t replies = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i].head;
    const auto& fs = file.session;
    replies += files[i].reply_count;
    auto key = fs.project + '/' + fs.session_id;
    auto it = at.find(key);
    if (it == at.end()) {
      it = at.emplace(key, out.size()).first;
      SessionTokenStats s;
      s.session_id = fs.session_id;
      s.project = fs.project;
      s.model = "unknown";
      out.push_back(std::move(s));
    }
    owner[i] = it->second;
    auto& s = out[it->second];
    // The project is shown by its path, which the records name; the folder's
    // name stands in only when none of its files says it.
    if (s.project == fs.project && !file.cwd.empty()) s.project = file.cwd;
    s.message_count += fs.message_count;
    if (file.subagent) continue;
    s.model = fs.model;
    s.last_modified = fs.last_modified;
  }
  // The keys counted, viewing the parts: one slot of a flat table per reply
  // of the store at most half full, not a node of a set each.
  size_t slots = 16;
  while (slots < 2 * replies) slots *= 2;
  std::vector<std::string_view> counted(slots);
  const std::hash<std::string_view> hash;
  auto first_time = [&](std::string_view key) {
    for (size_t at = hash(key) & (slots - 1);; at = (at + 1) & (slots - 1)) {
      if (counted[at].data() == nullptr) {
        counted[at] = key;
        return true;
      }
      if (counted[at] == key) return false;
    }
  };
  ReplyView r;
  for (bool copies : {false, true})
    for (size_t i = 0; i < files.size(); ++i)
      for (ReplyCursor c(files[i]); c.next(r);) {
        if (r.copied != copies) continue;
        if (!r.key.empty() && !first_time(r.key)) continue;
        add_reply(out[owner[i]], r);
      }
  add_agent_counts(out, files, owner);
  return out;
}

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
          const auto last_modified = f.has_mtime ? std::to_string(f.mtime_sec) : std::string();
          *fs = before ? parse_claude_file_usage_grown(f.path, *before->stats, last_modified)
                       : parse_claude_file_usage(f.path, f.subagent_of.value_or(claude_session_id(f.path)),
                                                 f.project, last_modified);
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
  auto overview = aggregate(agent_, figures, days);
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
