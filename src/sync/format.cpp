#include "sync/format.h"

#include "database/json_strict.h"

namespace brinvel::sync {
namespace {

// A reader of one JSON object that remembers where it stands, so that a
// refusal says which record and member broke which rule.
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string where) : v_(value), where_(std::move(where)) {}

  Status<> check_object() const {
    if (!v_.is_object()) return fail(json_detail::mismatch(v_, "an object"));
    return ok_unit();
  }
  // Missing: refused.
  template <class T>
  Status<> required(const char* key, T& out) const {
    auto it = v_.find(key);
    if (it == v_.end()) return fail("missing field `" + std::string(key) + "`");
    return read(key, *it, out);
  }
  // Missing: `out` keeps its value (the default); present: read by its type,
  // so null is refused unless T is an optional.
  template <class T>
  Status<> defaulted(const char* key, T& out) const {
    auto it = v_.find(key);
    if (it == v_.end()) return ok_unit();
    return read(key, *it, out);
  }
  const Json* find(const char* key) const {
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  const std::string& where() const { return where_; }
  AppError fail(const std::string& what) const { return AppError(where_ + ": " + what); }

 private:
  template <class T>
  Status<> read(const char* key, const Json& value, T& out) const {
    auto r = decode<T>(value);
    if (!r.ok()) return AppError(where_ + "." + key + ": " + r.error().text());
    out = std::move(r).value();
    return ok_unit();
  }
  const Json& v_;
  std::string where_;
};

Result<SyncScope> scope_from_value(const Json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY(r.check_object());
  SyncScope s;
  TRY(r.required("settings", s.settings));
  TRY(r.required("api_profiles", s.api_profiles));
  TRY(r.required("snippets", s.snippets));
  TRY(r.required("sessions", s.sessions));
  TRY(r.required("project_memories", s.project_memories));
  TRY(r.required("claude_config", s.claude_config));
  TRY(r.required("claude_settings", s.claude_settings));
  TRY(r.required("claude_credentials", s.claude_credentials));
  return s;
}

Result<db::ApiProfile> profile_from_value(const Json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY(r.check_object());
  db::ApiProfile p;
  TRY(r.required("id", p.id));
  TRY(r.required("name", p.name));
  TRY(r.required("provider", p.provider));
  TRY(r.required("api_key", p.api_key));
  TRY(r.required("base_url", p.base_url));
  TRY(r.required("is_active", p.is_active));
  TRY(r.required("tool_id", p.tool_id));
  TRY(r.required("model", p.model));
  TRY(r.required("use_proxy", p.use_proxy));
  p.key_auth_type = "auto";
  p.auth_type = "api_key";
  p.workspace_id = "local";
  TRY(r.defaulted("key_auth_type", p.key_auth_type));
  TRY(r.defaulted("auth_type", p.auth_type));
  TRY(r.defaulted("oauth_payload", p.oauth_payload));
  TRY(r.defaulted("workspace_id", p.workspace_id));
  TRY(r.required("created_at", p.created_at));
  TRY(r.required("updated_at", p.updated_at));
  return p;
}

Result<sessions::Session> session_from_value(const Json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY(r.check_object());
  sessions::Session s;
  s.workspace_id = "local";
  TRY(r.required("id", s.id));
  TRY(r.required("title", s.title));
  TRY(r.defaulted("project_path", s.project_path));
  TRY(r.required("is_favorite", s.is_favorite));
  TRY(r.defaulted("is_locked", s.is_locked));
  TRY(r.required("status", s.status));
  TRY(r.defaulted("last_message", s.last_message));
  TRY(r.defaulted("claude_session_id", s.claude_session_id));
  TRY(r.defaulted("color", s.color));
  TRY(r.required("provider_id", s.provider_id));
  TRY(r.defaulted("cli_args", s.cli_args));
  TRY(r.required("has_memory", s.has_memory));
  TRY(r.required("model", s.model));
  TRY(r.defaulted("effort", s.effort));
  TRY(r.defaulted("forked_from_cli_session_id", s.forked_from_cli_session_id));
  TRY(r.defaulted("workspace_id", s.workspace_id));
  TRY(r.required("created_at", s.created_at));
  TRY(r.required("updated_at", s.updated_at));
  TRY(r.defaulted("deleted_at", s.deleted_at));
  TRY(r.defaulted("binding_state", s.binding_state));
  TRY(r.defaulted("title_source", s.title_source));
  return s;
}

Result<sessions::Snippet> snippet_from_value(const Json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY(r.check_object());
  sessions::Snippet s;
  TRY(r.required("id", s.id));
  TRY(r.required("title", s.title));
  TRY(r.required("content", s.content));
  TRY(r.required("category", s.category));
  TRY(r.required("is_template", s.is_template));
  TRY(r.required("variables", s.variables));
  TRY(r.required("use_count", s.use_count));
  TRY(r.required("created_at", s.created_at));
  TRY(r.required("updated_at", s.updated_at));
  return s;
}

Result<ProjectMemory> memory_from_value(const Json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY(r.check_object());
  ProjectMemory m;
  TRY(r.required("id", m.id));
  TRY(r.required("project_path", m.project_path));
  TRY(r.required("title", m.title));
  TRY(r.required("content", m.content));
  TRY(r.required("category", m.category));
  TRY(r.required("tags", m.tags));
  TRY(r.defaulted("source_session_id", m.source_session_id));
  TRY(r.defaulted("source_session_title", m.source_session_title));
  TRY(r.defaulted("jsonl_path", m.jsonl_path));
  TRY(r.required("is_auto", m.is_auto));
  TRY(r.required("created_at", m.created_at));
  TRY(r.required("updated_at", m.updated_at));
  return m;
}

// A section: missing or null is absent; otherwise an array of records.
template <class T, class F>
Status<> read_section(const ObjectReader& r, const char* key, std::optional<std::vector<T>>& out, F one) {
  const Json* v = r.find(key);
  if (!v || v->is_null()) return ok_unit();
  std::string where = r.where() + "." + key;
  if (!v->is_array()) return AppError(where + ": " + json_detail::mismatch(*v, "a sequence"));
  std::vector<T> items;
  items.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    TRY_ASSIGN(T item, one((*v)[i], where + "[" + std::to_string(i) + "]"));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return ok_unit();
}

Result<std::pair<std::string, std::string>> setting_from_value(const Json& v, const std::string& where) {
  if (!v.is_array()) return AppError(where + ": " + json_detail::mismatch(v, "a pair of strings"));
  if (v.size() != 2)
    return AppError(where + ": invalid length " + std::to_string(v.size()) + ", expected a pair of strings");
  if (!v[0].is_string() || !v[1].is_string())
    return AppError(where + ": " + json_detail::mismatch(v[0].is_string() ? v[1] : v[0], "a string"));
  return std::make_pair(v[0].get<std::string>(), v[1].get<std::string>());
}

void put_if(Json& j, const char* key, const std::optional<Json>& v) {
  if (v) j[key] = *v;
}

}  // namespace

Json payload_to_json(const SyncDataPayload& d) {
  Json j = Json::object();
  if (d.settings) {
    Json arr = Json::array();
    for (const auto& [k, v] : *d.settings) arr.push_back(Json::array({k, v}));
    j["settings"] = std::move(arr);
  }
  if (d.api_profiles) j["api_profiles"] = *d.api_profiles;
  if (d.snippets) j["snippets"] = *d.snippets;
  if (d.sessions) j["sessions"] = *d.sessions;
  if (d.project_memories) j["project_memories"] = *d.project_memories;
  put_if(j, "claude_config_json", d.claude_config_json);
  put_if(j, "claude_settings_json", d.claude_settings_json);
  put_if(j, "claude_credentials_json", d.claude_credentials_json);
  return j;
}

Json sync_export_to_value(const SyncExportData& doc) {
  Json j = Json::object();
  j["manifest"] = doc.manifest;
  j["data"] = payload_to_json(doc.data);
  return j;
}

std::string sync_export_to_json(const SyncExportData& doc) { return sync_export_to_value(doc).dump(2); }

Result<SyncManifest> manifest_from_value(const Json& v) {
  ObjectReader r(v, "manifest");
  TRY(r.check_object());
  SyncManifest m;
  TRY(r.required("version", m.version));
  TRY(r.required("app_version", m.app_version));
  TRY(r.required("device_name", m.device_name));
  TRY(r.required("exported_at", m.exported_at));
  const Json* scope = r.find("scope");
  if (!scope) return r.fail("missing field `scope`");
  TRY_ASSIGN(m.scope, scope_from_value(*scope, "manifest.scope"));
  return m;
}

Result<SyncDataPayload> payload_from_value(const Json& v) {
  ObjectReader r(v, "data");
  TRY(r.check_object());
  SyncDataPayload d;
  TRY(read_section(r, "settings", d.settings, setting_from_value));
  TRY(read_section(r, "api_profiles", d.api_profiles, profile_from_value));
  TRY(read_section(r, "snippets", d.snippets, snippet_from_value));
  TRY(read_section(r, "sessions", d.sessions, session_from_value));
  TRY(read_section(r, "project_memories", d.project_memories, memory_from_value));
  // A Claude file whose whole content is null reads as absent, like a missing member.
  for (auto [key, slot] : {std::pair{"claude_config_json", &d.claude_config_json},
                           std::pair{"claude_settings_json", &d.claude_settings_json},
                           std::pair{"claude_credentials_json", &d.claude_credentials_json}}) {
    const Json* value = r.find(key);
    if (value && !value->is_null()) *slot = *value;
  }
  return d;
}

Result<SyncExportData> sync_export_from_value(const Json& v) {
  if (!v.is_object()) return AppError(json_detail::mismatch(v, "struct SyncExportData"));
  auto manifest = v.find("manifest");
  if (manifest == v.end()) return AppError("missing field `manifest`");
  auto data = v.find("data");
  if (data == v.end()) return AppError("missing field `data`");
  SyncExportData doc;
  TRY_ASSIGN(doc.manifest, manifest_from_value(*manifest));
  TRY_ASSIGN(doc.data, payload_from_value(*data));
  return doc;
}

Result<SyncExportData> deserialize_sync_export_data(std::string_view text) {
  // The general parser skips a byte-order mark; the file format has none, and
  // such a text is no sync file.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return AppError("expected value at line 1 column 1 (byte-order mark)");
  TRY_ASSIGN(Json value, db::parse_json_unique_keys(text));
  return sync_export_from_value(value);
}

std::string webdav_sync_file_url(std::string_view folder) { return std::string(folder) + "/" + kSyncFileName; }

}  // namespace brinvel::sync
