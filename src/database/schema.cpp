/*
 * Brings a database file up to the schema this program expects, one numbered step at a time.
 * SQLite's user_version holds the file's version; it is also the index in the step list of the
 * next step to run. apply_schema and migrate_to check the version and hand over to run_steps,
 * which runs each step and its version change inside one transaction or savepoint. The steps build
 * on each other: later ones read, rebuild or index columns that earlier ones made, so they must
 * run in list order.
 */
#include "database/schema.h"

#include <functional>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "database/database.h"
#include "database/record_row.h"

namespace brinvel::db {
namespace {

// Expands to a string literal, so it joins the SQL text around it at compile time. The outer
// parentheses are part of the SQL: SQLite takes a function call as a column default only in
// parentheses. It is used in CREATE TABLE and not in the added columns, because ADD COLUMN refuses
// such a default on a table that has rows. The stored text is local time without an offset.
#define NOW "(datetime('now', 'localtime'))"

void step_log(const std::string& text) { log::info(kSchemaTarget, "数据库迁移: " + text); }

// An existence check whose errors count as "absent".
bool exists_row(const Connection& c, const char* sql) {
  // A failed prepare, a failed step and an empty result all give false. The callers react
  // differently to that: step_provider_rename skips its update, while step_recent_projects_rebuild
  // goes on to rebuild the table.
  auto st = c.prepare(sql);
  if (!st.ok()) return false;
  auto row = st->step();
  return row.ok() && *row;
}

// Lets a step list its columns briefly, and lets it meet a table that already has one of them
// without failing.
Status<> add(const Connection& c, const char* table, const char* column, const char* def) {
  return add_column_if_missing(c, table, column, def);
}

using StepFn = std::function<Status<>(const Connection&)>;

// A step does not store its version: its position in the list returned by steps() is the version
// it starts from, and that position plus one is the version it leaves.
struct Step {
  const char* log_text;
  StepFn run;
};

// For SQL without parameters; one text may hold several statements, each ended by a semicolon.
// Steps that need the number of changed rows or bound values call execute instead.
Status<> batch(const Connection& c, const char* sql) { return c.exec(sql); }

// ---- table declarations ---------------------------------------------------------

const char* kV1Tables =
    "CREATE TABLE IF NOT EXISTS sessions ("
    " id TEXT PRIMARY KEY,"
    " title TEXT NOT NULL DEFAULT '新会话',"
    " project_path TEXT,"
    " is_favorite INTEGER DEFAULT 0,"
    " status TEXT DEFAULT 'closed',"
    " last_message TEXT,"
    " claude_session_id TEXT,"
    " tag TEXT DEFAULT '',"
    " created_at TEXT DEFAULT " NOW ","
    " updated_at TEXT DEFAULT " NOW ");"
    "CREATE TABLE IF NOT EXISTS recent_projects ("
    " path TEXT PRIMARY KEY,"
    " last_used TEXT DEFAULT " NOW ","
    " use_count INTEGER DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS snippets ("
    " id TEXT PRIMARY KEY,"
    " title TEXT NOT NULL,"
    " content TEXT NOT NULL,"
    " category TEXT DEFAULT '',"
    " use_count INTEGER DEFAULT 0,"
    " created_at TEXT DEFAULT " NOW ","
    " updated_at TEXT DEFAULT " NOW ");"
    "CREATE TABLE IF NOT EXISTS settings ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL,"
    " updated_at TEXT DEFAULT " NOW ");"
    "CREATE TABLE IF NOT EXISTS api_profiles ("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " provider TEXT NOT NULL DEFAULT 'custom',"
    " api_key TEXT DEFAULT '',"
    " base_url TEXT DEFAULT '',"
    " is_active INTEGER DEFAULT 0,"
    " created_at TEXT DEFAULT " NOW ","
    " updated_at TEXT DEFAULT " NOW ");"
    "CREATE TABLE IF NOT EXISTS app_config ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT " NOW ","
    " updated_at TEXT NOT NULL DEFAULT " NOW ");"
    "INSERT OR IGNORE INTO app_config (key, value) VALUES ('theme', 'dark');"
    "INSERT OR IGNORE INTO app_config (key, value) VALUES ('language', 'zh-CN');"
    "INSERT OR IGNORE INTO app_config (key, value) VALUES ('sidebar_collapsed', 'false');";

// The table as it stood at version 46, with window columns named by length rather than by one
// tool's limits. Columns that came later (the fourth window, the exhaustion times, the meters) are
// added by their own steps, so this text must stay as it is: a file passing through version 46
// gets the rest on its way up.
const char* kQuotaStateV46 =
    "CREATE TABLE IF NOT EXISTS quota_account_state ("
    " account_key TEXT PRIMARY KEY,"
    " tool_id TEXT NOT NULL DEFAULT 'claude-code',"
    " profile_id TEXT,"
    " email TEXT,"
    " plan TEXT,"
    " short_percent REAL,"
    " short_resets_at TEXT,"
    " long_percent REAL,"
    " long_resets_at TEXT,"
    " extra_percent REAL,"
    " extra_resets_at TEXT,"
    " status_code INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT,"
    " last_probe_at TEXT,"
    " next_probe_at TEXT,"
    " consecutive_errors INTEGER NOT NULL DEFAULT 0,"
    " refresh_expires_at INTEGER,"
    " updated_at TEXT DEFAULT " NOW ");"
    "CREATE INDEX IF NOT EXISTS idx_quota_next_probe ON quota_account_state(next_probe_at);"
    "CREATE INDEX IF NOT EXISTS idx_quota_tool ON quota_account_state(tool_id);";

// ---- steps with logic of their own ------------------------------------------------

Status<> step_provider_rename(const Connection& c) {
  // Without the table the UPDATE would be an error and would stop the whole migration; with this
  // check the step simply has nothing to do.
  if (exists_row(c, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='api_profiles'")) {
    // Running it again changes no rows, since none are left with the old value.
    TRY_ASSIGN(auto n, c.execute("UPDATE api_profiles SET provider = 'custom' WHERE provider = 'oneapi'"));
    if (n > 0) log::info(kSchemaTarget, "已迁移 " + std::to_string(n) + " 条 oneapi Profile 到 custom");
  }
  return ok_unit();
}

// Widens the primary key from the path alone to workspace and path, so that two workspaces can
// each list the same path. SQLite cannot change a primary key in place, hence the new table, the
// copy, the drop and the rename.
Status<> step_recent_projects_rebuild(const Connection& c) {
  // The column must exist before the copy below, whose SELECT reads it. Rows already there take
  // the default 'local', so they keep their meaning under the wider key.
  TRY(add(c, "recent_projects", "workspace_id", "TEXT NOT NULL DEFAULT 'local'"));
  // The index is created as the last change of the rebuild, so finding it means that the rebuild
  // was completed and the table already has the wider key.
  if (exists_row(c, "SELECT 1 FROM sqlite_master WHERE type='index' AND name='idx_recent_projects_ws_path'"))
    return ok_unit();
  // A savepoint rather than BEGIN, so the rebuild also works inside the
  // transaction of a whole migration run.
  auto r = c.exec(
      "SAVEPOINT rebuild_recent_projects;"
      "CREATE TABLE recent_projects_new ("
      " workspace_id TEXT NOT NULL DEFAULT 'local',"
      " path TEXT NOT NULL,"
      " last_used TEXT DEFAULT " NOW ","
      " use_count INTEGER DEFAULT 1,"
      " PRIMARY KEY (workspace_id, path));"
      "INSERT INTO recent_projects_new (workspace_id, path, last_used, use_count)"
      " SELECT COALESCE(workspace_id, 'local'), path, last_used, use_count FROM recent_projects;"
      "DROP TABLE recent_projects;"
      "ALTER TABLE recent_projects_new RENAME TO recent_projects;"
      "CREATE INDEX idx_recent_projects_ws_path ON recent_projects(workspace_id, path);"
      "RELEASE rebuild_recent_projects;");
  // A failure inside the bracket discards the half-built copy; the old table stays.
  if (!r.ok()) (void)c.exec("ROLLBACK TO rebuild_recent_projects; RELEASE rebuild_recent_projects;");
  // Hands back the result of the rebuild itself; the outcome of the rollback is dropped so that it
  // cannot hide the first error.
  return r;
}

// Replaces one global switch with a flag on each profile. The new column starts at 1 for every
// row, and the old switch then decides whether the inactive profiles are taken out again.
Status<> step_quota_enrolment(const Connection& c) {
  TRY(add(c, "api_profiles", "quota_enrolled", "INTEGER NOT NULL DEFAULT 1"));
  std::optional<std::string> probe_inactive;
  // Looks in settings and not in app_config, where the step to version 45 put a default under the
  // same key; that default therefore has no effect here. A query that fails leaves the variable
  // empty, which counts as no stored choice.
  if (auto v = c.query_text("SELECT value FROM settings WHERE key = 'quota.probeInactive'"); v.ok())
    probe_inactive = *v;
  // A stored value other than "true" means the switch was off. With 'false' stored, a profile with
  // is_active 0 ends at quota_enrolled 0 and the active one stays at 1; with 'true' or nothing
  // stored, all profiles stay at 1.
  if (probe_inactive && *probe_inactive != "true") {
    TRY(c.execute("UPDATE api_profiles SET quota_enrolled = 0 WHERE is_active = 0"));
    log::info(kSchemaTarget, "  原 quota.probeInactive 为关，已把非激活档案标记为不纳入额度监控");
  }
  // OR IGNORE keeps a value that is already stored under one of these keys, so a choice made
  // before the step survives it.
  return batch(c,
               "INSERT OR IGNORE INTO settings (key, value) VALUES ('quota.monitor.claude-code', 'true');"
               "INSERT OR IGNORE INTO settings (key, value) VALUES ('quota.monitor.codex', 'false');"
               "INSERT OR IGNORE INTO settings (key, value) VALUES ('quota.monitor.grok', 'false');");
}

// Describes one window as a meter: the id and the label are copied into the JSON that
// step_meter_backfill writes. Both point at string literals, so a Slot can be copied freely and
// owns nothing.
struct Slot {
  const char* id;
  const char* label;
};

// The window slots of each tool, in slot order (short, long, extra, extra2).
std::vector<std::optional<Slot>> slots_for(const std::string& tool) {
  // Each branch returns exactly four entries, because the caller indexes 0 to 3 without looking at
  // the size. An empty entry marks a slot the tool does not use.
  if (tool == "claude-code")
    return {Slot{"claude:5h", "5 小时"}, Slot{"claude:7d", "7 天"}, Slot{"claude:7d-opus", "Opus"},
            Slot{"claude:7d-sonnet", "Sonnet"}};
  if (tool == "codex") return {Slot{"codex:5h", "5 小时"}, Slot{"codex:weekly", "每周"}, std::nullopt, std::nullopt};
  if (tool == "grok") return {Slot{"grok:weekly", "周额度"}, Slot{"grok:monthly", "月额度"}, std::nullopt, std::nullopt};
  // An unknown tool gets four empty slots, so its row yields no meters and is left as it is,
  // instead of failing the migration.
  return {std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// The four windows of the columns this step retires, in slot order.
struct MeterBackfillRow {
  // Plain strings, so a NULL in either column would be a read error that stops the step.
  std::string account_key, tool_id;
  // Optional because these columns allow NULL: a window that was not measured has to stay apart
  // from one measured at 0 percent, which does become a meter.
  std::optional<double> short_percent, long_percent, extra_percent, extra2_percent;
  std::optional<std::string> short_resets_at, long_resets_at, extra_resets_at, extra2_resets_at;
  // Drives both the SELECT list and the reading of the rows. Each key is also the column's name,
  // and values are matched by that name, so the order here affects the text of the query but not
  // which member a value lands in.
  static constexpr auto fields = std::make_tuple(
      field("account_key", &MeterBackfillRow::account_key), field("tool_id", &MeterBackfillRow::tool_id),
      field("short_percent", &MeterBackfillRow::short_percent), field("short_resets_at", &MeterBackfillRow::short_resets_at),
      field("long_percent", &MeterBackfillRow::long_percent), field("long_resets_at", &MeterBackfillRow::long_resets_at),
      field("extra_percent", &MeterBackfillRow::extra_percent), field("extra_resets_at", &MeterBackfillRow::extra_resets_at),
      field("extra2_percent", &MeterBackfillRow::extra2_percent), field("extra2_resets_at", &MeterBackfillRow::extra2_resets_at));
  // Lets the backfill loop address the four windows by slot number. k must be 0 to 3; it is not
  // checked.
  std::optional<double> pct(int k) const {
    // This order, the one in resets and the one in slots_for must agree. If two entries were
    // swapped here alone, a five-hour percentage would be stored under the seven-day id.
    const std::optional<double>* all[] = {&short_percent, &long_percent, &extra_percent, &extra2_percent};
    return *all[k];
  }
  // The counterpart of pct for the reset times, with the same range for k. An empty result means
  // the column was NULL.
  std::optional<std::string> resets(int k) const {
    const std::optional<std::string>* all[] = {&short_resets_at, &long_resets_at, &extra_resets_at,
                                               &extra2_resets_at};
    return *all[k];
  }
};

// Turns the four fixed window columns of each account into a JSON list in the new meters column,
// then renames the window keys in the notification log to the same ids. The old columns are read
// but not dropped. An error on any account ends the step, and run_steps then undoes the accounts
// already written.
Status<> step_meter_backfill(const Connection& c) {
  // The three columns are added first because the UPDATE further down writes meters and
  // last_success_at; error_kind is added here and left NULL.
  TRY(add(c, "quota_account_state", "meters", "TEXT"));
  TRY(add(c, "quota_account_state", "last_success_at", "TEXT"));
  TRY(add(c, "quota_account_state", "error_kind", "TEXT"));

  // All rows are collected before the first write. The inner block ends the SELECT's statement, so
  // the table is not being read by an open query while its rows are updated.
  std::vector<MeterBackfillRow> rows;
  {
    // The column list comes from the record's own fields: "account_key, tool_id, short_percent,
    // short_resets_at" and so on. The two extra2 columns it names exist since the step to version
    // 50.
    TRY_ASSIGN(Statement st, c.prepare("SELECT " + record_column_list<MeterBackfillRow>() + " FROM quota_account_state"));
    TRY_ASSIGN(rows, read_records<MeterBackfillRow>(st));
  }
  for (const auto& r : rows) {
    auto slots = slots_for(r.tool_id);
    Json meters = Json::array();
    // Meters are appended in slot order, so the shorter window comes before the longer one in the
    // stored list.
    for (int k = 0; k < 4; ++k) {
      // A meter needs both a slot in this tool and a measured percentage; a reset time alone is
      // not enough. For a codex row with short 12.5, long 40 and extra 7, the list gets codex:5h
      // at 12.5 and codex:weekly at 40, and the 7 is passed over because codex has no third slot.
      if (!slots[k] || !r.pct(k)) continue;
      Json m = Json::object();
      // The old columns hold nothing about these three properties, so each meter gets the same
      // fixed values.
      m["countsTowardHealth"] = true;
      m["entitlement"] = "limited";
      m["id"] = slots[k]->id;
      m["kind"] = "window";
      m["label"] = slots[k]->label;
      // The key is written even when the time is unknown, with an explicit null.
      m["resetsAt"] = r.resets(k) ? Json(*r.resets(k)) : Json(nullptr);
      m["usedPercent"] = *r.pct(k);
      meters.push_back(std::move(m));
    }
    // An account without a usable percentage keeps NULL in meters, and its last_success_at is not
    // filled either.
    if (meters.empty()) continue;
    std::string text;
    // In strict mode dump throws when a string is not valid UTF-8. The reset times come straight
    // from the database, so that can happen here. The exception has to become an error value:
    // run_steps rolls back on a returned error and has no handler for a thrown one.
    try {
      text = meters.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return AppError::other(std::string("回填额度 meter 失败: ") + e.what());
    }
    // COALESCE keeps a success time that is already there and otherwise takes the time of the last
    // probe, since the stored percentages show that a reading was obtained. The account key is the
    // primary key, so each UPDATE touches one account.
    TRY(c.execute("UPDATE quota_account_state SET meters = ?1, last_success_at = COALESCE(last_success_at, "
                  "last_probe_at) WHERE account_key = ?2",
                  text, r.account_key));
  }
  // Renames the window keys to the ids used in slots_for, so that notices logged earlier match the
  // new meters. The tool is told from the start of the account key: 'short' becomes 'claude:5h'
  // under 'claude-code:' but 'grok:weekly' under 'grok:'. Codex and grok have two renames each
  // because they have two slots.
  return batch(c,
               "UPDATE quota_notify_log SET window_key = 'claude:5h' WHERE window_key = 'short' AND account_key LIKE "
               "'claude-code:%';"
               "UPDATE quota_notify_log SET window_key = 'claude:7d' WHERE window_key = 'long' AND account_key LIKE "
               "'claude-code:%';"
               "UPDATE quota_notify_log SET window_key = 'claude:7d-opus' WHERE window_key = 'extra' AND account_key "
               "LIKE 'claude-code:%';"
               "UPDATE quota_notify_log SET window_key = 'claude:7d-sonnet' WHERE window_key = 'extra2' AND "
               "account_key LIKE 'claude-code:%';"
               "UPDATE quota_notify_log SET window_key = 'codex:5h' WHERE window_key = 'short' AND account_key LIKE "
               "'codex:%';"
               "UPDATE quota_notify_log SET window_key = 'codex:weekly' WHERE window_key = 'long' AND account_key LIKE "
               "'codex:%';"
               "UPDATE quota_notify_log SET window_key = 'grok:weekly' WHERE window_key = 'short' AND account_key LIKE "
               "'grok:%';"
               "UPDATE quota_notify_log SET window_key = 'grok:monthly' WHERE window_key = 'long' AND account_key LIKE "
               "'grok:%';");
}

// Runs a DELETE and logs the count when rows went.
Status<> delete_logged(const Connection& c, const char* sql, const std::string& before, const std::string& after) {
  // The DELETE has no bound values, so its conditions must be written out in the SQL text. The two
  // texts are placed directly around the number and bring their own spaces.
  TRY_ASSIGN(auto n, c.execute(sql));
  if (n > 0) log::info(kSchemaTarget, before + std::to_string(n) + after);
  return ok_unit();
}

// Entry n takes a file from version n to n + 1, so entries must not be removed, reordered or
// inserted in the middle: that would shift the meaning of the version stored in existing files. A
// new step goes at the end, together with a higher SCHEMA_VERSION, because run_step indexes this
// list without a bounds check. The list is built on the first call and kept for the life of the
// process.
const std::vector<Step>& steps() {
  static const std::vector<Step> s = {
      // 0 -> 1
      {"v0 -> v1", [](const Connection& c) { return batch(c, kV1Tables); }},
      // 1 -> 2
      {"v1 -> v2", [](const Connection& c) { return add(c, "sessions", "color", "TEXT DEFAULT ''"); }},
      // 2 -> 3
      {"v2 -> v3 (snippets 模板支持)",
       [](const Connection& c) -> Status<> {
         // The flag starts at 0, so existing snippets remain ordinary ones, and the list of
         // variables starts as an empty JSON array.
         TRY(add(c, "snippets", "is_template", "INTEGER DEFAULT 0"));
         return add(c, "snippets", "variables", "TEXT DEFAULT '[]'");
       }},
      // 3 -> 4
      {"v3 -> v4 (多 Provider 支持)",
       [](const Connection& c) -> Status<> {
         // The default also fills the rows already there, which puts all earlier sessions under
         // 'claude-code'.
         TRY(add(c, "sessions", "provider_id", "TEXT NOT NULL DEFAULT 'claude-code'"));
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS cli_tools ("
                      " id TEXT PRIMARY KEY,"
                      " display_name TEXT NOT NULL,"
                      " executable TEXT NOT NULL DEFAULT '',"
                      " version TEXT DEFAULT '',"
                      " is_enabled INTEGER DEFAULT 1,"
                      " detected_at TEXT DEFAULT " NOW ","
                      " created_at TEXT DEFAULT " NOW ","
                      " updated_at TEXT DEFAULT " NOW ");");
       }},
      // 4 -> 5
      {"v4 -> v5 (工具安装历史)",
       [](const Connection& c) {
         // Tool first and newest installation next in the index, so the history of one tool can be
         // read newest first without a sort.
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS tool_install_history ("
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " tool_id TEXT NOT NULL,"
                      " version TEXT NOT NULL,"
                      " previous_version TEXT,"
                      " status TEXT NOT NULL DEFAULT 'success',"
                      " npm_package TEXT NOT NULL DEFAULT '',"
                      " installed_at TEXT DEFAULT " NOW ");"
                      "CREATE INDEX IF NOT EXISTS idx_install_history_tool"
                      " ON tool_install_history(tool_id, installed_at DESC);");
       }},
      // 5 -> 6
      {"v5 -> v6 (API 配置多工具支持)",
       [](const Connection& c) -> Status<> {
         // Profiles made before this step are assigned to 'claude-code' through the default, as
         // the sessions were in the step to version 4.
         TRY(add(c, "api_profiles", "tool_id", "TEXT NOT NULL DEFAULT 'claude-code'"));
         return add(c, "api_profiles", "model", "TEXT DEFAULT ''");
       }},
      // 6 -> 7
      {"v6 -> v7 (会话 CLI 参数)", [](const Connection& c) { return add(c, "sessions", "cli_args", "TEXT DEFAULT ''"); }},
      // 7 -> 8
      {"v7 -> v8 (消息归档，防 compact/clear 丢失)",
       [](const Connection& c) {
         // The unique index includes the content hash, so one message position can hold several
         // rows as long as their contents differ. The step to version 53 narrows this to one row
         // for each position.
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS message_archive ("
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " session_id TEXT NOT NULL,"
                      " project_path TEXT NOT NULL DEFAULT '',"
                      " provider_id TEXT NOT NULL DEFAULT 'claude-code',"
                      " message_index INTEGER NOT NULL,"
                      " role TEXT NOT NULL,"
                      " content TEXT NOT NULL,"
                      " timestamp TEXT,"
                      " content_hash TEXT NOT NULL,"
                      " archived_at TEXT DEFAULT " NOW ");"
                      "CREATE UNIQUE INDEX IF NOT EXISTS idx_archive_unique"
                      " ON message_archive(session_id, provider_id, message_index, content_hash);"
                      "CREATE INDEX IF NOT EXISTS idx_archive_session ON message_archive(session_id, provider_id);");
       }},
      // 8 -> 9
      {"v8 -> v9 (sessions 表性能索引)",
       [](const Connection& c) {
         return batch(c,
                      "CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project_path);"
                      "CREATE INDEX IF NOT EXISTS idx_sessions_provider ON sessions(provider_id);"
                      "CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);"
                      "CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC);");
       }},
      // 9 -> 10
      {"v9 -> v10 (项目记忆 + 会话记忆标记)",
       [](const Connection& c) -> Status<> {
         // Added before the new table is made; if either fails, the step stops there and the
         // version is not advanced.
         TRY(add(c, "sessions", "has_memory", "INTEGER DEFAULT 0"));
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS project_memories ("
                      " id TEXT PRIMARY KEY,"
                      " project_path TEXT NOT NULL,"
                      " title TEXT NOT NULL,"
                      " content TEXT NOT NULL,"
                      " category TEXT DEFAULT 'general',"
                      " tags TEXT DEFAULT '',"
                      " source_session_id TEXT,"
                      " source_session_title TEXT,"
                      " jsonl_path TEXT,"
                      " is_auto INTEGER DEFAULT 0,"
                      " created_at TEXT DEFAULT " NOW ","
                      " updated_at TEXT DEFAULT " NOW ");"
                      "CREATE INDEX IF NOT EXISTS idx_memories_project ON project_memories(project_path);"
                      "CREATE INDEX IF NOT EXISTS idx_memories_category ON project_memories(project_path, category);");
       }},
      // 10 -> 11
      {"v10 -> v11 (CLI 工具检测缓存)",
       [](const Connection& c) -> Status<> {
         // An added column cannot take its default from another column, so it starts as NULL and
         // is filled by the UPDATE that follows. That UPDATE passes over rows that already have a
         // value.
         TRY(add(c, "cli_tools", "last_detected_at", "TEXT"));
         return batch(c,
                      "UPDATE cli_tools SET last_detected_at = detected_at WHERE last_detected_at IS NULL AND "
                      "detected_at IS NOT NULL;");
       }},
      // 11 -> 12
      {"v11 -> v12 (软删除 - 垃圾桶功能)",
       [](const Connection& c) -> Status<> {
         // NULL means the session is not deleted, so all existing sessions stay live. The listing
         // index in ensure_read_indexes relies on this column, and the index made here needs it to
         // exist first.
         TRY(add(c, "sessions", "deleted_at", "TEXT DEFAULT NULL"));
         return batch(c, "CREATE INDEX IF NOT EXISTS idx_sessions_deleted_at ON sessions(deleted_at);");
       }},
      // 12 -> 13
      {"v12 -> v13 (CLI 自定义路径)",
       [](const Connection& c) { return add(c, "cli_tools", "custom_path", "TEXT DEFAULT NULL"); }},
      // 13 -> 14
      {"v13 -> v14 (会话检查点)",
       [](const Connection& c) {
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS session_checkpoints ("
                      " id TEXT PRIMARY KEY,"
                      " session_id TEXT NOT NULL,"
                      " claude_session_id TEXT NOT NULL,"
                      " project_path TEXT NOT NULL,"
                      " name TEXT NOT NULL,"
                      " description TEXT DEFAULT '',"
                      " message_count INTEGER DEFAULT 0,"
                      " file_size INTEGER DEFAULT 0,"
                      " snapshot_path TEXT NOT NULL,"
                      " created_at TEXT DEFAULT " NOW ");"
                      "CREATE INDEX IF NOT EXISTS idx_checkpoints_session"
                      " ON session_checkpoints(session_id, created_at DESC);");
       }},
      // 14 -> 15
      {"v14 -> v15 (API 配置代理开关)",
       [](const Connection& c) { return add(c, "api_profiles", "use_proxy", "INTEGER DEFAULT 0"); }},
      // 15 -> 16
      {"v15 -> v16 (会话模型选择持久化)", [](const Connection& c) { return add(c, "sessions", "model", "TEXT DEFAULT ''"); }},
      // 16 -> 17
      {"v16 -> v17 (Webhook 通知配置)",
       [](const Connection& c) -> Status<> {
         // The default for events is a JSON array held as text; the backslashes belong to the C++
         // literal and do not reach SQLite.
         TRY(batch(c,
                   "CREATE TABLE IF NOT EXISTS notification_configs ("
                   " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " name TEXT NOT NULL,"
                   " provider TEXT NOT NULL,"
                   " webhook_url TEXT NOT NULL,"
                   " secret TEXT DEFAULT '',"
                   " enabled INTEGER NOT NULL DEFAULT 1,"
                   " events TEXT NOT NULL DEFAULT '[\"answer_done\",\"session_error\"]',"
                   " long_running_threshold INTEGER NOT NULL DEFAULT 600,"
                   " template TEXT DEFAULT '',"
                   " created_at TEXT NOT NULL DEFAULT " NOW ","
                   " updated_at TEXT NOT NULL DEFAULT " NOW ");"
                   "CREATE INDEX IF NOT EXISTS idx_notify_enabled ON notification_configs(enabled);"));
         // Creates the switch as 'false', leaving a value alone if one is already stored.
         return batch(c, "INSERT OR IGNORE INTO app_config (key, value) VALUES ('notifications_enabled', 'false');");
       }},
      // 17 -> 18
      {"v17 -> v18 (API Profile 支持 OAuth 凭证档案)",
       [](const Connection& c) -> Status<> {
         // Profiles that exist already are marked 'api_key', and their oauth_payload stays NULL.
         TRY(add(c, "api_profiles", "auth_type", "TEXT NOT NULL DEFAULT 'api_key'"));
         return add(c, "api_profiles", "oauth_payload", "TEXT DEFAULT NULL");
       }},
      // 18 -> 19
      {"v18 -> v19 (Claude API Key 认证头类型)",
       [](const Connection& c) { return add(c, "api_profiles", "key_auth_type", "TEXT NOT NULL DEFAULT 'auto'"); }},
      // 19 -> 20
      {"v19 -> v20 (语音输入历史记录)",
       [](const Connection& c) {
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS voice_history ("
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " raw_text TEXT NOT NULL,"
                      " polished_text TEXT NOT NULL,"
                      " source TEXT NOT NULL DEFAULT 'inApp',"
                      " skill_id TEXT,"
                      " polish_enabled INTEGER NOT NULL DEFAULT 0,"
                      " instance_id TEXT,"
                      " created_at DATETIME DEFAULT " NOW ");"
                      "CREATE INDEX IF NOT EXISTS idx_voice_history_created ON voice_history(created_at DESC);");
       }},
      // 20 -> 21
      {"v20 -> v21 (sessions 增加 effort 列)", [](const Connection& c) { return add(c, "sessions", "effort", "TEXT"); }},
      // 21 -> 22
      {"v21 -> v22 (新建 remote_audit_log 表)",
       [](const Connection& c) {
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS remote_audit_log ("
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " ts DATETIME NOT NULL DEFAULT " NOW ","
                      " ip TEXT NOT NULL,"
                      " action TEXT NOT NULL,"
                      " target TEXT,"
                      " status TEXT NOT NULL,"
                      " detail TEXT);"
                      "CREATE INDEX IF NOT EXISTS idx_remote_audit_ts ON remote_audit_log(ts DESC);"
                      "CREATE INDEX IF NOT EXISTS idx_remote_audit_action ON remote_audit_log(action);");
       }},
      // 22 -> 23
      {"v22 -> v23 (新建 paired_devices 表 + audit log 增加 device_id)",
       [](const Connection& c) -> Status<> {
         // token_hash is UNIQUE, so two devices cannot be stored with the same hash; a second
         // insert fails.
         TRY(batch(c,
                   "CREATE TABLE IF NOT EXISTS paired_devices ("
                   " device_id TEXT PRIMARY KEY,"
                   " name TEXT NOT NULL,"
                   " token_hash TEXT NOT NULL UNIQUE,"
                   " paired_at DATETIME NOT NULL DEFAULT " NOW ","
                   " last_seen_at DATETIME,"
                   " status TEXT NOT NULL DEFAULT 'active');"
                   "CREATE INDEX IF NOT EXISTS idx_paired_devices_token_hash ON paired_devices(token_hash);"
                   "CREATE INDEX IF NOT EXISTS idx_paired_devices_status ON paired_devices(status);"));
         // Entries logged before this step have no device and keep NULL.
         return add(c, "remote_audit_log", "device_id", "TEXT");
       }},
      // 23 -> 24
      {"v23 -> v24 (paired_devices 预留 fcm_token / fcm_token_at)",
       [](const Connection& c) -> Status<> {
         TRY(add(c, "paired_devices", "fcm_token", "TEXT"));
         return add(c, "paired_devices", "fcm_token_at", "DATETIME");
       }},
      // 24 -> 25
      {"v24 -> v25 (api_profiles.provider 'oneapi' -> 'custom')", step_provider_rename},
      // 25 -> 26
      {"v25 -> v26 (project_tasks + project_task_ui_state)",
       [](const Connection& c) {
         // The path is the primary key of the second table, so the folded and pinned state is held
         // once for a project and not for each of its tasks.
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS project_tasks ("
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " project_path TEXT NOT NULL,"
                      " name TEXT NOT NULL,"
                      " command TEXT NOT NULL,"
                      " cwd TEXT,"
                      " env_json TEXT,"
                      " port_hint INTEGER,"
                      " display_order INTEGER NOT NULL DEFAULT 0,"
                      " source TEXT,"
                      " created_at TEXT DEFAULT " NOW ","
                      " updated_at TEXT DEFAULT " NOW ");"
                      "CREATE INDEX IF NOT EXISTS idx_project_tasks_path ON project_tasks(project_path);"
                      "CREATE TABLE IF NOT EXISTS project_task_ui_state ("
                      " project_path TEXT PRIMARY KEY,"
                      " is_folded INTEGER NOT NULL DEFAULT 0,"
                      " is_pinned INTEGER NOT NULL DEFAULT 0,"
                      " updated_at TEXT DEFAULT " NOW ");");
       }},
      // 26 -> 27
      {"v26 -> v27 (sessions 增加 forked_from_cli_session_id)",
       [](const Connection& c) { return add(c, "sessions", "forked_from_cli_session_id", "TEXT"); }},
      // 27 -> 28
      {"v27 -> v28 (remote workspace 基础设施)",
       [](const Connection& c) -> Status<> {
         // The column has to come before its index. Existing sessions become part of the 'local'
         // workspace, the same default that profiles and recent projects receive in the next two
         // steps.
         TRY(add(c, "sessions", "workspace_id", "TEXT NOT NULL DEFAULT 'local'"));
         TRY(batch(c, "CREATE INDEX IF NOT EXISTS idx_sessions_workspace_id ON sessions(workspace_id);"));
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS remote_hosts ("
                      " id TEXT PRIMARY KEY,"
                      " alias TEXT NOT NULL UNIQUE,"
                      " hostname TEXT NOT NULL,"
                      " port INTEGER NOT NULL DEFAULT 22,"
                      " username TEXT NOT NULL,"
                      " auth_method TEXT NOT NULL DEFAULT 'key',"
                      " private_key_path TEXT,"
                      " known_host_fingerprint TEXT,"
                      " remote_claude_path TEXT,"
                      " remote_claude_version TEXT,"
                      " remote_home_dir TEXT,"
                      " detected_tools TEXT,"
                      " use_tmux INTEGER NOT NULL DEFAULT 1,"
                      " last_connected_at TEXT,"
                      " created_at TEXT NOT NULL DEFAULT " NOW ","
                      " updated_at TEXT NOT NULL DEFAULT " NOW ");");
       }},
      // 28 -> 29
      {"v28 -> v29 (api_profiles 增加 workspace_id)",
       [](const Connection& c) -> Status<> {
         TRY(add(c, "api_profiles", "workspace_id", "TEXT NOT NULL DEFAULT 'local'"));
         return batch(c,
                      "CREATE INDEX IF NOT EXISTS idx_api_profiles_workspace_tool ON api_profiles(workspace_id, "
                      "tool_id);");
       }},
      // 29 -> 30
      {"v29 -> v30 (recent_projects 增加 workspace_id)", step_recent_projects_rebuild},
      // 30 -> 31
      {"v30 -> v31 (session_checkpoints 加 provider_id)",
       [](const Connection& c) {
         return add(c, "session_checkpoints", "provider_id", "TEXT NOT NULL DEFAULT 'claude-code'");
       }},
      // 31 -> 32
      {"v31 -> v32 (MCP server 基础设施)",
       [](const Connection& c) {
         // As with paired devices, the table keeps a hash of the token and requires it to be
         // unique. scope_workspace_ids and ip_allowlist may be NULL.
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS mcp_tokens ("
                      " id TEXT PRIMARY KEY,"
                      " name TEXT NOT NULL,"
                      " token_hash TEXT NOT NULL UNIQUE,"
                      " scope_workspace_ids TEXT,"
                      " ip_allowlist TEXT,"
                      " created_at TEXT NOT NULL DEFAULT " NOW ","
                      " last_used_at TEXT,"
                      " revoked INTEGER NOT NULL DEFAULT 0);"
                      "CREATE INDEX IF NOT EXISTS idx_mcp_tokens_hash ON mcp_tokens(token_hash);"
                      "CREATE INDEX IF NOT EXISTS idx_mcp_tokens_name ON mcp_tokens(name);"
                      "CREATE TABLE IF NOT EXISTS mcp_audit_log ("
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " ts TEXT NOT NULL DEFAULT " NOW ","
                      " source TEXT NOT NULL,"
                      " tool TEXT NOT NULL,"
                      " params_truncated TEXT,"
                      " result TEXT NOT NULL,"
                      " verdict TEXT,"
                      " error TEXT);"
                      "CREATE INDEX IF NOT EXISTS idx_mcp_audit_ts ON mcp_audit_log(ts DESC);"
                      "CREATE INDEX IF NOT EXISTS idx_mcp_audit_tool ON mcp_audit_log(tool);");
       }},
      // 32 -> 33
      {"v32 -> v33 (清理 mcp_tokens 历史 revoked 行)",
       [](const Connection& c) {
         // Removes the rows for good; tokens with revoked 0 are not touched.
         return delete_logged(c, "DELETE FROM mcp_tokens WHERE revoked = 1", "已清理 ", " 条历史 revoked 的 mcp_tokens 行");
       }},
      // 33 -> 34
      {"v33 -> v34 (桌宠自动事实记忆库 pet_memory)",
       [](const Connection& c) {
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS pet_memory ("
                      " id TEXT PRIMARY KEY,"
                      " content TEXT NOT NULL,"
                      " source TEXT NOT NULL DEFAULT 'auto',"
                      " pinned INTEGER NOT NULL DEFAULT 0,"
                      " created_at TEXT NOT NULL DEFAULT " NOW ","
                      " updated_at TEXT NOT NULL DEFAULT " NOW ");"
                      "CREATE INDEX IF NOT EXISTS idx_pet_memory_created ON pet_memory(created_at DESC);");
       }},
      // 34 -> 35
      {"v34 -> v35 (remote_hosts.proxy_url 远程代理地址)",
       [](const Connection& c) { return add(c, "remote_hosts", "proxy_url", "TEXT"); }},
      // 35 -> 36
      {"v35 -> v36 (remote_hosts.use_local_proxy SSH 反向隧道)",
       [](const Connection& c) { return add(c, "remote_hosts", "use_local_proxy", "INTEGER NOT NULL DEFAULT 0"); }},
      // 36 -> 37
      {"v36 -> v37 (Codex 指针可信度 + 标题来源字段)",
       [](const Connection& c) -> Status<> {
         // All four columns are nullable and have no default, so NULL marks a row that has not
         // been classified yet. The two updates below use this to find their rows.
         TRY(add(c, "sessions", "cli_id_origin", "TEXT"));
         TRY(add(c, "sessions", "binding_state", "TEXT"));
         TRY(add(c, "sessions", "rollout_locator", "TEXT"));
         TRY(add(c, "sessions", "title_source", "TEXT"));
         // Marks codex sessions that already carry an id as 'legacy' and 'unverified'. Codex
         // sessions without an id, and those of other providers, keep NULL in both columns.
         TRY(batch(c,
                   "UPDATE sessions SET cli_id_origin = 'legacy', binding_state = 'unverified' WHERE provider_id = "
                   "'codex' AND claude_session_id IS NOT NULL AND cli_id_origin IS NULL;"));
         // Works out from the title whether it was chosen by someone: '新会话' and 'New Session' are
         // the untouched defaults and give 'default', while a title such as 'Login page' gives
         // 'user'. Rows that already have a source are left alone.
         return batch(c,
                      "UPDATE sessions SET title_source = CASE WHEN title IN ('新会话', 'New Session') THEN 'default' "
                      "ELSE 'user' END WHERE title_source IS NULL;");
       }},
      // 37 -> 38
      {"v37 -> v38 (project_tasks 去重 + 唯一索引)",
       [](const Connection& c) -> Status<> {
         // Duplicates must go first, because a unique index cannot be created over them. Within
         // each project and command the lowest id stays: of the ids 3, 7 and 9 with the same pair,
         // 3 is kept and the other two are deleted, along with whatever name or order they had.
         TRY(batch(c,
                   "DELETE FROM project_tasks WHERE id NOT IN (SELECT MIN(id) FROM project_tasks GROUP BY "
                   "project_path, command);"));
         return batch(c,
                      "CREATE UNIQUE INDEX IF NOT EXISTS idx_project_tasks_unique ON project_tasks(project_path, "
                      "command);");
       }},
      // 38 -> 39
      {"v38 -> v39 (月度用量快照表)",
       [](const Connection& c) {
         // The primary key allows one row for each month and provider, so storing a month again
         // has to replace or update its row.
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS monthly_usage_snapshot ("
                      " month TEXT NOT NULL,"
                      " provider_id TEXT NOT NULL DEFAULT 'claude-code',"
                      " input_tokens INTEGER NOT NULL DEFAULT 0,"
                      " output_tokens INTEGER NOT NULL DEFAULT 0,"
                      " cache_creation_tokens INTEGER NOT NULL DEFAULT 0,"
                      " cache_read_tokens INTEGER NOT NULL DEFAULT 0,"
                      " cost_usd REAL NOT NULL DEFAULT 0,"
                      " algo_version INTEGER NOT NULL DEFAULT 1,"
                      " updated_at TEXT DEFAULT " NOW ","
                      " PRIMARY KEY (month, provider_id));");
       }},
      // 39 -> 40
      {"v39 -> v40 (mcp_audit_log 记录调用耗时)",
       [](const Connection& c) { return add(c, "mcp_audit_log", "duration_ms", "INTEGER"); }},
      // 40 -> 41
      {"v40 -> v41 (sessions 增加 is_locked 防自动关闭标记)",
       [](const Connection& c) { return add(c, "sessions", "is_locked", "INTEGER NOT NULL DEFAULT 0"); }},
      // 41 -> 42
      {"v41 -> v42 (清除未手动调整过的侧边栏宽度，回落到当前默认值)",
       [](const Connection& c) {
         // The values are compared as text, matching the TEXT column. A stored '300' is deleted,
         // while '280' stays. A width chosen by hand that equals one of the four cannot be told
         // apart and is deleted as well.
         return delete_logged(c,
                              "DELETE FROM settings WHERE key = 'app.sidebarWidth' AND value IN "
                              "('250','270','300','330')",
                              "  已清除 ", " 条历史默认宽度，将回落到当前 DEFAULT_SIDEBAR_WIDTH");
       }},
      // 42 -> 43
      {"v42 -> v43 (remote_hosts.tool_paths 远程工具自定义路径覆盖)",
       [](const Connection& c) { return add(c, "remote_hosts", "tool_paths", "TEXT"); }},
      // 43 -> 44
      {"v43 -> v44 (API 档案额度用尽自动轮换)",
       [](const Connection& c) -> Status<> {
         // Existing profiles all start with order 0 and are enrolled, but this alone starts no
         // rotation: enabled in the configuration table defaults to 0 for each workspace and tool.
         TRY(add(c, "api_profiles", "rotation_order", "INTEGER NOT NULL DEFAULT 0"));
         TRY(add(c, "api_profiles", "rotation_enrolled", "INTEGER NOT NULL DEFAULT 1"));
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS profile_rotation_config ("
                      " workspace_id TEXT NOT NULL,"
                      " tool_id TEXT NOT NULL,"
                      " enabled INTEGER NOT NULL DEFAULT 0,"
                      " max_switches_per_hour INTEGER NOT NULL DEFAULT 3,"
                      " resume_prompt TEXT NOT NULL DEFAULT '',"
                      " preflight_check INTEGER NOT NULL DEFAULT 1,"
                      " proactive_enabled INTEGER NOT NULL DEFAULT 0,"
                      " proactive_threshold INTEGER NOT NULL DEFAULT 95,"
                      " created_at TEXT DEFAULT " NOW ","
                      " updated_at TEXT DEFAULT " NOW ","
                      " PRIMARY KEY (workspace_id, tool_id));"
                      "CREATE TABLE IF NOT EXISTS profile_health ("
                      " profile_id TEXT PRIMARY KEY,"
                      " state TEXT NOT NULL DEFAULT 'available',"
                      " cooled_until TEXT,"
                      " last_error TEXT,"
                      " last_used_at TEXT,"
                      " updated_at TEXT DEFAULT " NOW ");"
                      "CREATE TABLE IF NOT EXISTS rotation_log ("
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " workspace_id TEXT NOT NULL,"
                      " tool_id TEXT NOT NULL,"
                      " session_id TEXT,"
                      " from_profile TEXT,"
                      " to_profile TEXT,"
                      " trigger TEXT NOT NULL,"
                      " outcome TEXT NOT NULL,"
                      " detail TEXT,"
                      " created_at TEXT DEFAULT " NOW ");"
                      "CREATE INDEX IF NOT EXISTS idx_rotation_log_scope_time ON rotation_log(workspace_id, tool_id, "
                      "created_at);");
       }},
      // 44 -> 45
      {"v44 -> v45 (额度监控与恢复通知)",
       [](const Connection& c) -> Status<> {
         // This first form of the state table has columns for one tool's windows; the next step
         // drops it and creates a general one. In the log, the primary key over account, kind,
         // window and marker lets the same notice be recorded once.
         TRY(batch(c,
                   "CREATE TABLE IF NOT EXISTS quota_account_state ("
                   " account_key TEXT PRIMARY KEY,"
                   " profile_id TEXT,"
                   " email TEXT,"
                   " plan TEXT,"
                   " five_hour_percent REAL,"
                   " five_hour_resets_at TEXT,"
                   " seven_day_percent REAL,"
                   " seven_day_resets_at TEXT,"
                   " opus_percent REAL,"
                   " opus_resets_at TEXT,"
                   " status_code INTEGER NOT NULL DEFAULT 0,"
                   " last_error TEXT,"
                   " last_probe_at TEXT,"
                   " next_probe_at TEXT,"
                   " consecutive_errors INTEGER NOT NULL DEFAULT 0,"
                   " refresh_expires_at INTEGER,"
                   " updated_at TEXT DEFAULT " NOW ");"
                   "CREATE INDEX IF NOT EXISTS idx_quota_next_probe ON quota_account_state(next_probe_at);"
                   "CREATE TABLE IF NOT EXISTS quota_notify_log ("
                   " account_key TEXT NOT NULL,"
                   " kind TEXT NOT NULL,"
                   " window_key TEXT NOT NULL,"
                   " marker TEXT NOT NULL,"
                   " notified_at TEXT DEFAULT " NOW ","
                   " PRIMARY KEY (account_key, kind, window_key, marker));"));
         // These defaults go into app_config. The later quota steps read, add and delete their
         // keys in settings, so the two tables must not be confused when a quota key is looked up.
         return batch(c,
                      "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.monitorEnabled', 'false');"
                      "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.probeInactive', 'false');"
                      "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.notifyRecovered', 'true');"
                      "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.notifyLow', 'true');"
                      "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.notifyCredential', 'true');"
                      "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.lowThreshold', '85');");
       }},
      // 45 -> 46
      {"v45 -> v46 (额度监控扩展到多 provider)",
       [](const Connection& c) -> Status<> {
         // The drop has to come before the create: with IF NOT EXISTS the old table would
         // otherwise stay in place with its old columns. It also removes the table's index, which
         // kQuotaStateV46 makes again. Snapshots are not copied, so each account starts without a
         // reading.
         TRY(batch(c, "DROP TABLE IF EXISTS quota_account_state;"));
         TRY(batch(c, kQuotaStateV46));
         // The notices go together with the snapshots they belonged to.
         TRY(batch(c, "DELETE FROM quota_notify_log;"));
         return batch(c,
                      "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.monitor.claude-code', 'true');"
                      "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.monitor.codex', 'false');"
                      "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.monitor.grok', 'false');");
       }},
      // 46 -> 47
      {"v46 -> v47 (额度监控改为逐账号勾选)", step_quota_enrolment},
      // 47 -> 48
      {"v47 -> v48 (Codex 聊天模式的跨会话审批规则)",
       [](const Connection& c) {
         // cwd is NOT NULL with an empty text as default, which matters for the UNIQUE pair:
         // SQLite treats NULLs as different from each other, so a NULL there would let the same
         // prefix be stored repeatedly.
         return batch(c,
                      "CREATE TABLE IF NOT EXISTS codex_approval_rules ("
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " command_prefix TEXT NOT NULL,"
                      " cwd TEXT NOT NULL DEFAULT '',"
                      " decision TEXT NOT NULL DEFAULT 'allow',"
                      " sample TEXT NOT NULL DEFAULT '',"
                      " enabled INTEGER NOT NULL DEFAULT 1,"
                      " hit_count INTEGER NOT NULL DEFAULT 0,"
                      " last_hit_at TEXT,"
                      " created_at TEXT DEFAULT " NOW ","
                      " updated_at TEXT DEFAULT " NOW ","
                      " UNIQUE(command_prefix, cwd));"
                      "CREATE INDEX IF NOT EXISTS idx_codex_approval_rules_enabled ON codex_approval_rules(enabled);");
       }},
      // 48 -> 49
      {"v48 -> v49 (Codex / Grok 额度监控改为默认开)",
       [](const Connection& c) {
         // Removes the 'false' rows that the step to version 47 may have inserted, so that the
         // program's own default applies again. A stored 'true' stays. A 'false' chosen by a user
         // looks the same as an inserted one and goes too.
         return delete_logged(c,
                              "DELETE FROM settings WHERE key IN ('quota.monitor.codex', 'quota.monitor.grok') AND "
                              "value = 'false'",
                              "  已清除 ", " 个遗留的默认关闭项，改由代码默认值（开）接管");
       }},
      // 49 -> 50
      {"v49 -> v50 (额度快照补第 4 个窗口槽位)",
       [](const Connection& c) -> Status<> {
         // Both columns are read by step_meter_backfill two steps later, where they fill the
         // fourth slot.
         TRY(add(c, "quota_account_state", "extra2_percent", "REAL"));
         return add(c, "quota_account_state", "extra2_resets_at", "TEXT");
       }},
      // 50 -> 51
      {"v50 -> v51 (额度快照记录「撞过限额」的时刻)",
       [](const Connection& c) -> Status<> {
         // Nullable without a default, so accounts already stored have no exhaustion time.
         TRY(add(c, "quota_account_state", "exhausted_at", "TEXT"));
         return add(c, "quota_account_state", "exhausted_reset_hint", "TEXT");
       }},
      // 51 -> 52
      {"v51 -> v52 (额度从四个固定槽位改成动态 meter 列表)", step_meter_backfill},
      // 52 -> 53
      {"v52 -> v53 (message_archive 去掉 content_hash 唯一键，改成按下标覆盖)",
       [](const Connection& c) {
         // The order matters. Duplicates go first, keeping the row with the highest id: a position
         // archived under ids 10 and 15 keeps 15. Then the old index must be dropped, because the
         // new one has the same name and IF NOT EXISTS looks at the name and not at the columns.
         // After this, a second version of a message at the same position conflicts with the
         // first, whatever its hash.
         return batch(c,
                      "DELETE FROM message_archive WHERE id NOT IN (SELECT MAX(id) FROM message_archive GROUP BY "
                      "session_id, provider_id, message_index);"
                      "DROP INDEX IF EXISTS idx_archive_unique;"
                      "CREATE UNIQUE INDEX IF NOT EXISTS idx_archive_unique ON message_archive(session_id, provider_id, "
                      "message_index);");
       }},
      // 53 -> 54: only the version moves, so that an older program refuses a
      // file whose API keys may now be sealed.
      {"v53 -> v54 (api_key 转密文存储，本步仅推进版本号以拦截降级)", [](const Connection&) { return Status<>(ok_unit()); }},
  };
  return s;
}

// Runs one step and records it. It opens no transaction itself: it relies on run_steps having one
// open, so that the step's changes and the new version are kept or undone together.
Status<> run_step(const Connection& c, std::int32_t n) {
  // n must be from 0 to the last index of the list. The callers see to that by refusing negative
  // versions and targets above SCHEMA_VERSION.
  const auto& s = steps()[static_cast<size_t>(n)];
  step_log(s.log_text);
  TRY(s.run(c));
  // Set after the step has succeeded. A step that fails returns above, so the version still names
  // the step that has to be run.
  return set_user_version(c, n + 1);
}

// Runs the steps from the stored version up to `target` in one transaction:
// a run that fails, or a process that dies half way, leaves the file at the
// version it had, and the next open starts again from there. Outside a
// transaction the write lock is taken first (waiting on the busy timeout) and
// the version read again under it: another process starting at the same
// moment may have migrated the file meanwhile.
Status<> run_steps(const Connection& c, std::int32_t version, std::int32_t target) {
  // A file at or past the target is left untouched and no lock is taken.
  if (version >= target) return ok_unit();
  // SQLite does not nest BEGIN, so inside a caller's transaction a savepoint is used. The final
  // commit then belongs to the caller, and until it happens the migrated state is not permanent.
  bool outer = !c.in_transaction();
  TRY(c.exec(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT migrate"));
  // The work sits in a lambda so that an early return from TRY ends the lambda and not run_steps;
  // each error then passes through the rollback below.
  auto body = [&]() -> Status<> {
    // The version passed in was read before the lock was held. If it said 50 and another process
    // has since brought the file to 54, the new reading makes the loop end at once and the COMMIT
    // closes an empty transaction. With a savepoint this reading is left to the caller, and
    // apply_schema does it.
    if (outer) {
      TRY_ASSIGN(version, get_user_version(c));
    }
    while (version < target) {
      // Has to come before run_step, where a negative number would be converted to a huge index.
      if (version < 0) return AppError::other("未知的数据库版本: " + std::to_string(version));
      TRY(run_step(c, version));
      // Takes the version from the database instead of counting, so the loop goes on from what was
      // really recorded.
      TRY_ASSIGN(version, get_user_version(c));
    }
    return ok_unit();
  };
  auto r = body();
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so it must also be released; a
  // plain transaction is ended by ROLLBACK alone. The result of the cleanup is dropped, and the
  // caller gets the error that caused it.
  if (!r.ok()) {
    (void)c.exec(outer ? "ROLLBACK" : "ROLLBACK TO migrate; RELEASE migrate;");
    return r;
  }
  // The outcome of the commit or release is the result of the run, so a commit that fails is
  // reported as a failed migration.
  return c.exec(outer ? "COMMIT" : "RELEASE migrate");
}

}  // namespace

// user_version is a signed 32-bit number in the header of an SQLite file, so the narrowing loses
// nothing. A new file has 0, which makes it start at the first step.
Result<std::int32_t> get_user_version(const Connection& c) {
  TRY_ASSIGN(auto v, c.query_int64("PRAGMA user_version"));
  return static_cast<std::int32_t>(v);
}

Status<> set_user_version(const Connection& c, std::int32_t version) {
  return c.exec("PRAGMA user_version=" + std::to_string(version));
}

// Table, column and definition are pasted into the SQL, because identifiers cannot be bound; they
// must be fixed names from the program and not outside input. A column that is found is accepted
// by its name alone: a different type or default is not noticed. Adding a NOT NULL column also
// needs a default other than NULL in the definition.
Status<> add_column_if_missing(const Connection& c, const std::string& table, const std::string& column,
                               const std::string& definition) {
  // table_info gives one row for each column, and no rows for a table that does not exist. In that
  // case the ALTER below runs and reports the missing table.
  if (auto st = c.prepare("PRAGMA table_info(" + table + ")"); st.ok()) {
    for (;;) {
      auto row = st->step();
      // A read error ends the search in the same way as the last row does. The ALTER then decides:
      // if the column is there after all, SQLite refuses the duplicate and that error is returned.
      if (!row.ok() || !*row) break;
      auto name = column_value<std::string>(*st, "name");
      // Letter case counts here although SQLite ignores it in column names, so the column has to
      // be spelt the same way each time.
      if (name.ok() && *name == column) return ok_unit();
    }
  }
  return c.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + definition);
}

// Stands outside the numbered steps and runs in each successful apply_schema, so a file already at
// the current version gets the index as well. It must follow the steps, since deleted_at exists
// from version 12 on. The index is partial: SQLite can use it for queries that themselves ask for
// deleted_at IS NULL.
Status<> ensure_read_indexes(const Connection& c) {
  // The library's listing order (favourites first, then the latest change)
  // read straight from an index: a page of it stops after its rows instead of
  // sorting every live session. Its columns are declared descending so that
  // sessions of equal keys come in rowid order, as the sort gave them.
  return c.exec(
      "CREATE INDEX IF NOT EXISTS idx_sessions_listing ON sessions(is_favorite DESC, updated_at DESC) "
      "WHERE deleted_at IS NULL");
}

// Ends with the file at SCHEMA_VERSION and the listing index in place, or returns an error. It may
// be called on each open: on a current file it runs no step.
Status<> apply_schema(const Connection& c) {
  TRY_ASSIGN(std::int32_t version, get_user_version(c));
  // Checked before anything is written, so a file from a newer program is refused unchanged.
  if (version > SCHEMA_VERSION)
    return AppError::other("数据库版本(" + std::to_string(version) + ")高于应用支持的版本(" +
                           std::to_string(SCHEMA_VERSION) + "), 请升级应用");
  if (version < 0) return AppError::other("未知的数据库版本: " + std::to_string(version));
  // This first reading is taken without a lock and merely chooses the path; the one that counts is
  // made again under the write lock.
  if (version < SCHEMA_VERSION && !c.in_transaction()) {
    // The steps and the listing's index in one commit: one sync of the disk
    // instead of two, and no file at the current version without its index.
    TRY(c.exec("BEGIN IMMEDIATE"));
    auto body = [&]() -> Status<> {
      // run_steps will find a transaction open, use a savepoint and skip its own second reading,
      // so the version has to be read again here. Without it, two processes starting together
      // could both run the same steps.
      TRY_ASSIGN(std::int32_t locked, get_user_version(c));
      TRY(run_steps(c, locked, SCHEMA_VERSION));
      return ensure_read_indexes(c);
    };
    // Covers the steps and the index alike: if the index fails after all steps have passed, the
    // steps are undone too, and the next open begins from the old version.
    if (auto r = body(); !r.ok()) {
      (void)c.exec("ROLLBACK");
      return r;
    }
    TRY(c.exec("COMMIT"));
  } else {
    // Reached in two cases. Either the file is already current, and run_steps returns at once, or
    // the caller holds a transaction, and the steps run under a savepoint with the commit left to
    // that caller.
    TRY(run_steps(c, version, SCHEMA_VERSION));
    TRY(ensure_read_indexes(c));
  }
  // Read once more so that the log shows what the file now holds and not what was aimed at.
  TRY_ASSIGN(version, get_user_version(c));
  log::info(kSchemaTarget, "数据库迁移完成, 当前版本: " + std::to_string(version));
  return ok_unit();
}

// Stops at a chosen version instead of the newest one. It moves upwards only: a target at or below
// the current version returns success without a change. Unlike apply_schema it does not create the
// listing index.
Status<> migrate_to(const Connection& c, std::int32_t target) {
  // Keeps the target within the range the step list is meant to cover, since run_step does not
  // check its index.
  if (target > SCHEMA_VERSION) return AppError::other("目标版本超出范围");
  TRY_ASSIGN(std::int32_t version, get_user_version(c));
  if (version < 0) return AppError::other("未知的数据库版本: " + std::to_string(version));
  return run_steps(c, version, target);
}

}  // namespace brinvel::db
