#include "sync/format.h"

#include "database/envelope.h"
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
  const Json* find(const char* key) const {
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  const std::string& where() const { return where_; }
  AppError fail(const std::string& what) const { return AppError(where_ + ": " + what); }
  // Present: read by its type, so null is refused unless T is an optional.
  template <class T>
  Status<> read(const char* key, const Json& value, T& out) const {
    auto r = decode<T>(value);
    if (!r.ok()) return AppError(where_ + "." + key + ": " + r.error().text());
    out = std::move(r).value();
    return ok_unit();
  }

 private:
  const Json& v_;
  std::string where_;
};

// A record as its fields declare it: each member under its key, in the order
// of the declaration, a missing one refused unless the field lets it be
// missing; a member that is itself a record is read the same way, its
// refusals saying where it stands.
template <JsonRecord T>
Result<T> record_from_value(const Json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY(r.check_object());
  T out{};
  Status<> status = ok_unit();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!status.ok()) return;
          using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
          const Json* value = r.find(fd.key);
          if (!value) {
            if (fd.refuses_missing()) status = r.fail("missing field `" + std::string(fd.key) + "`");
            else if (fd.presence == Presence::defaulted) fd.fill_default(out);
            return;
          }
          if constexpr (JsonRecord<M>) {
            auto nested = record_from_value<M>(*value, where + "." + fd.key);
            if (!nested.ok()) status = std::move(nested).error();
            else out.*(fd.member) = std::move(nested).value();
          } else {
            status = r.read(fd.key, *value, out.*(fd.member));
          }
        };
        (one(f), ...);
      },
      T::fields);
  TRY(status);
  return out;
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
  // Each text as any decoded text is read: a NUL in a setting's name or value is refused.
  auto key = decode<std::string>(v[0]);
  if (!key.ok()) return AppError(where + "[0]: " + key.error().text());
  auto value = decode<std::string>(v[1]);
  if (!value.ok()) return AppError(where + "[1]: " + value.error().text());
  return std::make_pair(std::move(key).value(), std::move(value).value());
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

Result<SyncManifest> manifest_from_value(const Json& v) { return record_from_value<SyncManifest>(v, "manifest"); }

Result<SyncDataPayload> payload_from_value(const Json& v) {
  ObjectReader r(v, "data");
  TRY(r.check_object());
  SyncDataPayload d;
  TRY(read_section(r, "settings", d.settings, setting_from_value));
  TRY(read_section(r, "api_profiles", d.api_profiles, record_from_value<db::ApiProfile>));
  TRY(read_section(r, "snippets", d.snippets, record_from_value<sessions::Snippet>));
  TRY(read_section(r, "sessions", d.sessions, record_from_value<sessions::Session>));
  TRY(read_section(r, "project_memories", d.project_memories, record_from_value<ProjectMemory>));
  // A Claude file whose whole content is null reads as absent, like a missing member.
  for (auto [key, slot] : {std::pair{"claude_config_json", &d.claude_config_json},
                           std::pair{"claude_settings_json", &d.claude_settings_json},
                           std::pair{"claude_credentials_json", &d.claude_credentials_json}}) {
    const Json* value = r.find(key);
    if (!value || value->is_null()) continue;
    auto whole = decode<Json>(*value);
    if (!whole.ok()) return AppError(r.where() + "." + key + ": " + whole.error().text());
    *slot = std::move(whole).value();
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

Result<SyncExportData> read_sync_text(const std::string& text, const std::optional<std::string>& password,
                                      const std::string& parse_prefix) {
  auto opened = db::decrypt_sync_envelope(text, password);
  if (!opened.ok()) return AppError::coded(opened.error().code, opened.error().message);
  auto doc = deserialize_sync_export_data(*opened);
  if (!doc.ok()) return AppError(parse_prefix + doc.error().text());
  return std::move(*doc);
}

}  // namespace brinvel::sync
