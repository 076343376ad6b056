#include "providers/pi/provider.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/uuid.h"
#include "providers/enhanced_path.h"
#include "providers/store_common.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kLongLine = 4096;

// The time of a message record as the interface shows it.
std::optional<std::string> message_time(const Json& record) {
  auto ts = record.find("timestamp");
  if (ts == record.end()) return std::nullopt;
  if (ts->is_string()) {
    const auto& s = ts->get_ref<const std::string&>();
    if (auto local = format_datetime_local(s)) return local;
    return s;
  }
  return local_time_from_ms_value(*ts);
}

// The role and text of a "message" record with a usable body.
struct PiMessage {
  std::string role;
  std::string text;
};
std::optional<PiMessage> message_of(const Json& record, bool any_role) {
  auto* type = str_member(record, "type");
  if (!type || *type != "message") return std::nullopt;
  auto m = record.find("message");
  if (m == record.end() || !m->is_object()) return std::nullopt;
  auto* role = str_member(*m, "role");
  if (!any_role && (!role || (*role != "user" && *role != "assistant"))) return std::nullopt;
  auto body = message_content_text(*m);
  if (!body) return std::nullopt;
  return PiMessage{role ? *role : std::string(), std::move(*body)};
}

struct DatedFile {
  stdfs::path path;
  FileTime time;
};

std::vector<DatedFile> jsonl_files_newest_first(const std::vector<stdfs::path>& folders) {
  std::vector<DatedFile> files;
  for (const auto& folder : folders) {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() != ".jsonl") continue;
      files.push_back({it->path(), file_mtime(it->path()).value_or(FileTime{})});
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const DatedFile& a, const DatedFile& b) { return a.time > b.time; });
  return files;
}

Result<std::vector<CliSession>> list_pi(const std::string& project, bool limit_to_30) {
  TRY_ASSIGN(auto dir, pi_sessions_dir());
  std::vector<CliSession> out;
  if (!is_dir(dir)) return out;
  std::vector<stdfs::path> folders;
  if (is_blank(project)) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return AppError::io(ec);
    for (; it != end; it.increment(ec)) {
      if (ec) return AppError::io(ec);
      if (is_dir(it->path())) folders.push_back(it->path());
    }
  } else {
    TRY_ASSIGN(auto folder, pi_project_sessions_dir(project));
    if (!folder) return out;
    folders.push_back(*folder);
  }
  auto files = jsonl_files_newest_first(folders);
  if (limit_to_30 && files.size() > 30) files.resize(30);
  for (const auto& f : files) {
    auto id = pi_session_id_of(f.path.filename().string());
    if (!id) continue;
    auto info = read_pi_session_info(f.path);
    auto file_time = local_time_from_epoch_seconds(f.time.sec);
    CliSession s;
    s.id = *id;
    s.provider_id = "pi";
    s.project_path = !is_blank(project) ? project : info.working_directory.value_or("");
    s.title = info.title;
    s.created_at = info.created_at.value_or(file_time);
    s.updated_at = file_time;
    s.message_count = info.message_count;
    s.file_path = f.path.string();
    out.push_back(std::move(s));
  }
  sort_newest_first(out);
  return out;
}

std::string utc_file_stamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, "-%03dZ", static_cast<int>(ms));
  return std::string(buf) + frac;
}

}  // namespace

Result<stdfs::path> pi_agent_dir() {
  if (auto v = env::get("PI_CODING_AGENT_DIR"); v && !is_blank(*v)) return stdfs::path(*v);
  auto home = env::home_dir();
  if (!home) return AppError::other("无法获取用户主目录");
  return *home / ".pi" / "agent";
}

Result<stdfs::path> pi_sessions_dir() {
  TRY_ASSIGN(auto dir, pi_agent_dir());
  return dir / "sessions";
}

std::string pi_project_dir_name(std::string_view project_path) {
  std::string s(project_path);
  for (auto& c : s)
    if (c == '/' || c == '\\' || c == ':') c = '-';
  return "--" + s + "--";
}

Result<std::optional<stdfs::path>> pi_project_sessions_dir(const std::string& project_path) {
  TRY_ASSIGN(auto dir, pi_sessions_dir());
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  auto name = pi_project_dir_name(project_path);
  if (is_dir(dir / name)) return std::optional<stdfs::path>(dir / name);
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return std::optional<stdfs::path>{};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto n = it->path().filename().string();
    if (!is_dir(it->path())) continue;
    if (n == name || (n.find(name) != std::string::npos && n.size() <= 2 * name.size()))
      return std::optional<stdfs::path>(it->path());
  }
  return std::optional<stdfs::path>{};
}

Result<std::optional<stdfs::path>> pi_find_session_file(const std::string& project_path, const std::string& session_id) {
  TRY_ASSIGN(auto dir, pi_sessions_dir());
  const std::string suffix = "_" + session_id + ".jsonl";
  auto find_in = [&](const stdfs::path& folder) -> std::optional<stdfs::path> {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (text::ends_with(it->path().filename().string(), suffix)) return it->path();
    }
    return std::nullopt;
  };
  TRY_ASSIGN(auto project_dir, pi_project_sessions_dir(project_path));
  if (project_dir)
    if (auto f = find_in(*project_dir)) return f;
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return std::optional<stdfs::path>{};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_dir(it->path())) continue;
    if (auto f = find_in(it->path())) return f;
  }
  return std::optional<stdfs::path>{};
}

std::optional<TokenUsage> parse_pi_usage(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto m = record.find("message");
  if (m == record.end() || !m->is_object()) return std::nullopt;
  auto u = m->find("usage");
  if (u == m->end() || !u->is_object()) return std::nullopt;
  auto in = uint_member(*u, "input");
  auto out = uint_member(*u, "output");
  if (!in || !out) return std::nullopt;
  TokenUsage t;
  t.input_tokens = *in;
  t.output_tokens = *out;
  t.cache_creation_tokens = uint_member(*u, "cacheWrite");
  t.cache_read_tokens = uint_member(*u, "cacheRead");
  if (auto c = u->find("cost"); c != u->end() && c->is_object())
    if (auto total = c->find("total"); total != c->end() && total->is_number()) t.cost_usd = total->get<double>();
  return t;
}

std::optional<std::string> pi_session_id_of(const std::string& file_name) {
  auto stem = strip_jsonl_suffix(file_name);
  auto us = stem.rfind('_');
  if (us == std::string::npos || us + 1 >= stem.size()) return std::nullopt;
  return stem.substr(us + 1);
}

PiSessionInfo read_pi_session_info(const stdfs::path& file) {
  PiSessionInfo info;
  auto reader = LineReader::open(file);
  if (!reader.ok()) return info;
  std::optional<std::string> name, first_user;
  std::string line;
  while (reader->next(line)) parse_pi_session_lines(line, info, name, first_user);
  apply_clean_title(info, name, first_user);
  return info;
}

Result<std::optional<std::string>> PiProvider::detect_version() const {
  process::Command cmd("pi", {"--version"});
  apply_enhanced_path(cmd);
  if (auto out = run_detect_command_with_timeout(cmd, 5))
    if (auto v = parse_cli_version(*out)) return std::optional<std::string>(*v);
  return probe_version_via_which("pi");
}

Result<SpawnConfig> PiProvider::spawn_config(const SpawnOptions& o) const {
  SpawnConfig c;
  c.command = "pi";
  switch (o.mode) {
    case SpawnMode::New:
      if (o.resume_session_id) c.args.insert(c.args.end(), {"--session-id", *o.resume_session_id});
      break;
    case SpawnMode::Resume:
      if (o.resume_session_id) c.args.insert(c.args.end(), {"--session", *o.resume_session_id});
      else c.args.push_back("--resume");
      break;
    case SpawnMode::WithPrompt:
      if (o.initial_prompt) c.args.push_back(*o.initial_prompt);
      break;
  }
  if (o.model) c.args.insert(c.args.end(), {"--model", *o.model});
  c.env = o.env_overrides;
  c.cwd = o.project_path;
  return c;
}

Result<std::optional<stdfs::path>> PiProvider::sessions_dir() const {
  TRY_ASSIGN(auto dir, pi_sessions_dir());
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(dir);
}

Result<bool> PiProvider::session_exists(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, pi_find_session_file(project, sid));
  return f.has_value();
}

Result<SessionState> PiProvider::session_state(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto found, session_exists(sid, project));
  return found ? SessionState::Found : SessionState::Missing;
}

Result<std::optional<std::string>> PiProvider::clone_session(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto src, pi_find_session_file(project, sid));
  if (!src || !src->has_parent_path()) return std::optional<std::string>{};
  auto new_id = uuid::new_v4();
  auto target = src->parent_path() / (utc_file_stamp() + "_" + new_id + ".jsonl");
  TRY(write_rewritten_jsonl(*src, target, [&](nlohmann::json& j) {
    if (j.is_object())
      if (auto t = j.find("type"); t != j.end() && t->is_string() && *t == "session") j["id"] = new_id;
  }));
  return std::optional<std::string>(new_id);
}

Result<std::optional<std::string>> PiProvider::detect_latest_session(const std::string& project) const {
  TRY_ASSIGN(auto folder, pi_project_sessions_dir(project));
  if (!folder) return std::optional<std::string>{};
  return newest_jsonl_session_id(*folder, [](const std::string& name) { return pi_session_id_of(name); });
}

Result<std::vector<CliSession>> PiProvider::list_sessions(const std::string& project) const { return list_pi(project, true); }

Result<std::vector<CliSession>> PiProvider::list_all_sessions() const {
  TRY_ASSIGN(auto all, list_pi(std::string(), false));
  std::erase_if(all, [](const CliSession& s) { return is_blank(s.project_path); });
  return all;
}

Result<std::vector<CliSession>> PiProvider::list_all_sessions_with_hints(const std::vector<std::string>&) const {
  return list_all_sessions();
}

Result<std::vector<CliMessage>> PiProvider::read_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, pi_find_session_file(project, sid));
  std::vector<CliMessage> out;
  if (!f) return out;
  TRY_ASSIGN(auto reader, LineReader::open(*f));
  std::string line;
  while (reader.next(line)) {
    auto j = parse_json_line(line);
    if (!j || !j->is_object()) continue;
    auto m = message_of(*j, false);
    if (!m || m->text.empty()) continue;
    out.push_back({m->role == "user" ? "human" : "assistant", m->text, message_time(*j), parse_pi_usage(*j)});
  }
  return out;
}

Result<std::uint64_t> PiProvider::count_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  return static_cast<std::uint64_t>(msgs.size());
}

Result<std::optional<std::string>> PiProvider::session_title(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, pi_find_session_file(project, sid));
  if (!f) return std::optional<std::string>{};
  return read_pi_session_info(*f).title;
}

Result<std::string> PiProvider::export_markdown(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  if (msgs.empty()) return AppError::other("会话 " + sid + " 没有可导出的对话内容");
  TRY_ASSIGN(auto title, session_title(sid, project));
  std::string md = markdown_export_head(title.value_or("Pi 会话"), project, sid, msgs.size());
  md += "---\n\n";
  append_markdown_labelled_turns(md, msgs, "Pi");
  return md;
}

Result<std::vector<ProviderSearchResult>> PiProvider::search_sessions(const std::string& query,
                                                                      std::size_t max_results) const {
  TRY_ASSIGN(auto dir, pi_sessions_dir());
  std::vector<ProviderSearchResult> out;
  const std::string needle = text::fold_case(query);
  if (!is_dir(dir) || needle.empty() || max_results == 0) return out;
  std::map<std::string, PiSessionInfo> infos;
  TRY(for_each_jsonl_in_subfolders(dir, [&](const stdfs::path&, const stdfs::path& file) {
    auto id = pi_session_id_of(file.filename().string());
    if (!id) return true;
    auto reader = LineReader::open(file);
    if (!reader.ok()) return true;
    std::string line;
    while (reader->next(line)) {
      if (line.size() > kLongLine || is_blank(line)) continue;
      auto j = parse_json_line(line);
      if (!j || !j->is_object()) continue;
      auto m = message_of(*j, true);
      if (!m || text::fold_case(m->text).find(needle) == std::string::npos) continue;
      auto key = file.string();
      auto info = infos.find(key);
      if (info == infos.end()) info = infos.emplace(key, read_pi_session_info(file)).first;
      ProviderSearchResult r;
      r.session_id = *id;
      r.provider_id = "pi";
      r.project_path = info->second.working_directory.value_or("");
      r.title = info->second.title;
      r.matched_text = search_excerpt(m->text, needle);
      r.context = r.project_path;
      r.timestamp = message_time(*j);
      out.push_back(std::move(r));
      if (out.size() >= max_results) return false;
    }
    return true;
  }));
  return out;
}

Result<std::optional<TokenUsage>> PiProvider::token_usage(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, pi_find_session_file(project, sid));
  if (!f) return std::optional<TokenUsage>{};
  TRY_ASSIGN(auto reader, LineReader::open(*f));
  std::optional<TokenUsage> sum;
  std::string line;
  while (reader.next(line)) {
    auto j = parse_json_line(line);
    if (!j) continue;
    auto u = parse_pi_usage(*j);
    if (!u) continue;
    add_token_usage(sum, *u);
  }
  return sum;
}

Result<std::optional<stdfs::path>> PiProvider::session_file_path(const std::string& sid, const std::string& project) const {
  return pi_find_session_file(project, sid);
}

std::vector<ModelInfo> PiProvider::models() const {
  return {{"anthropic/claude-sonnet-5", "Claude Sonnet 5", true}, {"anthropic/claude-opus-5", "Claude Opus 5", false},
          {"openai/gpt-6-astra", "GPT-6 Astra", false},          {"google/gemini-3.8-flash", "Gemini 3.8 Flash", false},
          {"deepseek/deepseek-flash", "DeepSeek V4.1 Flash", false}, {"kimi-coding/k3", "Kimi K3", false},
          {"xai/grok-4.6", "Grok 4.6", false}};
}

}  // namespace brinvel::providers
