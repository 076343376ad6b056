#include "sessions/discovery.h"

#include <algorithm>
#include <set>

#include "base/casefold.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "platform/workspace.h"
#include "sessions/records.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace {

std::string gemini_project_key(std::string_view path) {
  std::string s(text::trim(path));
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  return text::fold_ascii(s);
}

Json status_with_row(const char* kind, const KnownSession& k) {
  Json j = Json::object();
  j["kind"] = kind;
  j["local_id"] = k.local_id;
  j["local_title"] = k.local_title;
  return j;
}

void sort_candidates(std::vector<ExternalSessionCandidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const ExternalSessionCandidate& a, const ExternalSessionCandidate& b) {
    return a.updated_at > b.updated_at;
  });
}

}  // namespace

Result<SessionIndexMap> external_session_index(const db::Database& db, const std::string& workspace_id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, guard->prepare("SELECT provider_id, claude_session_id, id, title, deleted_at IS NOT NULL FROM "
                                     "sessions WHERE COALESCE(workspace_id, 'local') = ?1 AND claude_session_id IS "
                                     "NOT NULL AND claude_session_id != ''"));
  TRY(st.bind_all(workspace_id));
  SessionIndexMap index;
  for (;;) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    TRY_ASSIGN(auto provider, st.text(0));
    TRY_ASSIGN(auto cli, st.text(1));
    TRY_ASSIGN(auto id, st.text(2));
    TRY_ASSIGN(auto title, st.text(3));
    TRY_ASSIGN(auto deleted, st.int64(4));
    auto key = std::make_pair(provider, cli);
    auto it = index.find(key);
    // The first live row wins; a trashed entry gives way to any later row.
    if (it == index.end()) index.emplace(key, KnownSession{id, title, deleted != 0});
    else if (it->second.deleted) it->second = KnownSession{id, title, deleted != 0};
  }
  return index;
}

std::vector<std::string> workspace_project_paths(const db::Database& db, const std::string& workspace_id) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (!p.empty() && seen.insert(p).second) out.push_back(p);
  };
  if (auto recent = db_list_recent_projects(db, workspace_id); recent.ok())
    for (const auto& r : *recent) add(r.path);
  if (auto live = db_list_sessions(db); live.ok())
    for (const auto& s : *live)
      if (s.project_path) add(*s.project_path);
  return out;
}

void classify_external_sessions(const std::string& provider_id, const std::vector<providers::CliSession>& sessions,
                                const SessionIndexMap& index, std::vector<ExternalSessionCandidate>& out) {
  std::map<std::string, const providers::CliSession*> newest;
  if (provider_id == "gemini") {
    for (const auto& s : sessions) {
      auto key = gemini_project_key(s.project_path);
      if (key.empty()) continue;
      auto it = newest.find(key);
      if (it == newest.end() || it->second->updated_at < s.updated_at) newest[key] = &s;
    }
  }
  std::set<std::string> seen;
  for (const auto& s : sessions) {
    if (text::trim(s.id).empty() || !seen.insert(s.id).second) continue;
    ExternalSessionCandidate c{provider_id, s.id, s.project_path, s.title, s.created_at, s.updated_at,
                               s.message_count, s.file_path, Json::object()};
    if (auto k = index.find({provider_id, s.id}); k != index.end()) {
      c.status = status_with_row(k->second.deleted ? "in_trash" : "exists", k->second);
    } else if (text::trim(s.project_path).empty()) {
      c.status = Json{{"kind", "unsupported"}, {"reason", "unknown_project_dir"}};
    } else if (auto n = newest.find(gemini_project_key(s.project_path));
               provider_id == "gemini" && n != newest.end() && n->second->id != s.id) {
      c.status = Json{{"kind", "unsupported"}, {"reason", "gemini_not_latest"}};
    } else {
      c.status = Json{{"kind", "importable"}};
    }
    out.push_back(std::move(c));
  }
}

Result<DiscoverResult> local_discovery_body(const db::Database& db,
                                                         const providers::ProviderRegistry& registry,
                                                         const std::optional<std::string>& provider_filter) {
  auto index = external_session_index(db, "local");
  if (!index.ok()) return err(index.error().text());
  auto hints = workspace_project_paths(db, "local");
  DiscoverResult result;
  for (const auto& provider : registry.list()) {
    auto id = provider->id();
    if (provider_filter && *provider_filter != id) continue;
    auto listed = provider->list_all_sessions_with_hints(hints);
    if (!listed.ok()) {
      result.providers.push_back({id, 0, listed.error().text()});
      continue;
    }
    result.providers.push_back({id, listed->size(), std::nullopt});
    classify_external_sessions(id, *listed, *index, result.candidates);
  }
  sort_candidates(result.candidates);
  return result;
}

Result<DiscoverResult> remote_discovery(const db::Database& db, RemoteSessionLibrary* remote,
                                                     const std::string& host_id,
                                                     const std::optional<std::string>& provider_filter) {
  if (!remote) return err(std::string(kRemoteNotConnected));
  auto workspace = platform::WorkspaceRef::remote(host_id).to_string();
  auto index = external_session_index(db, workspace);
  if (!index.ok()) return err(index.error().text());
  auto hints = workspace_project_paths(db, workspace);
  static const char* kOrder[] = {"claude-code", "codex", "gemini", "grok", "kimi-code",
                                 "codebuddy", "pi", "antigravity", "opencode"};
  DiscoverResult result;
  for (const char* agent : kOrder) {
    if (provider_filter && *provider_filter != agent) continue;
    auto listed = remote->scan_agent_sessions(agent, hints);
    if (!listed.ok()) {
      result.providers.push_back({agent, 0, listed.error().text()});
      continue;
    }
    result.providers.push_back({agent, listed->size(), std::nullopt});
    classify_external_sessions(agent, *listed, *index, result.candidates);
  }
  sort_candidates(result.candidates);
  return result;
}

Result<ImportExternalItem> parse_import_item(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 6) return err("invalid length " + std::to_string(v.size()) + ", expected struct ImportExternalItem with 6 elements");
    ImportExternalItem it;
    auto text_at = [&](size_t i, std::string& out) -> Status<> {
      TRY_ASSIGN(out, decode<std::string>(v[i]));
      return ok_unit();
    };
    TRY(text_at(0, it.provider_id));
    TRY(text_at(1, it.cli_session_id));
    TRY(text_at(2, it.project_path));
    TRY_ASSIGN(it.title, decode<std::optional<std::string>>(v[3]));
    TRY(text_at(4, it.created_at));
    TRY(text_at(5, it.updated_at));
    return it;
  }
  if (!v.is_object()) return err(json_detail::mismatch(v, "struct ImportExternalItem"));
  ImportExternalItem item;
  const char* required[] = {"provider_id", "cli_session_id", "project_path", "created_at", "updated_at"};
  std::string* slots[] = {&item.provider_id, &item.cli_session_id, &item.project_path, &item.created_at,
                          &item.updated_at};
  for (size_t i = 0; i < 5; ++i) {
    auto f = v.find(required[i]);
    if (f == v.end()) return err("missing field `" + std::string(required[i]) + "`");
    TRY_ASSIGN(*slots[i], decode<std::string>(*f));
  }
  if (auto t = v.find("title"); t != v.end()) {
    TRY_ASSIGN(item.title, decode<std::optional<std::string>>(*t));
  }
  return item;
}

Result<ImportExternalResult> import_external_sessions(const db::Database& db,
                                                                   const std::vector<ImportExternalItem>& items,
                                                                   const std::optional<std::string>& color,
                                                                   const std::optional<std::string>& workspace_id) {
  std::string workspace = workspace_id.value_or("local");
  std::string colour = color && !color->empty() ? *color : "#22c55e";
  auto index = external_session_index(db, workspace);
  if (!index.ok()) return err(index.error().text());
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& [key, _] : *index) known.insert(key);
  ImportExternalResult result;
  for (const auto& item : items) {
    if (text::trim(item.cli_session_id).empty() || text::trim(item.project_path).empty()) {
      result.failed.push_back(item.provider_id + ":" + item.cli_session_id + ": 缺少会话 ID 或项目路径");
      continue;
    }
    auto key = std::make_pair(item.provider_id, item.cli_session_id);
    if (known.count(key)) {
      ++result.skipped;
      continue;
    }
    auto id = uuid::new_v4();
    std::string title = item.title && !text::trim(*item.title).empty() ? std::string(text::trim(*item.title)) : "新会话";
    std::string updated = text::trim(item.updated_at).empty() ? time_text::local_now() : item.updated_at;
    std::string created = text::trim(item.created_at).empty() ? updated : item.created_at;
    auto insert = [&]() -> Status<> {
      TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
      TRY(guard->execute("INSERT INTO sessions (id, title, project_path, claude_session_id, status, color, "
                         "provider_id, cli_args, has_memory, model, workspace_id, title_source, created_at, "
                         "updated_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?6, '', 0, '', ?7, 'cli', ?8, ?9)",
                         id, title, item.project_path, item.cli_session_id, colour, item.provider_id, workspace,
                         created, updated));
      return ok_unit();
    };
    if (auto s = insert(); !s.ok()) {
      result.failed.push_back(item.provider_id + ":" + item.cli_session_id + ": " + s.error().text());
      continue;
    }
    known.insert(key);
    ++result.added;
    result.imported_ids.push_back(id);
  }
  return result;
}

}  // namespace brinvel::sessions
