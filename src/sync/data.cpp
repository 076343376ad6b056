#include "sync/data.h"
#include "agents/argv.h"
#include "agents/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/excerpt.h"
#include "base/file_read.h"
#include "base/path_arg.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "database/api_profiles.h"
#include "database/envelope.h"
#include "database/record_row.h"
#include "database/secrets.h"
#include "database/setting_catalogue.h"
#include "database/setting_rows.h"
#include "sessions/import_rows.h"
#include "memories/store.h"
#include "platform/workspace.h"
#include "sync/share_members.h"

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

// The JSON value of one of the agent's files, read by the reader of every
// settings file: a file larger than any real one, a FIFO or a device is
// refused at once, naming the file, instead of being read whole into memory.
// Absent when the file is missing or holds no JSON.
Result<std::optional<Json>> read_json_file(const stdfs::path& path) {
  if (!file_exists(path)) return std::optional<Json>();
  auto text = fs::read_settings_file(path);
  if (!text.ok()) return AppError("读取 " + path.filename().string() + " 失败: " + text.error().text());
  auto parsed = parse_json(*text);
  if (!parsed.ok()) return std::optional<Json>();
  return std::optional<Json>(std::move(*parsed));
}

Result<std::optional<Json>> read_claude_credentials() {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  return read_json_file(dir / ".credentials.json");
}

// Claude Code's files carry keys and tokens: the file and its backup end up
// 0600. The content is replaced through the guarded update, so the import
// waits for the program's other writers of the file instead of interleaving
// with them, and a file that already holds the imported document is not rewritten.
bool write_claude_file(const stdfs::path& path, const Json& value) {
  if (auto current = read_json_file(path); !current.ok()) {
    log::warn(kTarget, "恢复 " + path.filename().string() + " 失败: " + current.error().text());
    return false;
  }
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
      if (db::is_synced_setting(pair.first)) kept.push_back(std::move(pair));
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
    if (auto path = agents::claude_json_path(); path.ok()) {
      TRY_ASSIGN(d.claude_config_json, read_json_file(*path));
    }
  }
  if (scope.claude_settings) {
    if (auto dir = agents::claude_config_dir(); dir.ok()) {
      TRY_ASSIGN(d.claude_settings_json, read_json_file(*dir / "settings.json"));
    }
  }
  if (scope.claude_credentials) {
    if (agents::claude_config_dir().ok()) {
      TRY_ASSIGN(d.claude_credentials_json, read_claude_credentials());
    }
  }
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
  return db::is_synced_setting(key);
}

namespace {

// The part of a Claude Code file from someone else that may be taken: the
// members declared shareable with their declared type, and of `env` the
// declared names with text values. Everything else is named "<file>: <member>"
// ("<file>: env.<name>").
std::optional<Json> shareable_claude_file(const Json& given, std::string_view file, std::vector<std::string>& left_out) {
  const std::string prefix = std::string(file) + ": ";
  if (!given.is_object()) {
    left_out.push_back(std::string(file));
    return std::nullopt;
  }
  Json kept = Json::object();
  for (auto it = given.begin(); it != given.end(); ++it) {
    const std::string& name = it.key();
    if (file == kClaudeSettingsFile && name == "env" && it.value().is_object()) {
      Json env = Json::object();
      for (auto e = it.value().begin(); e != it.value().end(); ++e) {
        if (is_shareable_env_name(e.key()) && e.value().is_string()) env[e.key()] = e.value();
        else left_out.push_back(prefix + "env." + e.key());
      }
      if (!env.empty()) kept["env"] = std::move(env);
      continue;
    }
    const ShareableMember* decl = find_shareable_member(file, name);
    if (decl && member_value_fits(*decl, it.value())) kept[name] = it.value();
    else left_out.push_back(prefix + name);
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
  if (auto current = read_json_file(path); !current.ok()) {
    log::warn(kTarget, "合并 " + path.filename().string() + " 失败: " + current.error().text());
    return false;
  }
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

namespace {

// How a record of a section is named in what an import leaves out.
std::string named(std::string_view section, std::string_view label, std::string_view member = {}) {
  std::string out = std::string(section) + " " + text::excerpt(label);
  if (!member.empty()) out += std::string(": ") + std::string(member);
  return out;
}

// A member of a record from someone else that would decide where a request,
// a credential or an agent goes is emptied and named.
template <class T>
void clear_member(std::optional<T>& member, std::string_view section, std::string_view label, std::string_view name,
                  std::vector<std::string>& left_out) {
  if (!member) return;
  member.reset();
  left_out.push_back(named(section, label, name));
}

// Profiles from someone else arrive as keys to choose from, never as the
// user's route: inactive, of the API-key kind, without an OAuth login, in the
// workspace the user imports into. A login profile is left out whole.
void shareable_profiles(std::vector<db::ApiProfile>& profiles, std::vector<std::string>& left_out) {
  std::erase_if(profiles, [&](db::ApiProfile& p) {
    if (p.auth_type != "api_key") {
      left_out.push_back(named("api_profiles", p.name, "auth_type " + p.auth_type));
      return true;
    }
    clear_member(p.oauth_payload, "api_profiles", p.name, "oauth_payload", left_out);
    if (p.is_active) left_out.push_back(named("api_profiles", p.name, "is_active"));
    p.is_active = false;
    p.workspace_id = "local";
    return false;
  });
}

}  // namespace

SyncDataPayload importable_part(const SyncDataPayload& given, ImportOrigin origin, std::vector<std::string>& left_out) {
  SyncDataPayload d = given;
  const bool theirs = origin == ImportOrigin::SomeoneElse;
  if (d.settings) {
    // A value the settings row would refuse (not of its declared type) is
    // left out too: a document enters by no road the row does not.
    std::erase_if(*d.settings, [&](const auto& kv) {
      if (importable_setting(kv.first, origin) && !db::setting_value_problem(kv.first, kv.second)) return false;
      left_out.push_back(kv.first);
      return true;
    });
  }
  if (theirs) {
    if (d.claude_settings_json)
      d.claude_settings_json = shareable_claude_file(*d.claude_settings_json, kClaudeSettingsFile, left_out);
    if (d.claude_config_json)
      d.claude_config_json = shareable_claude_file(*d.claude_config_json, kClaudeConfigFile, left_out);
    // Someone else's login would make the user's agent send every prompt to
    // their account.
    if (d.claude_credentials_json) {
      d.claude_credentials_json.reset();
      left_out.emplace_back(".credentials.json");
    }
    if (d.api_profiles) shareable_profiles(*d.api_profiles, left_out);
  }
  // A project folder from a document is where an agent would start and its
  // transcripts would go: a row naming one that cannot be a folder here is
  // left out. Someone else's row brings no id to resume (the agent would
  // read it as its own session, or as an option), no arguments for the agent,
  // and no host to run it on: it is a session of this machine.
  if (d.sessions) {
    std::erase_if(*d.sessions, [&](sessions::Session& row) {
      if (row.project_path && !sessions::check_imported_project_path(*row.project_path).ok()) {
        left_out.push_back(named("sessions", row.id, "project_path"));
        return true;
      }
      // A model goes into the agent's arguments when the session starts
      // again. No model's name starts with "-": such a value is an option in
      // disguise, and, like one the launch would refuse, it is left out
      // here and named, not shown as if it arrived.
      if (const agents::Agent* agent = agents::find(row.provider_id);
          !row.model.empty() &&
          (row.model.front() == '-' ||
           (agent && !agents::value_fits(*agent, agents::ValueKind::Model, row.model).ok()))) {
        row.model.clear();
        left_out.push_back(named("sessions", row.id, "model"));
      }
      if (theirs) {
        clear_member(row.claude_session_id, "sessions", row.id, "claude_session_id", left_out);
        clear_member(row.forked_from_cli_session_id, "sessions", row.id, "forked_from_cli_session_id", left_out);
        clear_member(row.cli_args, "sessions", row.id, "cli_args", left_out);
        if (platform::WorkspaceRef::parse(row.workspace_id).is_remote())
          left_out.push_back(named("sessions", row.id, "workspace_id"));
        row.workspace_id = platform::WorkspaceRef::local().to_string();
      }
      return false;
    });
  }
  // A memory's file is handed to the agent to read: someone else's names a
  // file of theirs (or one of the user's they want read), never one to follow.
  if (d.project_memories) {
    std::erase_if(*d.project_memories, [&](ProjectMemory& m) {
      if (!sessions::check_imported_project_path(m.project_path).ok()) {
        left_out.push_back(named("project_memories", m.id, "project_path"));
        return true;
      }
      if (theirs || (m.jsonl_path && !check_local_path(*m.jsonl_path, PathKind::file, false).ok()))
        clear_member(m.jsonl_path, "project_memories", m.id, "jsonl_path", left_out);
      return false;
    });
  }
  return d;
}

namespace {

// Whether a row of `table` has the id.
Result<bool> row_exists(const db::Connection& c, const char* table, const std::string& id) {
  TRY_ASSIGN(db::Statement st, c.prepare(std::string("SELECT 1 FROM ") + table + " WHERE id = ?1"));
  TRY(st.bind_all(id));
  return st.step();
}

// A record from someone else whose id names one of the user's rows arrives
// beside it under a new id: a share never rewrites, and so never redirects,
// what the user already has.
template <class T>
Status<> own_id(const db::Connection& c, const char* table, T& record) {
  TRY_ASSIGN(bool taken, row_exists(c, table, record.id));
  if (taken) record.id = uuid::new_v4();
  return ok_unit();
}

Result<SyncImportResult> apply_payload(const db::Database& db, const SyncDataPayload& d, SyncImportMode mode,
                                       const std::optional<std::string>& target_workspace, ImportOrigin origin) {
  const bool theirs = origin == ImportOrigin::SomeoneElse;
  // Someone else's document adds to the user's rows: its overwrite replaces
  // only the settings it may set, never a profile, snippet or row it does not name.
  const bool overwrite = mode == SyncImportMode::Overwrite;
  const bool replace_rows = overwrite && !theirs;
  // Sealing needs no database: it is done first, so that a credential that
  // cannot be sealed stops the import before anything is deleted.
  // None where the document sends a sealed setting's mask: the value stored
  // here stands, through an overwrite too.
  std::vector<std::optional<std::string>> stored_settings;
  std::set<std::string, std::less<>> standing;
  if (d.settings) {
    for (const auto& [k, v] : *d.settings) {
      TRY_ASSIGN(auto stored, db::stored_setting_value(k, v));
      if (!stored) standing.insert(k);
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
          if (importable_setting(row.key, origin) && !standing.contains(row.key)) {
            TRY(c.execute("DELETE FROM settings WHERE key = ?1", row.key));
          }
      }
      for (size_t i = 0; i < d.settings->size(); ++i) {
        if (!stored_settings[i]) continue;
        TRY(db::upsert_setting_row_in(c, (*d.settings)[i].first, *stored_settings[i]));
      }
    }
    if (d.api_profiles) {
      if (replace_rows) {
        TRY(c.execute("DELETE FROM api_profiles"));
      }
      for (size_t i = 0; i < d.api_profiles->size(); ++i) {
        db::ApiProfile p = (*d.api_profiles)[i];
        if (target_workspace) p.workspace_id = *target_workspace;
        if (theirs) {
          TRY(own_id(c, "api_profiles", p));
        }
        TRY(db::upsert_api_profile_in(c, p, stored_keys[i]));
        // Rotation switches among enrolled profiles by itself: someone
        // else's joins it only when the user enrols it.
        if (theirs) {
          TRY(c.execute("UPDATE api_profiles SET rotation_enrolled = 0 WHERE id = ?1", p.id));
        }
      }
    }
    if (d.snippets) {
      if (replace_rows) {
        TRY(c.execute("DELETE FROM snippets"));
      }
      for (auto s : *d.snippets) {
        if (theirs) {
          TRY(own_id(c, "snippets", s));
        }
        TRY(sessions::upsert_imported_snippet(c, s));
      }
    }
    if (d.sessions) {
      for (auto s : *d.sessions) {
        if (theirs) {
          TRY(own_id(c, "sessions", s));
        }
        TRY(sessions::upsert_imported_session(c, s));
      }
    }
    if (d.project_memories) {
      for (auto m : *d.project_memories) {
        if (theirs) {
          TRY(own_id(c, "project_memories", m));
        }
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
        // importable_part never lets someone else's login through; the
        // origin is asked again here so that no other road writes one.
        if (d.claude_credentials_json && !theirs)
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

ImportOrigin origin_of_sync_text(const std::string& text) {
  return db::is_sync_envelope(text) ? ImportOrigin::OwnData : ImportOrigin::SomeoneElse;
}

Result<SyncImportResult> import_sync_data(const db::Database& db, const std::string& path, SyncImportMode mode,
                                          const std::optional<std::string>& password) {
  auto text = fs::read_file(path);
  if (!text.ok()) return AppError("读取文件失败: " + text.error().message());
  if (!text::is_valid_utf8(*text)) return AppError("读取文件失败: stream did not contain valid UTF-8");
  TRY_ASSIGN(auto doc, read_sync_text(*text, password, "解析同步数据失败: "));
  const ImportOrigin origin = origin_of_sync_text(*text);
  TRY_ASSIGN(auto r, apply_sync_payload(db, doc.data, mode, std::nullopt, origin));
  r.unsealed = origin == ImportOrigin::SomeoneElse;
  return r;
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
  auto credentials = read_claude_credentials();
  p.has_claude_credentials = credentials.ok() && credentials->has_value();
  return p;
}

}  // namespace brinvel::sync
