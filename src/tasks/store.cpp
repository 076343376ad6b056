/*
 * Keeps a project's runnable tasks and its task panel state in SQLite, and finds the folder where
 * a task's build output lies. Reads go through one helper that takes the connection lock, binds
 * the arguments and maps the rows to records; writes take the same lock themselves. An insert
 * trims and checks its input, works out a position, writes, then lets go of the lock before it
 * reads the row back through that helper. Failures come back as results, except in the batch
 * import, which logs them and goes on. The artifact lookup starts from a stored task and then
 * checks the disk.
 */
#include "tasks/store.h"

#include <algorithm>
#include <filesystem>

#include "base/casefold.h"
#include "base/log.h"
#include "base/text.h"
#include "database/record_row.h"

namespace brinvel::tasks {

// The error_code overload makes a missing or unreadable path come back as false instead of
// throwing.
bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

namespace {

namespace stdfs = std::filesystem;

// Every column of a task, as its fields name them.
const std::string& select_tasks() {
  // Built once from the record's own column list, so the selected columns stay in step with what
  // read_records expects. Callers copy it before they add their WHERE or ORDER BY.
  static const std::string sql = "SELECT " + db::record_column_list<ProjectTask>() + " FROM project_tasks";
  return sql;
}

std::string store_trimmed(const std::string& s) { return std::string(text::trim(s)); }

AppError missing_task(std::int64_t id) { return AppError::not_found("项目任务 " + std::to_string(id) + " 不存在"); }

// An empty map becomes "{}", which stays distinct from the NULL that an insert stores when no
// environment is given.
std::string env_to_text(const std::map<std::string, std::string>& env) {
  Json j = Json::object();
  for (const auto& [k, v] : env) j[k] = v;
  return j.dump();
}

// The arguments fill ?1, ?2 and so on in call order. The lock is held until all rows are read, so
// a caller must not already hold it.
template <class... A>
Result<std::vector<ProjectTask>> query_tasks(const db::Database& db, const std::string& sql, const A&... args) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, conn->prepare(sql));
  TRY(st.bind_all(args...));
  return db::read_records<ProjectTask>(st);
}

// Plain substring search that minds case, so callers pass text already folded to lower case and
// needles written that way. "npm " is also found inside "pnpm ".
bool contains_any(const std::string& s, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (s.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

Result<std::vector<ProjectTask>> list_project_tasks_checked(const db::Database& db, const std::string& project_path) {
  // Trimming only serves the test for blank; the lookup then compares the path exactly as it was
  // given.
  if (text::trim(project_path).empty()) return AppError::invalid_input("project_path 不能为空");
  return query_project_tasks(db, project_path);
}

Result<std::vector<ProjectTask>> query_project_tasks(const db::Database& db, const std::string& project_path) {
  return query_tasks(db, std::string(select_tasks()) + " WHERE project_path = ?1 ORDER BY display_order ASC, id ASC",
                     project_path);
}

Result<std::vector<ProjectTask>> list_all_project_tasks(const db::Database& db) {
  return query_tasks(db, std::string(select_tasks()) + " ORDER BY project_path ASC, display_order ASC, id ASC");
}

Result<ProjectTask> db_get_project_task(const db::Database& db, std::int64_t id) {
  TRY_ASSIGN(auto rows, query_tasks(db, std::string(select_tasks()) + " WHERE id = ?1", id));
  if (rows.empty()) return missing_task(id);
  return std::move(rows.front());
}

// Adds a task at the end of its project, or returns the stored row when the project already has
// that command. In that case the new name, environment and other fields are dropped. Because the
// command is trimmed first, " npm start " and "npm start" count as the same one.
Result<ProjectTask> db_insert_project_task(const db::Database& db, const CreateProjectTaskInput& input) {
  if (text::trim(input.project_path).empty()) return AppError::invalid_input("project_path 不能为空");
  const std::string name = store_trimmed(input.name), command = store_trimmed(input.command);
  if (name.empty()) return AppError::invalid_input("name 不能为空");
  if (command.empty()) return AppError::invalid_input("command 不能为空");
  std::int64_t id = 0;
  {
    // Position and insert under one hold of the lock, so that two inserts
    // into one project cannot read the same maximum.
    TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
    auto max = conn->query_int64("SELECT COALESCE(MAX(display_order), -1) FROM project_tasks WHERE project_path = ?1",
                                 input.project_path);
    // A project without tasks gives -1 + 1 = 0, and a highest position of 4 gives 5. A failed
    // query is treated like an empty project.
    const std::int64_t order = (max.ok() ? max.value() : -1) + 1;
    // The conflict target needs a unique index on exactly these two columns; SQLite rejects the
    // statement without one.
    TRY_ASSIGN(auto st, conn->prepare("INSERT INTO project_tasks (project_path, name, command, cwd, env_json, "
                                      "port_hint, display_order, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                                      "ON CONFLICT(project_path, command) DO NOTHING"));
    TRY(st.bind(1, input.project_path));
    TRY(st.bind(2, name));
    TRY(st.bind(3, command));
    TRY(st.bind(4, input.cwd));
    TRY(st.bind(5, input.env ? std::optional<std::string>(env_to_text(*input.env)) : std::nullopt));
    if (input.port_hint) {
      TRY(st.bind(6, static_cast<std::int64_t>(*input.port_hint)));
    } else {
      TRY(st.bind(6, nullptr));
    }
    TRY(st.bind(7, order));
    TRY(st.bind(8, input.source));
    TRY(st.run());
    // Zero changes means the command was already there. last_insert_rowid would then still name
    // some earlier insert, so the id is looked up by the unique pair.
    if (conn->changes() > 0) {
      id = conn->last_insert_rowid();
    } else {
      TRY_ASSIGN(id, conn->query_int64("SELECT id FROM project_tasks WHERE project_path = ?1 AND command = ?2",
                                       input.project_path, command));
    }
  }
  // Runs after the block above has released the connection, as the read takes the lock again.
  return db_get_project_task(db, id);
}

// Each candidate is inserted on its own, so one failure leaves the others stored. Commands that
// already exist are returned too, and a command listed twice yields the same row twice.
std::vector<ProjectTask> create_project_tasks_batch(const db::Database& db, const std::string& project_path,
                                                    const std::vector<TaskCandidate>& candidates) {
  std::vector<ProjectTask> out;
  for (const auto& c : candidates) {
    CreateProjectTaskInput in{project_path, c.name, c.command, std::nullopt, std::nullopt, c.port_hint, c.source};
    auto r = db_insert_project_task(db, in);
    if (r.ok()) {
      out.push_back(std::move(r).value());
    } else {
      log::warn(kLogTarget, "批量导入跳过一条: " + r.error().text());
    }
  }
  return out;
}

// Builds the SET list from the fields that are present. With a name and a port hint it ends in
// "name = ?1, port_hint = ?2" and the id becomes ?3. With no fields, only updated_at changes and
// the id is ?1.
Status<> update_project_task(const db::Database& db, std::int64_t id, const UpdateProjectTaskInput& input) {
  std::string sets = "updated_at = datetime('now', 'localtime')";
  struct Value {
    std::optional<std::string> text;
    std::optional<std::int64_t> number;
  };
  std::vector<Value> values;
  // The value is pushed first, so the list's new size is its 1-based placeholder number. Column
  // names go into the SQL text and must stay literals; the values are bound.
  auto add = [&](const char* column, Value v) {
    values.push_back(std::move(v));
    sets += std::string(", ") + column + " = ?" + std::to_string(values.size());
  };
  if (input.name) add("name", {*input.name, {}});
  if (input.command) add("command", {*input.command, {}});
  if (input.cwd) add("cwd", {*input.cwd, {}});
  if (input.env) add("env_json", {env_to_text(*input.env), {}});
  if (input.port_hint) add("port_hint", {{}, static_cast<std::int64_t>(*input.port_hint)});
  if (input.display_order) add("display_order", {{}, static_cast<std::int64_t>(*input.display_order)});
  const std::string sql =
      "UPDATE project_tasks SET " + sets + " WHERE id = ?" + std::to_string(values.size() + 1);
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, conn->prepare(sql));
  int i = 0;
  for (const auto& v : values) {
    ++i;
    if (v.number) {
      TRY(st.bind(i, *v.number));
    } else {
      TRY(st.bind(i, *v.text));
    }
  }
  TRY(st.bind(i + 1, id));
  TRY(st.run());
  // SQLite counts matched rows even when their values stay the same, so zero means that the id
  // does not exist.
  if (conn->changes() == 0) return missing_task(id);
  return ok_unit();
}

Status<> delete_project_task_row(const db::Database& db, std::int64_t id) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  // An id that does not exist deletes nothing and still counts as success.
  TRY(conn->execute("DELETE FROM project_tasks WHERE id = ?1", id));
  return ok_unit();
}

Result<std::uint64_t> delete_project_task_rows(const db::Database& db, const std::string& project_path) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, conn->execute("DELETE FROM project_tasks WHERE project_path = ?1", project_path));
  return static_cast<std::uint64_t>(n);
}

Result<ProjectTaskUiState> get_project_task_ui_state(const db::Database& db, const std::string& project_path) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, conn->prepare("SELECT " + db::record_column_list<ProjectTaskUiState>() +
                                    " FROM project_task_ui_state WHERE project_path = ?1"));
  TRY(st.bind(1, project_path));
  TRY_ASSIGN(auto row, db::read_first_record<ProjectTaskUiState>(st));
  // A project whose state was never saved reads as neither folded nor pinned; no row is written
  // for it.
  if (!row) return ProjectTaskUiState{project_path, false, false};
  return std::move(*row);
}

Status<> set_project_task_ui_state(const db::Database& db, const std::string& project_path, bool folded,
                                   bool pinned) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  // Inserts the first state and overwrites later ones, which relies on project_path being unique
  // in this table.
  TRY(conn->execute("INSERT INTO project_task_ui_state (project_path, is_folded, is_pinned, updated_at) VALUES (?1, "
                    "?2, ?3, datetime('now', 'localtime')) ON CONFLICT(project_path) DO UPDATE SET is_folded = "
                    "excluded.is_folded, is_pinned = excluded.is_pinned, updated_at = excluded.updated_at",
                    project_path, folded, pinned));
  return ok_unit();
}

// Tries a file named in the task's source first, then the usual output folders of the first
// matching build tool. The flag in the result is true for a folder found that way and false for
// the plain fallback.
Result<ArtifactDirResult> resolve_task_artifact_dir(const db::Database& db, std::int64_t task_id) {
  TRY_ASSIGN(auto task, db_get_project_task(db, task_id));
  std::string base = task.cwd ? store_trimmed(*task.cwd) : "";
  if (base.empty()) base = task.project_path;
  const std::string s = task.source.value_or("");
  // The part before the first colon, or the whole text if there is none. "web/package.json:dev"
  // gives "web/package.json", and the cut below leaves "web".
  const std::string head = s.substr(0, s.find(':'));
  std::string sub;
  if (s.find("@SpringBootApplication") != std::string::npos) {
    // For this kind of source the head is itself the module folder, so no file name is cut off;
    // "." stands for the project root.
    sub = store_trimmed(head);
    std::replace(sub.begin(), sub.end(), '\\', '/');
    if (sub == ".") sub.clear();
  } else if (auto cut = head.find_last_of("/\\"); cut != std::string::npos) {
    sub = head.substr(0, cut);
    std::replace(sub.begin(), sub.end(), '\\', '/');
  }
  const stdfs::path base_dir(base);
  const stdfs::path dir0 = sub.empty() ? base_dir : base_dir / sub;
  const std::string lower_s = text::fold_ascii(s), c = text::fold_ascii(task.command);
  {
    std::string last = s;
    // For "app.pro + release/app.exe" the last piece is "release/app.exe", so the folder tried is
    // "release" under the base. A bare file name has no parent and falls through to the rules
    // below.
    if (auto p = s.rfind(" + "); p != std::string::npos) last = s.substr(p + 3);
    last = store_trimmed(last);
    const std::string ll = text::fold_ascii(last);
    const stdfs::path parent = stdfs::path(last).parent_path();
    if ((text::ends_with(ll, ".exe") || text::ends_with(ll, ".jar")) && !parent.empty() && is_dir(base_dir / parent))
      return ArtifactDirResult{(base_dir / parent).string(), true};
  }
  struct Kind {
    bool match;
    const stdfs::path* root;
    std::vector<const char*> dirs;
  };
  // Order matters, as one command can match several kinds: "npm run tauri build" also contains
  // "npm ", so tauri has to come first. The root pointers refer to the two local paths above.
  const std::vector<Kind> kinds = {
      {c.find("tauri") != std::string::npos || lower_s.find("tauri.conf.json") != std::string::npos, &base_dir,
       {"src-tauri/target/release/bundle", "src-tauri/target/release", "src-tauri/target/debug", "src-tauri/target"}},
      {c.find("cargo") != std::string::npos || lower_s.find("cargo.toml") != std::string::npos, &base_dir,
       {"target/release", "target/debug", "target"}},
      {c.find("mvn") != std::string::npos || contains_any(lower_s, {"pom.xml", "spring-boot"}), &dir0, {"target"}},
      {c.find("gradle") != std::string::npos || lower_s.find("build.gradle") != std::string::npos, &dir0,
       {"build/libs", "build"}},
      {lower_s.find("package.json") != std::string::npos ||
           contains_any(c, {"npm ", "pnpm ", "yarn ", "bun ", "vite", "next", "nuxt", "vue-cli-service", "ng "}),
       &dir0, {"dist", "build", ".output", ".next", "out", "unpackage/dist"}},
      {lower_s.find("cmakelists") != std::string::npos || c.find("cmake") != std::string::npos, &base_dir,
       {"build/bin", "build/Release", "build/Debug", "build"}},
      {contains_any(lower_s, {".pro", "qt-make"}) || contains_any(c, {"qmake", "mingw32-make"}), &base_dir,
       {"release", "debug", "build"}},
      {contains_any(lower_s, {"go.mod", "main.go"}) || text::starts_with(c, "go "), &base_dir, {"bin", "dist"}},
      {contains_any(lower_s, {"manage.py", "fastapi", "flask"}) || c.find("uvicorn") != std::string::npos, &base_dir,
       {"dist"}},
  };
  // Only the first matching kind is searched, its folders from most to least specific. If none of
  // them exists, the break leads to the fallback rather than to a later kind.
  for (const auto& k : kinds) {
    if (!k.match) continue;
    for (const char* d : k.dirs)
      if (is_dir(*k.root / d)) return ArtifactDirResult{text::lossy_utf8((*k.root / d).string()), true};
    break;
  }
  if (is_dir(dir0)) return ArtifactDirResult{text::lossy_utf8(dir0.string()), false};
  // Reached when the subfolder does not exist; the base is returned without checking that it does.
  return ArtifactDirResult{text::lossy_utf8(base), false};
}

}  // namespace brinvel::tasks
