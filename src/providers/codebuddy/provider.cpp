#include "providers/codebuddy/provider.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/uuid.h"
#include "providers/enhanced_path.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kLongLine = 4096;

bool is_plain_file_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::optional<std::string> message_time(const Json& record) {
  auto ts = record.find("timestamp");
  if (ts == record.end()) return std::nullopt;
  if (ts->is_string()) return ts->get<std::string>();
  return local_time_from_ms_value(*ts);
}

struct BuddyMessage {
  std::string role;  // as the interface names it
  std::string text;
};
// A "message" record with a text; `any_role` also accepts roles the interface does not show.
std::optional<BuddyMessage> message_of(const Json& record, bool any_role) {
  auto* type = str_member(record, "type");
  if (!type || *type != "message") return std::nullopt;
  auto* role = str_member(record, "role");
  std::string r;
  if (role && (*role == "user" || *role == "human")) r = "human";
  else if (role && *role == "assistant") r = "assistant";
  else if (!any_role) return std::nullopt;
  auto body = json_message_content(record);
  if (!body) return std::nullopt;
  return BuddyMessage{r, std::move(*body)};
}

struct FileFacts {
  std::optional<std::string> cwd;
  std::optional<std::string> created_at;
  std::optional<std::string> title;
  std::uint32_t message_count = 0;
};

FileFacts read_facts(const stdfs::path& file) {
  FileFacts f;
  auto reader = LineReader::open(file);
  if (!reader.ok()) return f;
  std::optional<std::string> ai, summary, first_user;
  std::string line;
  while (reader->next(line)) {
    auto j = parse_json_line(line);
    if (!j || !j->is_object()) continue;
    if (!f.cwd)
      if (auto* c = str_member(*j, "cwd"); c && !c->empty()) f.cwd = *c;
    if (!f.created_at)
      if (auto ts = j->find("timestamp"); ts != j->end() && ts->is_number_integer()) f.created_at = local_time_from_ms_value(*ts).value_or("");
    claude_title_from_line(line, ai, summary, first_user);
    if (message_of(*j, false)) ++f.message_count;
  }
  f.title = clean_title_text(summary, first_user, ai);
  return f;
}

Result<std::optional<std::string>> title_of_file(const stdfs::path& file) {
  auto reader = LineReader::open(file);
  if (!reader.ok()) return reader.error();
  std::optional<std::string> ai, summary, first_user;
  std::string line;
  while (reader->next(line))
    if (claude_title_from_line(line, ai, summary, first_user)) break;
  return clean_title_text(summary, first_user, ai);
}

struct DatedFile {
  stdfs::path path;
  FileTime time;
};

Result<std::vector<CliSession>> list_buddy(const std::string& project, bool limit_to_30) {
  TRY_ASSIGN(auto dir, codebuddy_projects_dir());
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
    TRY_ASSIGN(auto folder, codebuddy_project_sessions_dir(project));
    if (!folder) return out;
    folders.push_back(*folder);
  }
  std::vector<DatedFile> files;
  for (const auto& folder : folders) {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() == ".jsonl") files.push_back({it->path(), file_mtime(it->path()).value_or(FileTime{})});
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const DatedFile& a, const DatedFile& b) { return a.time > b.time; });
  if (limit_to_30 && files.size() > 30) files.resize(30);
  for (const auto& f : files) {
    auto facts = read_facts(f.path);
    auto file_time = local_time_from_epoch_seconds(f.time.sec);
    CliSession s;
    s.id = f.path.stem().string();
    s.provider_id = "codebuddy";
    s.project_path = !is_blank(project) ? project : facts.cwd.value_or("");
    s.title = facts.title;
    s.created_at = facts.created_at && !facts.created_at->empty() ? *facts.created_at : file_time;
    s.updated_at = file_time;
    s.message_count = facts.message_count;
    s.file_path = f.path.string();
    out.push_back(std::move(s));
  }
  sort_newest_first(out);
  return out;
}

}  // namespace

Result<stdfs::path> codebuddy_config_dir() {
  if (auto v = env::get("CODEBUDDY_CONFIG_DIR"); v && !is_blank(*v)) return stdfs::path(*v);
  auto home = env::home_dir();
  if (!home) return AppError::other("无法获取用户主目录");
  return *home / ".codebuddy";
}

Result<stdfs::path> codebuddy_projects_dir() {
  TRY_ASSIGN(auto dir, codebuddy_config_dir());
  return dir / "projects";
}

std::string codebuddy_project_dir_name(std::string_view project_path) {
  std::string s(project_path);
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  for (auto& c : s)
    if (c == '/' || c == '\\' || c == ':') c = '-';
  std::string out;
  for (char c : s)
    if (c != '-' || out.empty() || out.back() != '-') out.push_back(c);
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

Result<std::optional<stdfs::path>> codebuddy_project_sessions_dir(const std::string& project_path) {
  TRY_ASSIGN(auto dir, codebuddy_projects_dir());
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  auto name = codebuddy_project_dir_name(project_path);
  if (!name.empty() && is_dir(dir / name)) return std::optional<stdfs::path>(dir / name);
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return std::optional<stdfs::path>{};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_dir(it->path())) continue;
    auto n = it->path().filename().string();
    if (n == name || (n.find(name) != std::string::npos && n.size() <= 2 * name.size()))
      return std::optional<stdfs::path>(it->path());
  }
  return std::optional<stdfs::path>{};
}

Result<std::optional<stdfs::path>> codebuddy_find_session_file(const std::string& project_path,
                                                              const std::string& session_id) {
  TRY_ASSIGN(auto dir, codebuddy_projects_dir());
  if (!is_plain_file_name(session_id)) return std::optional<stdfs::path>{};
  const auto name = session_id + ".jsonl";
  TRY_ASSIGN(auto folder, codebuddy_project_sessions_dir(project_path));
  if (folder && path_present(*folder / name)) return std::optional<stdfs::path>(*folder / name);
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return std::optional<stdfs::path>{};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_dir(it->path()) && path_present(it->path() / name)) return std::optional<stdfs::path>(it->path() / name);
  }
  return std::optional<stdfs::path>{};
}

std::optional<TokenUsage> extract_usage_tokens(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto object_at = [](const Json& v, const char* a, const char* b) -> const Json* {
    auto x = v.find(a);
    if (x == v.end() || !x->is_object()) return nullptr;
    auto y = x->find(b);
    if (y == x->end() || !y->is_object()) return nullptr;
    return &*y;
  };
  if (auto* u = object_at(record, "message", "usage")) {
    auto in = uint_member(*u, "input_tokens"), out = uint_member(*u, "output_tokens");
    if (in && out) {
      TokenUsage t;
      t.input_tokens = *in;
      t.output_tokens = *out;
      t.cache_creation_tokens = uint_member(*u, "cache_creation_input_tokens");
      t.cache_read_tokens = uint_member(*u, "cache_read_input_tokens");
      return t;
    }
  }
  if (auto* u = object_at(record, "providerData", "usage")) {
    auto in = uint_member(*u, "inputTokens"), out = uint_member(*u, "outputTokens");
    if (in && out) {
      TokenUsage t;
      t.input_tokens = *in;
      t.output_tokens = *out;
      std::uint64_t cached = 0;
      if (auto d = u->find("inputTokensDetails"); d != u->end() && d->is_array())
        for (const auto& item : *d) cached += uint_member(item, "cached_tokens").value_or(0);
      if (cached != 0) t.cache_read_tokens = cached;
      return t;
    }
  }
  if (auto* u = object_at(record, "providerData", "rawUsage")) {
    auto in = uint_member(*u, "prompt_tokens"), out = uint_member(*u, "completion_tokens");
    if (in && out) {
      TokenUsage t;
      t.input_tokens = *in;
      t.output_tokens = *out;
      t.cache_creation_tokens = uint_member(*u, "prompt_cache_write_tokens");
      t.cache_read_tokens = uint_member(*u, "prompt_cache_hit_tokens");
      return t;
    }
  }
  return std::nullopt;
}

Result<std::optional<std::string>> CodeBuddyProvider::detect_version() const {
  process::Command cmd("codebuddy", {"--version"});
  apply_enhanced_path(cmd);
  if (auto out = run_detect_command_with_timeout(cmd, 5))
    if (auto v = parse_cli_version(*out)) return std::optional<std::string>(*v);
  return probe_version_via_which("codebuddy");
}

Result<SpawnConfig> CodeBuddyProvider::spawn_config(const SpawnOptions& o) const {
  SpawnConfig c;
  c.command = "codebuddy";
  if (o.mode == SpawnMode::Resume) {
    c.args.push_back("--resume");
    if (o.resume_session_id) c.args.push_back(*o.resume_session_id);
  } else if (o.mode == SpawnMode::WithPrompt && o.initial_prompt) {
    c.args.push_back(*o.initial_prompt);
  }
  if (o.model) c.args.insert(c.args.end(), {"--model", *o.model});
  c.env = o.env_overrides;
  c.cwd = o.project_path;
  return c;
}

Result<std::optional<stdfs::path>> CodeBuddyProvider::sessions_dir() const {
  TRY_ASSIGN(auto dir, codebuddy_projects_dir());
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(dir);
}

Result<bool> CodeBuddyProvider::session_exists(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, codebuddy_find_session_file(project, sid));
  return f.has_value();
}

Result<SessionState> CodeBuddyProvider::session_state(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto found, session_exists(sid, project));
  return found ? SessionState::Found : SessionState::Missing;
}

Result<std::optional<std::string>> CodeBuddyProvider::clone_session(const std::string& sid,
                                                                    const std::string& project) const {
  TRY_ASSIGN(auto src, codebuddy_find_session_file(project, sid));
  if (!src || !src->has_parent_path()) return std::optional<std::string>{};
  auto new_id = uuid::new_v4();
  auto target = src->parent_path() / (new_id + ".jsonl");
  TRY(write_rewritten_jsonl(*src, target, [&](nlohmann::json& j) {
    if (j.is_object() && j.contains("sessionId")) j["sessionId"] = new_id;
  }));
  return std::optional<std::string>(new_id);
}

Result<std::optional<std::string>> CodeBuddyProvider::detect_latest_session(const std::string& project) const {
  TRY_ASSIGN(auto folder, codebuddy_project_sessions_dir(project));
  if (!folder) return std::optional<std::string>{};
  return newest_jsonl_session_id(*folder, [](const std::string& name) -> std::optional<std::string> {
    return strip_jsonl_suffix(name);
  });
}

Result<std::vector<CliSession>> CodeBuddyProvider::list_sessions(const std::string& project) const {
  return list_buddy(project, true);
}

Result<std::vector<CliSession>> CodeBuddyProvider::list_all_sessions() const {
  TRY_ASSIGN(auto all, list_buddy(std::string(), false));
  std::erase_if(all, [](const CliSession& s) { return is_blank(s.project_path); });
  return all;
}

Result<std::vector<CliSession>> CodeBuddyProvider::list_all_sessions_with_hints(const std::vector<std::string>&) const {
  return list_all_sessions();
}

Result<std::vector<CliMessage>> CodeBuddyProvider::read_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, codebuddy_find_session_file(project, sid));
  std::vector<CliMessage> out;
  if (!f) return out;
  TRY_ASSIGN(auto reader, LineReader::open(*f));
  std::string line;
  while (reader.next(line)) {
    auto j = parse_json_line(line);
    if (!j || !j->is_object()) continue;
    auto m = message_of(*j, false);
    if (!m || m->text.empty()) continue;
    out.push_back({m->role, m->text, message_time(*j), extract_usage_tokens(*j)});
  }
  return out;
}

Result<std::uint64_t> CodeBuddyProvider::count_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  return static_cast<std::uint64_t>(msgs.size());
}

Result<std::optional<std::string>> CodeBuddyProvider::session_title(const std::string& sid,
                                                                    const std::string& project) const {
  TRY_ASSIGN(auto f, codebuddy_find_session_file(project, sid));
  if (!f) return std::optional<std::string>{};
  return title_of_file(*f);
}

Result<std::string> CodeBuddyProvider::export_markdown(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  TRY_ASSIGN(auto title, session_title(sid, project));
  std::string md = "# " + title.value_or("CodeBuddy 会话 " + sid) + "\n\n";
  md += "- 会话 ID：`" + sid + "`\n";
  md += "- 项目路径：`" + project + "`\n\n---\n\n";
  append_markdown_labelled_turns(md, msgs, "CodeBuddy");
  return md;
}

Result<std::vector<ProviderSearchResult>> CodeBuddyProvider::search_sessions(const std::string& query,
                                                                            std::size_t max_results) const {
  TRY_ASSIGN(auto dir, codebuddy_projects_dir());
  std::vector<ProviderSearchResult> out;
  const std::string needle = text::fold_case(query);
  if (!is_dir(dir) || needle.empty() || max_results == 0) return out;
  std::map<std::string, std::optional<std::string>> titles;
  TRY(for_each_jsonl_in_subfolders(dir, [&](const stdfs::path& folder, const stdfs::path& file) {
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
      auto title = titles.find(key);
      if (title == titles.end()) {
        auto t = title_of_file(file);
        title = titles.emplace(key, t.ok() ? *t : std::nullopt).first;
      }
      ProviderSearchResult r;
      r.session_id = strip_jsonl_suffix(file.filename().string());
      r.provider_id = "codebuddy";
      auto* cwd = str_member(*j, "cwd");
      r.project_path = cwd ? *cwd : folder.filename().string();
      r.title = title->second;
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

Result<std::optional<TokenUsage>> CodeBuddyProvider::token_usage(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, codebuddy_find_session_file(project, sid));
  if (!f) return std::optional<TokenUsage>{};
  TRY_ASSIGN(auto reader, LineReader::open(*f));
  std::optional<TokenUsage> sum;
  std::set<std::string> seen;
  std::string line;
  while (reader.next(line)) {
    auto j = parse_json_line(line);
    if (!j || !j->is_object()) continue;
    auto u = extract_usage_tokens(*j);
    if (!u) continue;
    // Streaming writes one message's usage on several records; the first counts.
    if (auto pd = j->find("providerData"); pd != j->end() && pd->is_object())
      if (auto* mid = str_member(*pd, "messageId"); mid && !seen.insert(*mid).second) continue;
    add_token_usage(sum, *u);
  }
  return sum;
}

Result<std::optional<stdfs::path>> CodeBuddyProvider::session_file_path(const std::string& sid,
                                                                        const std::string& project) const {
  return codebuddy_find_session_file(project, sid);
}

std::vector<ModelInfo> CodeBuddyProvider::models() const {
  return {{"hy3", "混元 3（hy3）", true},
          {"glm-5.2", "GLM-5.2", false},
          {"glm-5.1", "GLM-5.1", false},
          {"glm-5v-turbo", "GLM-5V Turbo（多模态）", false},
          {"minimax-m3", "MiniMax M3", false},
          {"minimax-m2.7", "MiniMax M2.7", false},
          {"kimi-k3-1", "Kimi K3.1", false},
          {"kimi-k2.7", "Kimi K2.7", false},
          {"kimi-k2.6", "Kimi K2.6", false},
          {"deepseek-v4-pro", "DeepSeek V4 Pro", false},
          {"deepseek-v4-flash", "DeepSeek V4 Flash", false}};
}

}  // namespace brinvel::providers
