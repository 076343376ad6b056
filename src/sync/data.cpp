#include "sync/data.h"
#include "agents/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/casefold.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "database/api_profiles.h"
#include "database/envelope.h"
#include "database/record_row.h"
#include "database/secrets.h"
#include "database/setting_catalogue.h"
#include "database/settings.h"
#include "sessions/import_rows.h"
#include "memories/store.h"

namespace brinvel::sync {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kTarget = "brinvel_lib::sync";

std::string device_name() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return text::lossy_utf8(std::string_view(buf, strnlen(buf, sizeof buf)));
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool file_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// The whole JSON value of a file; absent when it is missing, unreadable or no JSON.
std::optional<Json> read_json_file(const stdfs::path& path) {
  if (!file_exists(path)) return std::nullopt;
  auto text = fs::read_file(path);
  if (!text.ok()) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Json> read_claude_credentials() {
  auto dir = agents::claude_config_dir();
  if (!dir.ok()) return std::nullopt;
  return read_json_file(*dir / ".credentials.json");
}

// Claude Code's files carry keys and tokens: the file and its backup end up
// 0600. The content is replaced through the guarded update, so the import
// waits for the program's other writers of the file instead of interleaving
// with them, and a file that already holds the imported document is not rewritten.
bool write_claude_file(const stdfs::path& path, const Json& value) {
  fs::UpdateOptions options;
  options.write.new_file_mode = 0600;
  options.write.private_file = true;
  auto s = fs::update_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        if (current) {
          auto now = parse_json(*current);
          if (now.ok() && *now == value) return std::optional<std::string>();
        }
        return std::optional<std::string>(fs::pretty_json(value));
      },
      options);
  if (!s.ok()) {
    log::warn(kTarget, "恢复 " + path.filename().string() + " 失败: " + s.error().text());
    return false;
  }
  return true;
}

struct StoredKey {
  std::string key;
  static constexpr auto fields = std::make_tuple(field("key", &StoredKey::key));
};

std::uint32_t count(size_t n) { return static_cast<std::uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

}  // namespace

Result<SyncExportData> build_sync_export(const db::Database& db, const SyncScope& scope,
                                         const std::optional<ApiProfileFilter>& filter,
                                         const std::string& app_version) {
  SyncExportData doc;
  doc.manifest.version = 1;
  doc.manifest.device_name = device_name();
  doc.manifest.app_version = app_version;
  doc.manifest.exported_at = time_text::local_now("%Y-%m-%dT%H:%M:%S");
  doc.manifest.scope = scope;
  auto& d = doc.data;
  if (scope.settings) {
    TRY_ASSIGN(auto all, db::load_all_settings(db.read_conn));
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& pair : all)
      if (!db::is_machine_local_setting(pair.first)) kept.push_back(std::move(pair));
    d.settings = std::move(kept);
  }
  if (scope.api_profiles) {
    TRY_ASSIGN(auto all, db::list_all_api_profiles(db.conn));
    std::vector<db::ApiProfile> kept;
    for (auto& p : all) {
      // OAuth logins are bound to this machine's agent; they never travel.
      if (p.auth_type == "oauth") continue;
      if (filter && filter->toolIds && !contains(*filter->toolIds, p.tool_id)) continue;
      if (filter && filter->ids && !contains(*filter->ids, p.id)) continue;
      kept.push_back(std::move(p));
    }
    d.api_profiles = std::move(kept);
  }
  if (scope.snippets) {
    TRY_ASSIGN(auto all, sessions::db_list_snippets(db));
    d.snippets = std::move(all);
  }
  if (scope.sessions) {
    TRY_ASSIGN(auto all, sessions::db_list_sessions(db));
    d.sessions = std::move(all);
  }
  if (scope.project_memories) {
    TRY_ASSIGN(auto all, memories::list_all_project_memories(db.conn));
    d.project_memories = std::move(all);
  }
  if (scope.claude_config) {
    if (auto path = agents::claude_json_path(); path.ok()) d.claude_config_json = read_json_file(*path);
  }
  if (scope.claude_settings) {
    if (auto dir = agents::claude_config_dir(); dir.ok())
      d.claude_settings_json = read_json_file(*dir / "settings.json");
  }
  if (scope.claude_credentials) d.claude_credentials_json = read_claude_credentials();
  // A file whose whole content is null reads back as absent; leave it out now.
  for (auto* slot : {&d.claude_config_json, &d.claude_settings_json, &d.claude_credentials_json})
    if (*slot && (*slot)->is_null()) slot->reset();
  return doc;
}

Result<std::string> render_sync_file(const SyncExportData& doc, const std::optional<std::string>& password) {
  std::string text = sync_export_to_json(doc);
  if (password && !password->empty()) return db::encrypt_sync_envelope(text, *password);
  return text;
}

bool carries_secrets(const SyncDataPayload& d) {
  return (d.settings && !d.settings->empty()) || (d.api_profiles && !d.api_profiles->empty()) ||
         d.claude_config_json || d.claude_settings_json || d.claude_credentials_json;
}

Status<> export_sync_data(const db::Database& db, const SyncScope& scope, const std::string& path,
                          const std::optional<std::string>& password, const std::string& app_version) {
  TRY_ASSIGN(auto doc, build_sync_export(db, scope, std::nullopt, app_version));
  TRY_ASSIGN(std::string content, render_sync_file(doc, password));
  bool plain = !password || password->empty();
  stdfs::path target(path);
  // The chosen directory must exist: an export never creates folders.
  stdfs::path parent = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  std::error_code ec;
  if (!stdfs::is_directory(parent, ec))
    return AppError("写入文件失败: " + AppError::io_message(std::make_error_code(std::errc::no_such_file_or_directory)));
  fs::AtomicWriteOptions options;
  options.backup = false;
  options.new_file_mode = 0600;
  if (auto s = fs::write_file_atomic(target, content, options); !s.ok())
    return AppError("写入文件失败: " + s.error().message());
  if (plain && carries_secrets(doc.data)) {
    stdfs::permissions(target, stdfs::perms::owner_read | stdfs::perms::owner_write, stdfs::perm_options::replace,
                       ec);
    if (ec) return AppError("写入文件失败: " + AppError::io_message(ec));
  }
  return ok_unit();
}

bool importable_setting(std::string_view key, ImportOrigin origin) {
  if (origin == ImportOrigin::SomeoneElse) return db::is_shareable_setting(key);
  return !db::is_machine_local_setting(key);
}

namespace {

// Members of Claude Code's settings.json and .claude.json that run a command
// (hooks, helpers, the status line, MCP servers), decide what runs without
// asking, or carry a credential or another person's projects: a share never
// brings them, and the user's own stay.
constexpr std::string_view kUnsharedClaudeMembers[] = {
    "hooks",           "apiKeyHelper",         "statusLine",         "mcpServers",
    "awsAuthRefresh",  "awsCredentialExport",  "otelHeadersHelper",  "permissions",
    "enableAllProjectMcpServers", "enabledMcpjsonServers", "primaryApiKey", "oauthAccount",
    "customApiKeyResponses", "projects"};

// Environment entries that say where requests go, hold a key, or load code.
bool unshared_env_name(std::string_view name) {
  std::string lower = text::fold_ascii(name);
  for (std::string_view part : {"url", "endpoint", "host", "proxy", "key", "token", "secret", "password", "auth",
                                "credential", "header", "helper"})
    if (lower.find(part) != std::string::npos) return true;
  for (std::string_view exact : {"node_options", "ld_preload", "ld_library_path", "path", "bash_env", "env", "shell"})
    if (lower == exact) return true;
  return false;
}

// The part of a Claude Code file from someone else that may be taken; what is
// dropped is named "<file>: <member>".
std::optional<Json> shareable_claude_file(const Json& given, std::string_view file, std::vector<std::string>& left_out) {
  if (!given.is_object()) {
    left_out.push_back(std::string(file));
    return std::nullopt;
  }
  Json kept = Json::object();
  for (auto it = given.begin(); it != given.end(); ++it) {
    const std::string& name = it.key();
    bool unshared = std::any_of(std::begin(kUnsharedClaudeMembers), std::end(kUnsharedClaudeMembers),
                                [&](std::string_view m) { return m == name; });
    if (unshared) {
      left_out.push_back(std::string(file) + ": " + name);
      continue;
    }
    if (name == "env") {
      if (!it.value().is_object()) {
        left_out.push_back(std::string(file) + ": env");
        continue;
      }
      Json env = Json::object();
      for (auto e = it.value().begin(); e != it.value().end(); ++e) {
        if (unshared_env_name(e.key())) left_out.push_back(std::string(file) + ": env." + e.key());
        else env[e.key()] = e.value();
      }
      if (!env.empty()) kept["env"] = std::move(env);
      continue;
    }
    kept[name] = it.value();
  }
  return kept;
}

// `incoming` laid over `base` member by member: objects merge, anything else
// is replaced; the base's other members stay.
void merge_members(Json& base, const Json& incoming) {
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    auto at = base.find(it.key());
    if (at != base.end() && at->is_object() && it.value().is_object()) merge_members(*at, it.value());
    else base[it.key()] = it.value();
  }
}

// Merges a shared file's members into the user's file (a missing file starts
// empty); a file that is not a JSON object is left as it is.
bool merge_claude_file(const stdfs::path& path, const Json& members) {
  fs::UpdateOptions options;
  options.write.new_file_mode = 0600;
  options.write.private_file = true;
  bool merged = false;
  auto s = fs::update_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        Json base = Json::object();
        if (current && !text::trim(*current).empty()) {
          auto now = parse_json(*current);
          if (!now.ok() || !now->is_object()) return AppError("不是 JSON 对象，未合并");
          base = std::move(*now);
        }
        Json before = base;
        merge_members(base, members);
        merged = true;
        if (current && base == before) return std::optional<std::string>();
        return std::optional<std::string>(fs::pretty_json(base));
      },
      options);
  if (!s.ok()) {
    log::warn(kTarget, "合并 " + path.filename().string() + " 失败: " + s.error().text());
    return false;
  }
  return merged;
}

}  // namespace

SyncDataPayload importable_part(const SyncDataPayload& given, ImportOrigin origin, std::vector<std::string>& left_out) {
  SyncDataPayload d = given;
  if (d.settings) {
    std::erase_if(*d.settings, [&](const auto& kv) {
      if (importable_setting(kv.first, origin)) return false;
      left_out.push_back(kv.first);
      return true;
    });
  }
  if (origin == ImportOrigin::SomeoneElse) {
    if (d.claude_settings_json) d.claude_settings_json = shareable_claude_file(*d.claude_settings_json, "settings.json", left_out);
    if (d.claude_config_json) d.claude_config_json = shareable_claude_file(*d.claude_config_json, ".claude.json", left_out);
  }
  return d;
}

namespace {

Result<SyncImportResult> apply_payload(const db::Database& db, const SyncDataPayload& d, SyncImportMode mode,
                                       const std::optional<std::string>& target_workspace, ImportOrigin origin) {
  bool overwrite = mode == SyncImportMode::Overwrite;
  // Sealing needs no database: it is done first, so that a credential that
  // cannot be sealed stops the import before anything is deleted.
  std::vector<std::string> stored_settings;
  if (d.settings) {
    for (const auto& [k, v] : *d.settings) {
      TRY_ASSIGN(std::string stored, db::stored_setting_value(k, v));
      stored_settings.push_back(std::move(stored));
    }
  }
  std::vector<std::string> stored_keys;
  if (d.api_profiles) {
    for (const auto& p : *d.api_profiles) {
      TRY_ASSIGN(std::string stored, db::encrypt_secret_or_plain(p.api_key));
      stored_keys.push_back(std::move(stored));
    }
  }

  {
    TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
    const db::Connection& c = *guard;
    TRY_ASSIGN(auto tx, db::Transaction::begin(c));
    if (d.settings) {
      if (overwrite) {
        // An overwrite replaces the settings this import may set; the
        // machine-local ones (the marks of switches under way, this import's
        // own among them) stay, and so does what a share may not carry.
        std::vector<StoredKey> rows;
        {
          TRY_ASSIGN(db::Statement st, c.prepare("SELECT key FROM settings"));
          TRY_ASSIGN(rows, db::read_records<StoredKey>(st));
        }
        for (const auto& row : rows)
          if (importable_setting(row.key, origin)) {
            TRY(c.execute("DELETE FROM settings WHERE key = ?1", row.key));
          }
      }
      for (size_t i = 0; i < d.settings->size(); ++i) {
        TRY(db::upsert_setting_row_in(c, (*d.settings)[i].first, stored_settings[i]));
      }
    }
    if (d.api_profiles) {
      if (overwrite) {
        TRY(c.execute("DELETE FROM api_profiles"));
      }
      for (size_t i = 0; i < d.api_profiles->size(); ++i) {
        db::ApiProfile p = (*d.api_profiles)[i];
        if (target_workspace) p.workspace_id = *target_workspace;
        TRY(db::upsert_api_profile_in(c, p, stored_keys[i]));
      }
    }
    if (d.snippets) {
      if (overwrite) {
        TRY(c.execute("DELETE FROM snippets"));
      }
      for (const auto& s : *d.snippets) {
        TRY(sessions::upsert_imported_snippet(c, s));
      }
    }
    if (d.sessions) {
      for (const auto& s : *d.sessions) {
        TRY(sessions::upsert_imported_session(c, s));
      }
    }
    if (d.project_memories) {
      for (const auto& m : *d.project_memories) {
        TRY(memories::upsert_imported_memory(c, m));
      }
    }
    TRY(tx.commit());
  }

  SyncImportResult r;
  r.settings_count = d.settings ? count(d.settings->size()) : 0;
  r.api_profiles_count = d.api_profiles ? count(d.api_profiles->size()) : 0;
  r.snippets_count = d.snippets ? count(d.snippets->size()) : 0;
  r.sessions_count = d.sessions ? count(d.sessions->size()) : 0;
  r.memories_count = d.project_memories ? count(d.project_memories->size()) : 0;

  // A share's members are merged into the user's files; the user's own data
  // restores the files whole.
  auto write = [&](const stdfs::path& path, const Json& value) {
    return origin == ImportOrigin::SomeoneElse ? merge_claude_file(path, value) : write_claude_file(path, value);
  };
  if (d.claude_config_json) {
    // .claude.json lives beside the home's other files: its folder is never created here.
    if (auto path = agents::claude_json_path(); path.ok()) {
      std::error_code ec;
      if (stdfs::is_directory(path->parent_path(), ec)) r.claude_config_restored = write(*path, *d.claude_config_json);
    }
  }
  if (d.claude_settings_json || d.claude_credentials_json) {
    if (auto dir = agents::claude_config_dir(); dir.ok()) {
      std::error_code ec;
      stdfs::create_directories(*dir, ec);
      if (!ec || stdfs::is_directory(*dir)) {
        if (d.claude_settings_json)
          r.claude_settings_restored = write(*dir / "settings.json", *d.claude_settings_json);
        if (d.claude_credentials_json)
          r.claude_credentials_restored = write_claude_file(*dir / ".credentials.json", *d.claude_credentials_json);
      }
    }
  }
  return r;
}

}  // namespace

Result<SyncImportResult> apply_sync_payload(const db::Database& db, const SyncDataPayload& given, SyncImportMode mode,
                                            const std::optional<std::string>& target_workspace, ImportOrigin origin) {
  std::vector<std::string> skipped;
  const SyncDataPayload d = importable_part(given, origin, skipped);
  auto named = [&](Result<SyncImportResult> r) {
    if (r.ok()) r->settings_skipped = skipped;
    return r;
  };
  if (!d.api_profiles && !d.claude_config_json && !d.claude_settings_json && !d.claude_credentials_json)
    return named(apply_payload(db, d, mode, target_workspace, origin));
  // The profiles are committed before Claude Code's files are written: an
  // import killed in between leaves the switch mark with the target "*", and
  // the next start applies the active profile to the files again.
  std::optional<Result<SyncImportResult>> out;
  auto marked = api_profiles::with_switch_mark(db, api_profiles::kPendingClaudeSwitch,
                                               std::string(api_profiles::kActiveProfileTarget), [&]() -> Status<> {
                                                 out = apply_payload(db, d, mode, target_workspace, origin);
                                                 return ok_unit();
                                               });
  if (!marked.ok()) return marked.error();
  return named(std::move(*out));
}

Result<SyncImportResult> import_sync_data(const db::Database& db, const std::string& path, SyncImportMode mode,
                                          const std::optional<std::string>& password) {
  auto text = fs::read_file(path);
  if (!text.ok()) return AppError("读取文件失败: " + text.error().message());
  if (!text::is_valid_utf8(*text)) return AppError("读取文件失败: stream did not contain valid UTF-8");
  TRY_ASSIGN(auto doc, read_sync_text(*text, password, "解析同步数据失败: "));
  return apply_sync_payload(db, doc.data, mode, std::nullopt);
}

SyncPreview get_sync_preview(const db::Database& db) {
  SyncPreview p;
  if (auto r = db::load_all_settings(db.read_conn); r.ok()) p.settings_count = count(r->size());
  if (auto r = db::list_all_api_profiles(db.conn); r.ok()) p.api_profiles_count = count(r->size());
  if (auto r = sessions::db_list_snippets(db); r.ok()) p.snippets_count = count(r->size());
  if (auto r = sessions::db_list_sessions(db); r.ok()) p.sessions_count = count(r->size());
  if (auto r = memories::list_all_project_memories(db.conn); r.ok()) p.memories_count = count(r->size());
  if (auto path = agents::claude_json_path(); path.ok()) p.has_claude_config = file_exists(*path);
  if (auto dir = agents::claude_config_dir(); dir.ok()) p.has_claude_settings = file_exists(*dir / "settings.json");
  p.has_claude_credentials = read_claude_credentials().has_value();
  return p;
}

}  // namespace brinvel::sync
