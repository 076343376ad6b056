/*
 * Turns a sync export into a share text and a share text back into a sync document. Exporting
 * builds the ordinary export first, then wraps it as a single profile or as a bundle. Reading
 * picks a reader by the text's `kind` and brings each form to the same SyncExportData, so preview
 * and import both start from parse_share_payload and treat the result as someone else's. Both
 * envelope readers report an unsupported version under the code VERSION, which envelope_failure
 * looks for.
 */
#include "sync/share.h"

#include <ctime>

#include "base/text.h"
#include "base/uuid.h"

namespace brinvel::sync {
namespace {

// Now in UTC as RFC 3339 with "+00:00" and only as many fraction digits as
// the moment needs.
std::string utc_now_rfc3339() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long nanos = ts.tv_nsec;
  char frac[32] = {0};
  // The fraction comes in groups of three digits: 120000000 ns gives ".120", 1500000 ns gives
  // ".001500", and a whole second gives none.
  if (nanos == 0) frac[0] = '\0';
  else if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03ld", nanos / 1000000);
  else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06ld", nanos / 1000);
  else std::snprintf(frac, sizeof frac, ".%09ld", nanos);
  return out + frac + "+00:00";
}

// A missing or mistyped `v` fails here; whether the number is supported is left to
// check_envelope_version.
Result<std::uint32_t> read_version(const Json& env) {
  auto it = env.find("v");
  if (it == env.end()) return AppError("missing field `v`");
  return decode<std::uint32_t>(*it);
}

// The single profile envelope's record; base_url may come under three names, once.
Result<SyncExportData> read_single(const Json& env) {
  TRY_ASSIGN(std::uint32_t v, read_version(env));
  auto data_it = env.find("data");
  if (data_it == env.end()) return AppError("missing field `data`");
  const Json& d = *data_it;
  if (!d.is_object()) return AppError("data: " + json_detail::mismatch(d, "struct AiProfileData"));
  // Reads a required text member of `data`; a null counts as a wrong type, not as missing.
  auto str = [&](const char* key) -> Result<std::string> {
    auto it = d.find(key);
    if (it == d.end()) return AppError("data: missing field `" + std::string(key) + "`");
    auto r = decode<std::string>(*it);
    if (!r.ok()) return AppError(std::string("data.") + key + ": " + r.error().text());
    return std::move(*r);
  };
  db::ApiProfile p;
  TRY_ASSIGN(p.name, str("name"));
  TRY_ASSIGN(p.provider, str("provider"));
  // Presence alone counts, whatever the value: a text with both baseURL and base_url is refused
  // even when the two agree, so neither silently wins.
  const char* base_key = nullptr;
  for (const char* k : {"baseURL", "baseUrl", "base_url"}) {
    if (!d.contains(k)) continue;
    if (base_key) return AppError(std::string("data: duplicate field `baseURL` (") + base_key + ", " + k + ")");
    base_key = k;
  }
  if (!base_key) return AppError("data: missing field `baseURL`");
  TRY_ASSIGN(p.base_url, str(base_key));
  TRY_ASSIGN(p.api_key, str("apiKey"));
  TRY_ASSIGN(p.model, str("model"));
  // Hints may be missing or null, as a whole or one by one, and the profile then keeps its own
  // default; a value of another type is refused.
  if (auto h = d.find("hints"); h != d.end() && !h->is_null()) {
    if (!h->is_object()) return AppError("data.hints: " + json_detail::mismatch(*h, "struct AiProfileHints"));
    if (auto t = h->find("toolId"); t != h->end() && !t->is_null()) {
      auto r = decode<std::string>(*t);
      if (!r.ok()) return AppError("data.hints.toolId: " + r.error().text());
      p.tool_id = *r;
    }
    if (auto u = h->find("useProxy"); u != h->end() && !u->is_null()) {
      auto r = decode<bool>(*u);
      if (!r.ok()) return AppError("data.hints.useProxy: " + r.error().text());
      p.use_proxy = *r;
    }
  }
  // The version is checked once the envelope has been read whole.
  if (auto s = check_envelope_version(v); !s.ok()) return AppError::coded("VERSION", s.error().message());
  // The envelope carries no id, so each reading makes a new one: parsing the same text twice gives
  // two profiles with different ids.
  p.id = uuid::new_v4();
  p.is_active = false;
  p.key_auth_type = "auto";
  p.auth_type = "api_key";
  p.workspace_id = "";
  p.created_at = utc_now_rfc3339();
  p.updated_at = p.created_at;
  SyncExportData doc;
  doc.manifest.version = 1;
  doc.manifest.app_version = "external";
  doc.manifest.device_name = "ai.profile";
  // Copied from the profile, so it must come before the move below; one clock reading serves all
  // three times.
  doc.manifest.exported_at = p.created_at;
  doc.manifest.scope.api_profiles = true;
  doc.data.api_profiles = std::vector<db::ApiProfile>{std::move(p)};
  return doc;
}

// Manifest and data pass through the sync file's own readers, so a bundle keeps the ids and times
// it was sent with, unlike a single profile. The version is compared last here too, so a broken
// member is reported before an unsupported version.
Result<SyncExportData> read_bundle(const Json& env) {
  TRY_ASSIGN(std::uint32_t v, read_version(env));
  auto m = env.find("manifest");
  if (m == env.end()) return AppError("missing field `manifest`");
  auto d = env.find("data");
  if (d == env.end()) return AppError("missing field `data`");
  SyncExportData doc;
  TRY_ASSIGN(doc.manifest, manifest_from_value(*m));
  TRY_ASSIGN(doc.data, payload_from_value(*d));
  if (auto s = check_envelope_version(v); !s.ok()) return AppError::coded("VERSION", s.error().message());
  return doc;
}

// Version refusals are answered on their own, without the envelope's prefix.
AppError envelope_failure(const AppError& e, const std::string& prefix) {
  // The code only carried the case this far; the caller gets the bare message.
  if (e.code() == "VERSION") return AppError(e.message());
  return AppError(prefix + e.text());
}

}  // namespace

// Only an exact match passes, so with version 1 supported both 0 and 2 are refused.
Status<> check_envelope_version(std::uint32_t v) {
  if (v == kShareProtocolVersion) return ok_unit();
  return AppError("不支持的协议版本 v" + std::to_string(v) + "，本应用支持 v" + std::to_string(kShareProtocolVersion));
}

Result<std::string> export_ai_profile(const db::Database& db, const SyncScope& scope,
                                      const std::optional<ApiProfileFilter>& filter, const std::string& app_version) {
  TRY_ASSIGN(auto doc, build_sync_export(db, scope, filter, app_version));
  // A flag added to SyncScope must be added here as well, or a request for it together with one
  // profile id would go out as a single profile without that section.
  bool only_profiles = scope.api_profiles && !scope.settings && !scope.snippets && !scope.sessions &&
                       !scope.project_memories && !scope.claude_config && !scope.claude_settings &&
                       !scope.claude_credentials;
  // One id in the filter gives the single form even if it matches nothing; two ids, or no filter,
  // give a bundle.
  bool single = only_profiles && filter && filter->ids && filter->ids->size() == 1;
  Json env = Json::object();
  if (single) {
    // The id may match no profile, and front() needs at least one.
    if (!doc.data.api_profiles || doc.data.api_profiles->empty()) return AppError("未找到要分享的档案");
    const auto& p = doc.data.api_profiles->front();
    env["kind"] = "ai.profile";
    env["v"] = kShareProtocolVersion;
    Json data = Json::object();
    data["name"] = p.name;
    data["provider"] = p.provider;
    data["baseURL"] = p.base_url;
    data["apiKey"] = p.api_key;
    data["model"] = p.model;
    data["hints"] = Json{{"toolId", p.tool_id}, {"useProxy", p.use_proxy}};
    env["data"] = std::move(data);
  } else {
    env["kind"] = "ai.profile.bundle";
    env["v"] = kShareProtocolVersion;
    env["manifest"] = doc.manifest;
    env["data"] = payload_to_json(doc.data);
  }
  // dump throws on a string that is not valid UTF-8; callers expect a Result, so the exception
  // becomes an error here.
  try {
    return env.dump(2);
  } catch (const std::exception& e) {
    return AppError(std::string("序列化失败: ") + e.what());
  }
}

Result<std::string> share_api_profile_one(const db::Database& db, const std::string& profile_id,
                                          const std::string& app_version) {
  // Only the profile flag and exactly one id: this is the combination for which export_ai_profile
  // picks the single envelope.
  SyncScope scope;
  scope.api_profiles = true;
  ApiProfileFilter filter;
  filter.ids = std::vector<std::string>{profile_id};
  return export_ai_profile(db, scope, filter, app_version);
}

Result<SyncExportData> parse_share_payload(std::string_view raw) {
  std::string_view text = text::trim(raw);
  // A bad paste is the caller's input, worded where it fails.
  if (text.empty()) return AppError::invalid_input("内容为空");
  auto parsed = parse_json(text);
  if (!parsed.ok()) return AppError::invalid_input(parsed.error().message());
  const Json& v = *parsed;
  if (v.is_object()) {
    // An object whose `kind` is missing, not a string or unknown is not refused here; it falls
    // through to the plain sync reader.
    if (auto k = v.find("kind"); k != v.end() && k->is_string()) {
      const auto& kind = k->get_ref<const std::string&>();
      if (kind == "ai.profile") {
        auto r = read_single(v);
        if (!r.ok()) return envelope_failure(r.error(), "解析 ai.profile envelope 失败: ");
        return r;
      }
      if (kind == "ai.profile.bundle") {
        auto r = read_bundle(v);
        if (!r.ok()) return envelope_failure(r.error(), "解析 ai.profile.bundle 失败: ");
        return r;
      }
    }
  }
  // Arrays and bare values end here too and are refused as not being an object. The reader gets
  // the text, not the parsed value, because it does its own parsing and refuses repeated members.
  auto doc = deserialize_sync_export_data(text);
  if (!doc.ok()) return AppError("无法识别的 JSON 格式: " + doc.error().text());
  return doc;
}

Result<Json> share_settings_preview(std::string_view payload) {
  TRY_ASSIGN(auto doc, parse_share_payload(payload));
  std::vector<std::string> left_out;
  // The data is cut down before it becomes JSON, so the preview shows only what remains; the
  // manifest stays as the sender wrote it.
  doc.data = importable_part(doc.data, ImportOrigin::SomeoneElse, left_out);
  Json out = sync_export_to_value(doc);
  out["leftOut"] = left_out;
  return out;
}

// The text is parsed afresh rather than taken from a preview, so a single profile gets a different
// id here than the preview showed.
Result<SyncImportResult> share_settings_import(const db::Database& db, std::string_view payload,
                                               SyncImportMode mode, const std::optional<std::string>& target_ws) {
  TRY_ASSIGN(auto doc, parse_share_payload(payload));
  // A share text comes from someone else: it sets only what is declared shareable.
  return apply_sync_payload(db, doc.data, mode, target_ws, ImportOrigin::SomeoneElse);
}

}  // namespace brinvel::sync
