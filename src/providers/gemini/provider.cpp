#include "providers/gemini/provider.h"
#include "agents/paths.h"

#include <fnmatch.h>

#include <algorithm>
#include <map>

#include "base/casefold.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/text.h"
#include "providers/enhanced_path.h"
#include "providers/jsonl_reader.h"
#include "providers/jsonl_scan.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kRetiredText =
    "Gemini CLI 已于 2026-06-18 停止为消费者提供服务，请改用 Antigravity（agy）。历史 Gemini 会话仍可查看 / 搜索 / 导出。";

bool is_dialogue_type(const std::string& t) { return t == "user" || t == "gemini" || t == "assistant" || t == "model"; }

bool is_chat_file_name(const std::string& name) {
  for (const char* pattern : kGeminiChatFilePatterns)
    if (::fnmatch(pattern, name.c_str(), 0) == 0) return true;
  return false;
}

std::vector<stdfs::path> json_files_in(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_chat_file_name(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

// The text of a message: its content, a text or (in the JSON lines layout)
// a list of parts whose texts are joined.
std::optional<std::string> message_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::string out;
  bool any = false;
  for (const auto& part : content)
    if (auto* t = str_member(part, "text")) {
      if (any) out += "\n";
      out += *t;
      any = true;
    }
  if (!any) return std::nullopt;
  return out;
}

// The context Gemini CLI sends as the first user message of a chat is none
// of the user's words.
bool injected_context(const Json& message) {
  auto* t = str_member(message, "type");
  auto* c = str_member(message, "content");
  return t && *t == "user" && c && text::starts_with(text::trim(*c), "<session_context>");
}

// A chat as one document whichever layout wrote it: the JSON lines layout
// starts with the session's header, then has records of messages and
// {"$set": {...}} lines that replace members (the messages included); every
// message's content becomes its text, and the injected context is dropped.
std::optional<Json> read_chat(const stdfs::path& file) {
  std::optional<Json> doc;
  if (file.extension() == ".jsonl") {
    auto reader = JsonlReader::open(file);
    if (!reader.ok()) return std::nullopt;
    Json value = Json::object();
    Json messages = Json::array();
    std::string_view line;
    bool header = false;
    while (reader->next(line)) {
      auto j = parse_json_line(line);
      if (!j || !j->is_object()) continue;
      if (auto set = j->find("$set"); set != j->end() && set->is_object()) {
        for (const auto& [k, v] : set->items()) {
          if (k == "messages" && v.is_array()) messages = v;
          else value[k] = v;
        }
      } else if (j->contains("type") && j->contains("id")) {
        messages.push_back(std::move(*j));
      } else if (!header) {
        for (const auto& [k, v] : j->items()) value[k] = v;
        header = true;
      }
    }
    if (!header && messages.empty()) return std::nullopt;
    value["messages"] = std::move(messages);
    doc = std::move(value);
  } else {
    doc = read_json_file(file);
  }
  if (!doc || !doc->is_object()) return doc;
  auto msgs = doc->find("messages");
  if (msgs == doc->end() || !msgs->is_array()) return doc;
  Json kept = Json::array();
  for (auto& m : *msgs) {
    if (auto c = m.find("content"); c != m.end() && !c->is_string())
      if (auto t = message_text(*c)) *c = *t;
    if (!injected_context(m)) kept.push_back(std::move(m));
  }
  *msgs = std::move(kept);
  return doc;
}

// The short names Gemini CLI 0.61 gives projects' folders under tmp/,
// by project path (projects.json in its home).
std::map<std::string, std::string> short_project_names(const stdfs::path& home) {
  std::map<std::string, std::string> out;
  auto j = read_json_file(home / "projects.json");
  if (!j || !j->is_object()) return out;
  auto projects = j->find("projects");
  if (projects == j->end() || !projects->is_object()) return out;
  for (const auto& [path, name] : projects->items())
    if (name.is_string()) out.emplace(path, name.get<std::string>());
  return out;
}

// A name projects.json gives that is one folder of tmp/, nothing above it.
bool is_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string trimmed_project(std::string_view project_path) {
  std::string p(text::trim(project_path));
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

CliSession gemini_session_of(const stdfs::path& file, const Json& value, std::string project_path) {
  CliSession s;
  s.id = gemini_session_id(value, file);
  s.provider_id = "gemini";
  s.project_path = std::move(project_path);
  // The chat's own start, which a copy of the file keeps; its file's birth
  // when it names none.
  std::optional<std::time_t> started;
  if (auto* t = str_member(value, "startTime")) started = parse_rfc3339(*t);
  s.created_at = local_time_text(started ? started : file_birth_time(file));
  s.updated_at = local_time_text(file_modified_time(file));
  s.title = first_message_preview(value);
  s.message_count = gemini_message_count(value);
  s.file_path = file.string();
  return s;
}

// The first of the three containers that carries token counts.
std::optional<TokenUsage> usage_of(const Json& value) {
  for (const char* container : {"usage", "tokens", "statistics"}) {
    auto c = value.find(container);
    if (c == value.end() || !c->is_object()) continue;
    auto first = [&](std::initializer_list<const char*> keys) -> std::optional<std::uint64_t> {
      for (const char* k : keys)
        if (auto v = uint_member(*c, k)) return v;
      return std::nullopt;
    };
    auto in = first({"input_tokens", "inputTokens", "promptTokens"});
    auto out = first({"output_tokens", "outputTokens", "candidatesTokens"});
    if (!in && !out) continue;
    TokenUsage t;
    t.input_tokens = in.value_or(0);
    t.output_tokens = out.value_or(0);
    return t;
  }
  return std::nullopt;
}

// One row a session: resuming a chat may leave another file of it holding
// only its header; the row with the most messages stands for it.
void keep_one_per_session(std::vector<CliSession>& rows) {
  std::map<std::string, size_t> at;
  std::vector<CliSession> out;
  for (auto& r : rows) {
    auto [it, fresh] = at.emplace(r.id, out.size());
    if (fresh) out.push_back(std::move(r));
    else if (r.message_count > out[it->second].message_count) out[it->second] = std::move(r);
  }
  rows = std::move(out);
}

}  // namespace

Result<stdfs::path> gemini_tmp_dir() {
  TRY_ASSIGN(auto home, agents::gemini_home_dir());
  return home / "tmp";
}

std::string gemini_project_hash(std::string_view project_path) { return hash::sha256_hex(trimmed_project(project_path)); }

std::vector<stdfs::path> all_gemini_session_files() {
  auto tmp = gemini_tmp_dir();
  if (!tmp.ok()) return {};
  return gemini_session_files_in(*tmp);
}

std::vector<std::string> gemini_project_folders(const stdfs::path& home, const std::string& project_path) {
  std::vector<std::string> out{gemini_project_hash(project_path)};
  auto names = short_project_names(home);
  if (auto it = names.find(trimmed_project(project_path)); it != names.end() && is_folder_name(it->second))
    out.push_back(it->second);
  return out;
}

std::vector<stdfs::path> gemini_session_files_in(const stdfs::path& tmp) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(tmp, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto chats = it->path() / "chats";
    if (!is_dir(chats)) continue;
    auto files = json_files_in(chats);
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

namespace {

std::vector<stdfs::path> project_session_files_in(const stdfs::path& home, const std::string& project_path) {
  if (is_blank(project_path)) return gemini_session_files_in(home / "tmp");
  std::vector<stdfs::path> out;
  for (const auto& folder : gemini_project_folders(home, project_path)) {
    auto files = json_files_in(home / "tmp" / folder / "chats");
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

}  // namespace

std::optional<Json> read_gemini_session_file(const stdfs::path& file) { return read_chat(file); }

std::string gemini_session_id(const Json& value, const stdfs::path& file) {
  if (auto* s = str_member(value, "sessionId")) return *s;
  return file.stem().string();
}

std::optional<stdfs::path> find_gemini_session_file_in(const stdfs::path& home, const std::string& session_id) {
  if (!is_safe_session_id(session_id)) return std::nullopt;
  auto files = gemini_session_files_in(home / "tmp");
  // Resuming a chat may leave a file holding only its header: the file with
  // the most messages is the session's.
  std::optional<stdfs::path> best;
  std::uint32_t best_count = 0;
  for (const auto& f : files) {
    auto v = read_gemini_session_file(f);
    if (!v) continue;
    if (auto* s = str_member(*v, "sessionId"); s && *s == session_id) {
      auto n = gemini_message_count(*v);
      if (!best || n > best_count) {
        best = f;
        best_count = n;
      }
    }
  }
  if (best) return best;
  // Chat files are named after the first group of the session's UUID.
  auto prefix = session_id.substr(0, session_id.find('-'));
  if (!prefix.empty())
    for (const auto& f : files)
      if (text::ends_with(f.stem().string(), prefix)) return f;
  return std::nullopt;
}

std::uint32_t gemini_message_count(const Json& value) {
  if (!value.is_object()) return 0;
  auto msgs = value.find("messages");
  if (msgs == value.end() || !msgs->is_array()) return 0;
  std::uint32_t n = 0;
  for (const auto& m : *msgs)
    if (auto* t = str_member(m, "type"); t && is_dialogue_type(*t)) ++n;
  return n;
}

Result<SpawnConfig> GeminiProvider::launch(const SpawnOptions& o, agents::Argv& argv) const {
  std::time_t now = clock_ ? clock_() : std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  int date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  if (date >= 20260618) return AppError::other(kRetiredText);
  SpawnConfig c;
  c.command = "gemini";
  if (o.model) argv.value(agents::ValueKind::Model, "--model", *o.model);
  // Gemini resumes the latest session of the directory; it takes no id.
  if (o.resume_session_id && !o.resume_session_id->empty()) argv.flag("--resume").flag("latest");
  c.env = o.env_overrides;
  c.env["TERM"] = "xterm-256color";
  c.cwd = o.project_path;
  return c;
}

Result<stdfs::path> GeminiProvider::home() const {
  if (home_) return *home_;
  return agents::gemini_home_dir();
}

std::optional<stdfs::path> GeminiProvider::session_file(const std::string& sid) const {
  auto h = home();
  if (!h.ok()) return std::nullopt;
  return find_gemini_session_file_in(*h, sid);
}

Result<std::optional<stdfs::path>> GeminiProvider::sessions_dir() const {
  TRY_ASSIGN(auto h, home());
  auto tmp = h / "tmp";
  if (!path_present(tmp)) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(tmp);
}

Result<bool> GeminiProvider::session_exists(const std::string& sid, const std::string&) const {
  return session_file(sid).has_value();
}

Result<SessionState> GeminiProvider::session_state(const std::string& sid, const std::string&) const {
  return session_file(sid) ? SessionState::Found : SessionState::Missing;
}

Result<std::optional<std::string>> GeminiProvider::detect_latest_session(const std::string& project) const {
  std::optional<std::string> best;
  std::time_t best_time = 0;
  TRY_ASSIGN(auto h, home());
  for (const auto& f : project_session_files_in(h, project)) {
    std::time_t t = file_modified_time(f).value_or(0);
    auto v = read_gemini_session_file(f);
    std::string id = v ? gemini_session_id(*v, f) : f.stem().string();
    if (id.empty()) continue;
    if (!best || t > best_time) {
      best = id;
      best_time = t;
    }
  }
  return best;
}

Result<std::vector<CliSession>> GeminiProvider::list_sessions(const std::string& project) const {
  std::vector<CliSession> out;
  TRY_ASSIGN(auto h, home());
  for (const auto& f : project_session_files_in(h, project)) {
    auto v = read_gemini_session_file(f);
    if (!v || gemini_session_id(*v, f).empty()) continue;
    out.push_back(gemini_session_of(f, *v, project));
  }
  keep_one_per_session(out);
  sort_newest_first(out);
  if (out.size() > 30) out.resize(30);
  return out;
}

Result<std::vector<CliSession>> GeminiProvider::list_all_sessions_with_hints(const std::vector<std::string>& hints) const {
  std::vector<CliSession> out;
  auto h = home();
  if (!h.ok()) return out;
  const auto tmp = *h / "tmp";
  if (!path_present(tmp)) return out;
  std::map<std::string, std::string> by_hash;
  for (const auto& h : hints)
    if (!is_blank(h)) by_hash.emplace(gemini_project_hash(h), h);
  // The newer layout's folders are named in projects.json.
  for (const auto& [path, name] : short_project_names(*h))
    if (is_folder_name(name)) by_hash.emplace(name, path);
  std::error_code ec;
  stdfs::directory_iterator it(tmp, ec), end;
  if (ec) return AppError::io(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return AppError::io(ec);
    auto chats = it->path() / "chats";
    if (!is_dir(chats)) continue;
    auto found = by_hash.find(it->path().filename().string());
    std::string project = found == by_hash.end() ? std::string() : found->second;
    for (const auto& f : json_files_in(chats)) {
      auto v = read_gemini_session_file(f);
      if (!v || gemini_session_id(*v, f).empty() || gemini_message_count(*v) == 0) continue;
      auto s = gemini_session_of(f, *v, project);
      if (s.created_at.empty()) s.created_at = s.updated_at;
      out.push_back(std::move(s));
    }
  }
  keep_one_per_session(out);
  sort_newest_first(out);
  return out;
}

Result<std::vector<CliMessage>> GeminiProvider::read_messages(const std::string& sid, const std::string&) const {
  auto f = session_file(sid);
  if (!f) return AppError::not_found("Gemini 会话 '" + sid + "' 未找到");
  auto v = read_gemini_session_file(*f);
  if (!v) return AppError::not_found("Gemini 会话文件解析失败: " + f->string());
  return gemini_messages_of(*v);
}

std::vector<CliMessage> gemini_messages_of(const Json& chat) {
  std::vector<CliMessage> out;
  auto msgs = chat.find("messages");
  if (msgs == chat.end() || !msgs->is_array()) return out;
  for (const auto& m : *msgs) {
    auto* type = str_member(m, "type");
    if (!type) continue;
    std::string role;
    if (*type == "user") role = "human";
    else if (*type == "gemini" || *type == "assistant" || *type == "model") role = "assistant";
    else continue;
    auto* content = str_member(m, "content");
    if (!content || content->empty()) continue;
    CliMessage msg;
    msg.role = role;
    msg.content = *content;
    if (auto* ts = str_member(m, "timestamp")) msg.timestamp = *ts;
    out.push_back(std::move(msg));
  }
  return out;
}

Result<std::uint64_t> GeminiProvider::count_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  return static_cast<std::uint64_t>(msgs.size());
}

Result<std::optional<std::string>> GeminiProvider::session_title(const std::string& sid, const std::string&) const {
  auto f = session_file(sid);
  if (!f) return std::optional<std::string>{};
  auto v = read_gemini_session_file(*f);
  if (!v) return std::optional<std::string>{};
  return first_message_preview(*v);
}

Result<std::string> GeminiProvider::export_markdown(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  TRY_ASSIGN(auto title, session_title(sid, project));
  std::string md = markdown_export_head(title.value_or("Gemini Session"), project, sid, msgs.size());
  append_markdown_icon_turns(md, msgs, "Gemini");
  return md;
}

Result<std::vector<SearchHit>> GeminiProvider::search_hits(const std::string& query, std::size_t max_results,
                                                         HitForm form) const {
  auto h = home();
  if (!h.ok()) return std::vector<SearchHit>{};
  return search_gemini_chats(*h / "tmp", query, max_results, form);
}

Result<std::vector<SearchHit>> search_gemini_chats(const stdfs::path& tmp, const std::string& query,
                                                   std::size_t max_results, HitForm form) {
  std::vector<SearchHit> out;
  if (max_results == 0) return out;
  const std::string q = text::fold_case(query);
  auto files = gemini_session_files_in(tmp);
  // A chat is one JSON document, not lines, but none of its strings can span
  // a line: a file none of whose lines may hold the query (escapes
  // considered) cannot hold it in a message, so it is never parsed.
  ScannerPool scanners(q, q.empty() ? std::vector<std::string>{} : escape_markers_for(q), true);
  return collect_in_file_order<SearchHit>(
      files.size(), max_results,
      [&](size_t i, std::vector<SearchHit>& hits, std::uint64_t cap, const std::atomic<bool>& stop) {
        const auto& f = files[i];
        if (stop.load(std::memory_order_relaxed)) return;
        if (!q.empty() && !scanners.scan(f, [](std::string_view, std::uint64_t) { return true; })) return;
        auto v = read_gemini_session_file(f);
        if (!v || !v->is_object()) return;
        auto msgs = v->find("messages");
        if (msgs == v->end() || !msgs->is_array()) return;
        auto sid = gemini_session_id(*v, f);
        for (const auto& m : *msgs) {
          if (hits.size() >= cap) break;
          auto* content = str_member(m, "content");
          if (!content || text::fold_case(*content).find(q) == std::string::npos) continue;
          ProviderSearchResult r;
          r.session_id = sid;
          r.provider_id = "gemini";
          r.matched_text = opencode_search_snippet(*content, q);
          if (auto* ts = str_member(m, "timestamp")) r.timestamp = *ts;
          hits.push_back(make_search_hit(std::move(r), form));
        }
      });
}

Result<std::optional<TokenUsage>> GeminiProvider::token_usage(const std::string& sid, const std::string&) const {
  auto f = session_file(sid);
  if (!f) return std::optional<TokenUsage>{};
  auto v = read_gemini_session_file(*f);
  if (!v || !v->is_object()) return std::optional<TokenUsage>{};
  return usage_of(*v);
}

}  // namespace brinvel::providers
