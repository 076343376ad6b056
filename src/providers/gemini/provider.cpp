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
#include "providers/record_kinds.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kRetiredText =
    "Gemini CLI 已于 2026-06-18 停止为消费者提供服务，请改用 Antigravity（agy）。历史 Gemini 会话仍可查看 / 搜索 / 导出。";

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

// The records of a chat file. The JSON lines layout starts with the
// session's header; a message is written again whole (same id) as its reply
// grows, `$patch` changes messages already written (their content, a tool
// call's result), removes them or orders them, `$rewindTo` cuts the chat
// back to a message, `$set` replaces members of the session (its messages
// too). Inside a chat, the message types: the user's and the model's turns,
// the agent's failures, and what it only tells on screen.
const RecordLayout& chat_layout() {
  static const RecordLayout layout(
      "gemini",
      {"session", "$set", "$patch", "$rewindTo", "message/user", "message/gemini", "message/model", "message/assistant",
       "message/error"},
      {// Notices of the command line itself (a compression's "info" is empty).
       "message/info", "message/warning"});
  return layout;
}

// The kind a line of the JSON lines layout is, as chat_layout names it.
std::string record_kind(const Json& j) {
  for (const char* k : {"$set", "$patch", "$rewindTo"})
    if (j.contains(k)) return k;
  if (j.contains("id")) {
    auto* t = str_member(j, "type");
    return "message/" + (t ? *t : std::string());
  }
  if (j.contains("sessionId") && j.contains("projectHash")) return "session";
  if (auto* t = str_member(j, "type")) return *t;
  return {};
}

// The messages of a chat as the agent keeps them: by id, in order.
struct ChatMessages {
  std::vector<std::string> order;
  std::map<std::string, Json> by_id;
  // The message records written since the last record of another kind:
  // a compression writes the new history in one run before removing the old.
  std::vector<std::string> fresh_run;

  void put(Json m) {
    auto* id = str_member(m, "id");
    std::string key = id ? *id : "#" + std::to_string(order.size());
    auto [it, fresh] = by_id.try_emplace(key);
    it->second = std::move(m);
    if (fresh) {
      order.push_back(key);
      fresh_run.push_back(key);
    }
  }
  void reset(const Json& messages) {
    order.clear();
    by_id.clear();
    for (const auto& m : messages) put(m);
    fresh_run.clear();
  }
  void erase(const std::string& id) {
    if (by_id.erase(id)) order.erase(std::find(order.begin(), order.end(), id));
  }
  void patch_one(const Json& p) {
    auto* id = str_member(p, "id");
    auto it = id ? by_id.find(*id) : by_id.end();
    if (it == by_id.end()) return;
    if (auto c = p.find("content"); c != p.end() && !c->is_null()) it->second["content"] = *c;
    auto calls = p.find("toolCalls");
    auto mine = it->second.find("toolCalls");
    if (calls == p.end() || !calls->is_array() || mine == it->second.end() || !mine->is_array()) return;
    for (const auto& tc : *calls)
      for (auto& have : *mine)
        if (tc.is_object() && have.is_object() && tc.value("id", "") == have.value("id", "") && tc.contains("result"))
          have["result"] = tc["result"];
  }
  // A removal right after a run of new messages that starts with a user
  // message is a compression: the run is the summary, the agent's canned
  // acknowledgement and copies of the newest turns. The chat keeps the turns
  // as they were and marks the compression where it happened.
  void remove(const Json& ids) {
    std::vector<std::string> gone;
    for (const auto& id : ids)
      if (id.is_string() && by_id.count(id.get<std::string>())) gone.push_back(id.get<std::string>());
    if (gone.empty()) return;
    bool compression = !fresh_run.empty() && by_id.count(fresh_run.front()) &&
                       by_id[fresh_run.front()].value("type", "") == "user" &&
                       std::none_of(fresh_run.begin(), fresh_run.end(), [&](const std::string& f) {
                         return std::find(gone.begin(), gone.end(), f) != gone.end();
                       });
    if (!compression) {
      for (const auto& id : gone) erase(id);
      return;
    }
    Json mark = {{"type", "compression"}};
    const Json& summary = by_id[fresh_run.front()];
    if (auto c = summary.find("content"); c != summary.end()) mark["summary"] = *c;
    if (auto* ts = str_member(summary, "timestamp")) mark["timestamp"] = *ts;
    const std::string first = fresh_run.front();
    for (const auto& id : fresh_run) {
      if (id == first) continue;
      erase(id);
    }
    by_id[first] = std::move(mark);
    fresh_run.clear();
  }
  void reorder(const Json& ids) {
    std::vector<std::string> listed;
    for (const auto& id : ids)
      if (id.is_string() && by_id.count(id.get<std::string>())) listed.push_back(id.get<std::string>());
    std::vector<std::string> out;
    for (const auto& id : order)
      if (std::find(listed.begin(), listed.end(), id) == listed.end()) out.push_back(id);
    out.insert(out.end(), listed.begin(), listed.end());
    order = std::move(out);
  }
  void rewind(const std::string& id) {
    auto at = std::find(order.begin(), order.end(), id);
    for (auto it = at; it != order.end(); ++it) by_id.erase(*it);
    order.erase(at, order.end());
  }
  Json list() const {
    Json out = Json::array();
    for (const auto& id : order) out.push_back(by_id.at(id));
    return out;
  }
};

// A chat as one document whichever layout wrote it: the JSON lines layout
// is replayed as the agent replays it; every message's content becomes its
// text, and the injected context is dropped. The kinds of record the layout
// does not name are counted in "$unread" (kind: count).
std::optional<Json> read_chat(const stdfs::path& file) {
  std::optional<Json> doc;
  RecordTally tally(chat_layout());
  if (file.extension() == ".jsonl") {
    auto reader = JsonlReader::open(file);
    if (!reader.ok()) return std::nullopt;
    Json value = Json::object();
    ChatMessages messages;
    std::string_view line;
    bool header = false;
    while (reader->next(line)) {
      auto j = parse_json_line(line);
      if (!j || !j->is_object()) continue;
      const auto kind = record_kind(*j);
      tally.note(kind);
      if (kind == "$set") {
        messages.fresh_run.clear();
        if (!(*j)["$set"].is_object()) continue;
        for (const auto& [k, v] : (*j)["$set"].items()) {
          if (k == "messages" && v.is_array()) messages.reset(v);
          else value[k] = v;
        }
      } else if (kind == "$patch") {
        const Json& p = (*j)["$patch"];
        if (!p.is_object()) continue;
        if (p.contains("id")) messages.patch_one(p);
        if (auto u = p.find("updates"); u != p.end() && u->is_array())
          for (const auto& one : *u) messages.patch_one(one);
        if (auto r = p.find("removeIds"); r != p.end() && r->is_array()) messages.remove(*r);
        if (auto o = p.find("orderIds"); o != p.end() && o->is_array()) messages.reorder(*o);
        messages.fresh_run.clear();
      } else if (kind == "$rewindTo") {
        if (auto* to = str_member(*j, "$rewindTo")) messages.rewind(*to);
        messages.fresh_run.clear();
      } else if (text::starts_with(kind, "message/")) {
        messages.put(std::move(*j));
      } else if (kind == "session" && !header) {
        for (const auto& [k, v] : j->items()) value[k] = v;
        header = true;
      }
    }
    if (!header && messages.order.empty()) return std::nullopt;
    value["messages"] = messages.list();
    doc = std::move(value);
  } else {
    doc = read_json_file(file);
    if (doc && doc->is_object())
      if (auto m = doc->find("messages"); m != doc->end() && m->is_array())
        for (const auto& one : *m) {
          auto* t = str_member(one, "type");
          tally.note("message/" + (t ? *t : std::string()));
        }
  }
  if (!doc || !doc->is_object()) return doc;
  if (tally.unread() != 0) {
    Json unread = Json::object();
    for (const auto& [k, n] : tally.unread_kinds()) unread[k] = n;
    (*doc)["$unread"] = std::move(unread);
  }
  auto msgs = doc->find("messages");
  if (msgs == doc->end() || !msgs->is_array()) return doc;
  Json kept = Json::array();
  for (auto& m : *msgs) {
    for (const char* member : {"content", "summary"})
      if (auto c = m.find(member); c != m.end() && !c->is_string()) {
        if (auto t = message_text(*c)) *c = *t;
        else m.erase(c);
      }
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

CliSession gemini_session_of(const stdfs::path& file, const Json& value, std::string project_path,
                             const FileTimes& times) {
  CliSession s;
  s.id = gemini_session_id(value, file);
  s.provider_id = "gemini";
  s.project_path = std::move(project_path);
  // The chat's own start, which a copy of the file keeps; its file's birth
  // when it names none.
  std::optional<std::time_t> started;
  if (auto* t = str_member(value, "startTime")) started = parse_rfc3339(*t);
  s.created_at = local_time_text(started ? started : times.born);
  s.updated_at = local_time_text(times.modified);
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

// The project each folder of tmp/ holds chats of, by the folder's name: the
// hashes of the paths given, and the short names projects.json gives.
std::map<std::string, std::string> projects_by_folder(const stdfs::path& home, const std::vector<std::string>& hints) {
  std::map<std::string, std::string> by_folder;
  for (const auto& h : hints)
    if (!is_blank(h)) by_folder.emplace(gemini_project_hash(h), h);
  for (const auto& [path, name] : short_project_names(home))
    if (is_folder_name(name)) by_folder.emplace(name, path);
  return by_folder;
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
  return conversation_message_count(gemini_messages_of(value));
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
    out.push_back(gemini_session_of(f, *v, project, times_of(f)));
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
  const auto by_hash = projects_by_folder(*h, hints);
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
      auto s = gemini_session_of(f, *v, project, times_of(f));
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

namespace {

// What a model's message says: its text and the tools it called.
std::string reply_text(const Json& m) {
  std::string out;
  if (auto* c = str_member(m, "content")) out = *c;
  auto calls = m.find("toolCalls");
  if (calls == m.end() || !calls->is_array()) return out;
  for (const auto& tc : *calls) {
    if (!tc.is_object()) continue;
    auto* name = str_member(tc, "name");
    auto* status = str_member(tc, "status");
    if (!out.empty()) out += '\n';
    out += "[Tool: " + (name ? *name : std::string("unknown")) + " (" + (status ? *status : std::string()) + ")]";
  }
  return out;
}

// The tokens Gemini CLI writes with a reply: {input, output, cached,
// thoughts}; thoughts are billed as output.
std::optional<TokenUsage> reply_tokens(const Json& m) {
  auto t = m.find("tokens");
  if (t == m.end() || !t->is_object()) return std::nullopt;
  auto in = uint_member(*t, "input"), out = uint_member(*t, "output");
  if (!in && !out) return std::nullopt;
  TokenUsage u;
  u.input_tokens = in.value_or(0);
  u.output_tokens = out.value_or(0) + uint_member(*t, "thoughts").value_or(0);
  if (auto cached = uint_member(*t, "cached")) u.cache_read_tokens = *cached;
  return u;
}

}  // namespace

std::vector<CliMessage> gemini_messages_of(const Json& chat) {
  std::vector<CliMessage> out;
  auto msgs = chat.find("messages");
  if (msgs == chat.end() || !msgs->is_array()) return out;
  for (const auto& m : *msgs) {
    auto* type = str_member(m, "type");
    if (!type) continue;
    CliMessage msg;
    if (*type == "user") {
      msg.role = "human";
      if (auto* c = str_member(m, "content")) msg.content = *c;
    } else if (*type == "gemini" || *type == "assistant" || *type == "model") {
      msg.role = "assistant";
      msg.content = reply_text(m);
      msg.token_usage = reply_tokens(m);
    } else if (*type == "error") {
      msg.role = kGeminiFailureRole;
      if (auto* c = str_member(m, "content")) msg.content = *c;
    } else if (*type == "compression") {
      msg.role = "system";
      msg.content = std::string(kGeminiCompressionSeparator);
    } else {
      continue;
    }
    if (msg.content.empty()) continue;
    if (auto* ts = str_member(m, "timestamp")) msg.timestamp = *ts;
    out.push_back(std::move(msg));
  }
  if (auto unread = chat.find("$unread"); unread != chat.end() && unread->is_object()) {
    std::map<std::string, std::uint64_t> kinds;
    std::uint64_t n = 0;
    for (const auto& [k, v] : unread->items()) {
      kinds[k] = v.get<std::uint64_t>();
      n += kinds[k];
    }
    CliMessage note;
    note.role = "system";
    note.content = unread_records_note(n, kinds);
    out.push_back(std::move(note));
  }
  return out;
}

Result<std::uint64_t> GeminiProvider::count_messages(const std::string& sid, const std::string&) const {
  auto f = session_file(sid);
  if (!f) return AppError::not_found("Gemini 会话 '" + sid + "' 未找到");
  auto v = read_gemini_session_file(*f);
  if (!v) return AppError::not_found("Gemini 会话文件解析失败: " + f->string());
  return static_cast<std::uint64_t>(gemini_message_count(*v));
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
  return search_gemini_chats(*h / "tmp", query, max_results, form,
                             [this](const stdfs::path& file) { return times_of(file); });
}

Result<std::vector<SearchHit>> search_gemini_chats(const stdfs::path& tmp, const std::string& query,
                                                   std::size_t max_results, HitForm form,
                                                   const std::function<FileTimes(const stdfs::path&)>& times_of) {
  std::vector<SearchHit> out;
  if (max_results == 0) return out;
  const std::string q = text::fold_case(query);
  auto files = gemini_session_files_in(tmp);
  const auto projects = projects_by_folder(tmp.parent_path(), {});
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
        // A hit names its session as the listing's row does, and is one of
        // the messages the reader shows, in the words it shows.
        auto folder = projects.find(f.parent_path().parent_path().filename().string());
        const auto row = gemini_session_of(f, *v, folder == projects.end() ? std::string() : folder->second, times_of(f));
        for (const auto& m : gemini_messages_of(*v)) {
          if (hits.size() >= cap) break;
          if (m.role == "system" || text::fold_case(m.content).find(q) == std::string::npos) continue;
          const auto snippet = opencode_search_snippet(m.content, q);
          const auto when = local_time_of_record(m.timestamp ? std::optional<std::string_view>(*m.timestamp) : std::nullopt);
          hits.push_back(make_search_hit(
              search_hit_of(row, snippet, when ? std::optional<std::string_view>(*when) : std::nullopt), form));
        }
      });
}

Result<std::optional<TokenUsage>> GeminiProvider::token_usage(const std::string& sid, const std::string&) const {
  auto f = session_file(sid);
  if (!f) return std::optional<TokenUsage>{};
  auto v = read_gemini_session_file(*f);
  if (!v || !v->is_object()) return std::optional<TokenUsage>{};
  return gemini_chat_usage(*v);
}

std::optional<TokenUsage> gemini_chat_usage(const Json& chat) {
  std::optional<TokenUsage> sum;
  for (const auto& m : gemini_messages_of(chat)) {
    if (!m.token_usage) continue;
    if (!sum) sum.emplace();
    sum->input_tokens += m.token_usage->input_tokens;
    sum->output_tokens += m.token_usage->output_tokens;
    if (m.token_usage->cache_read_tokens)
      sum->cache_read_tokens = sum->cache_read_tokens.value_or(0) + *m.token_usage->cache_read_tokens;
  }
  if (sum) return sum;
  return usage_of(chat);
}

}  // namespace brinvel::providers
