/*
 * Writes sessions with their transcript lines to a JSON file, and turns such files back into new
 * sessions. Both exports build each session through session_export_unit, add the common head and
 * write the result in one go. An import runs in two passes: it parses and checks all the files,
 * then writes each session's transcript and after it the row. A session can also be packed into a
 * link, which carries its identifiers and title but no messages.
 */
#include "sessions/json_export.h"
#include "agents/paths.h"

#include <chrono>
#include <ctime>

#include "base/json_access.h"
#include "base/fs.h"
#include "base/encoding.h"
#include "base/excerpt.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "database/secrets.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/utils.h"
#include "sessions/export.h"
#include "sessions/import_file.h"
#include "sessions/import_rows.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace claude = providers::claude;

namespace {

// The import's parser looks at none of these keys; it goes by "sessions", "session" and "messages"
// alone.
Json file_head() {
  Json j = Json::object();
  j["version"] = "1.0";
  j["export_tool"] = "Brinvel";
  j["export_time"] = time_text::rfc3339_local_now();
  return j;
}

Status<> write_pretty(const std::string& path, const Json& j) {
  std::string text;
  try {
    // The strict handler throws on text that is not valid UTF-8. The whole text is built before
    // the file is touched, so such a failure writes nothing.
    text = j.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return err(std::string("序列化失败: ") + e.what());
  }
  return write_export_file(path, text);
}

}  // namespace

// A transcript is looked up only when the row has both a project and a Claude session id;
// otherwise the unit has no messages and its counts stay 0. A refused id or a failed lookup fails
// the whole unit.
Result<SingleSessionExport> session_export_unit(const Session& s) {
  SingleSessionExport unit;
  unit.session = {s.title, s.project_path, s.provider_id, s.cli_args, s.color, s.is_favorite, s.created_at, s.updated_at};
  if (s.project_path && s.claude_session_id) {
    TRY(check_session_id(*s.claude_session_id));
    TRY_ASSIGN(unit.messages, claude::locate_claude_session_jsonl(*s.project_path, *s.claude_session_id));
  }
  unit.stats.message_count = unit.messages.size();
  // Lines without a text "type", or with another one, count only in message_count: a user, an
  // assistant and a summary line give 3 messages, 1 human and 1 assistant.
  for (const auto& m : unit.messages) {
    auto* t = m.is_object() ? str_member(m, "type") : nullptr;
    if (!t) continue;
    if (*t == "human" || *t == "user") ++unit.stats.human_count;
    else if (*t == "assistant") ++unit.stats.assistant_count;
  }
  return unit;
}

Result<std::string> export_session_json(const db::Database& db, const std::string& session_id,
                                                     const std::string& save_path) {
  auto row = db_get_session(db, session_id);
  if (!row.ok()) return err(row.error().text());
  if (!*row) return err("会话 '" + session_id + "' 不存在");
  TRY_ASSIGN(auto unit, session_export_unit(**row));
  // Lays out the same three keys as a unit of a folder export, beside the head, so the parser can
  // take the whole file as one session.
  Json j = file_head();
  j["session"] = unit.session;
  j["messages"] = unit.messages;
  j["stats"] = unit.stats;
  TRY(write_pretty(save_path, j));
  return save_path;
}

Result<ExportResult> export_folder_sessions_json(const db::Database& db, const std::string& project_path,
                                                              const std::string& save_path) {
  std::vector<Session> sessions;
  {
    // The lock lasts only for this block: the rows are copied out first, and the transcripts are
    // read from disk after it is released.
    auto guard = db::lock_conn(db.conn);
    if (!guard.ok()) return err(guard.error().text());
    auto collect = [&]() -> Status<> {
      TRY_ASSIGN(auto st, (*guard)->prepare(std::string("SELECT ") + kSessionColumns +
                                            " FROM sessions WHERE project_path = ?1 AND deleted_at IS NULL ORDER BY "
                                            "updated_at DESC"));
      TRY(st.bind_all(project_path));
      TRY_ASSIGN(sessions, sessions_from_rows(st));
      return ok_unit();
    };
    if (auto s = collect(); !s.ok()) return err(s.error().text());
  }
  ExportResult result;
  result.total = sessions.size();
  result.output_path = save_path;
  Json list = Json::array();
  // One session that cannot be built does not stop the export; it is counted and left out of the
  // file.
  for (const auto& s : sessions) {
    auto unit = session_export_unit(s);
    if (!unit.ok()) {
      ++result.skipped;
      continue;
    }
    // A session with a Claude id but no messages is still written, and counts as both skipped and
    // exported. With three rows, one failing and one empty like this, the result is total 3,
    // exported 2, skipped 2.
    if (unit->messages.empty() && s.claude_session_id) ++result.skipped;
    list.push_back(*unit);
    ++result.exported;
  }
  Json j = file_head();
  j["project_path"] = project_path;
  j["session_count"] = list.size();
  j["sessions"] = std::move(list);
  TRY(write_pretty(save_path, j));
  return result;
}

// Sessions get fresh ids, so importing a file twice adds its sessions twice and never overwrites a
// row. In the second pass a failed folder, transcript or row write is recorded for that session,
// and the loop goes on with the next.
Result<ImportResult> import_sessions(const db::Database& db, const std::vector<std::string>& file_paths,
                                                  const std::optional<std::string>& target_project_path) {
  ImportResult result;
  // Every file is read and checked before anything is written: a file naming
  // a project folder that cannot be one (relative, with a `..` step or a
  // U+0000, an existing file) is refused whole, so nothing lands in another
  // folder than the one the session names and no file is half imported.
  std::vector<std::vector<ImportedSession>> files;
  for (const auto& path : file_paths) {
    auto text = fs::read_file(path);
    if (!text.ok()) return err("读取文件 " + text::excerpt(path) + " 失败: " + text.error().text());
    auto parsed = parse_session_export(*text, target_project_path);
    if (!parsed.ok()) return AppError::invalid_input("文件 " + text::excerpt(path) + " " + parsed.error().text());
    for (size_t i = 0; i < parsed->size(); ++i) {
      const auto& project = (*parsed)[i].project_path;
      // A session without a project is accepted; it will have no transcript either, since the
      // parser makes one only where there is a project.
      if (!project) continue;
      if (auto bad = check_imported_project_path(*project); !bad.ok())
        return AppError::invalid_input("文件 " + text::excerpt(path) + " 的第 " + std::to_string(i + 1) +
                                       " 个会话的 project_path 不可用，未导入任何会话: " + bad.error().text());
    }
    files.push_back(std::move(*parsed));
  }
  for (auto& items : files) {
    for (auto& item : items) {
      ++result.total;
      NewSession row;
      row.id = uuid::new_v4();
      row.title = std::move(item.title);
      row.project_path = std::move(item.project_path);
      row.provider_id = std::move(item.provider_id);
      row.cli_args = std::move(item.cli_args);
      auto color = std::move(item.color);
      // The new id also names the transcript file below. The two must match, since a later export
      // finds the transcript by project and Claude session id.
      row.claude_session_id = uuid::new_v4();
      auto fail = [&](FailureText text) {
        ++result.failed;
        result.errors.push_back(std::move(text));
      };
      // The parser sets a transcript only together with a project path, so row.project_path holds
      // a value here.
      if (item.transcript) {
        auto dir = agents::claude_config_dir();
        if (!dir.ok()) return err(dir.error().text());
        auto folder = *dir / "projects" / claude::encode_claude_project_dir(*row.project_path);
        std::error_code ec;
        stdfs::create_directories(folder, ec);
        if (ec) {
          fail("创建目录失败: " + AppError::io_message(ec));
          continue;
        }
        // The user's prompts, kept as the agent keeps its own transcripts: 0600.
        fs::AtomicWriteOptions opts;
        opts.backup = false;
        opts.new_file_mode = 0600;
        // Written before the row, so that a failed write leaves no row pointing to a transcript
        // that is not there.
        if (auto w = fs::write_file_atomic(folder / (*row.claude_session_id + ".jsonl"), *item.transcript, opts);
            !w.ok()) {
          fail("写入 JSONL 失败: " + w.error().text());
          continue;
        }
      }
      if (auto ins = db_insert_session(db, row); !ins.ok()) {
        fail("插入数据库失败: " + ins.error().text());
        continue;
      }
      // The colour goes in by an update, which needs the row to exist. Its result is ignored: the
      // session counts as imported even if the colour was not stored.
      if (color) {
        UpdateSessionInput u;
        u.color = color;
        (void)update_session_field(db, row.id, u);
      }
      ++result.success;
      result.imported_ids.push_back(row.id);
    }
  }
  return result;
}


Result<std::string> build_session_ref(const db::Database& db, const std::string& id) {
  auto list = db_list_sessions(db);
  // This answer has always carried a storage failure as its coded record inside the text.
  if (!list.ok()) return AppError(list.error().to_command_error().to_wire());
  for (const auto& row : *list) {
    if (row.id != id) continue;
    Json ref = Json::object();
    ref["v"] = 1;
    auto cfg = agents::claude_config_dir();
    // What is unknown goes in as null rather than being left out, so the reader of the link finds
    // the same keys each time.
    ref["cfg"] = cfg.ok() ? Json(cfg->string()) : Json(nullptr);
    ref["p"] = row.project_path ? Json(*row.project_path) : Json(nullptr);
    ref["c"] = row.claude_session_id ? Json(*row.claude_session_id) : Json(nullptr);
    ref["provider"] = row.provider_id;
    ref["id"] = row.id;
    ref["t"] = row.title;
    return "brinvel-session://v1/" + encoding::base64url_encode(compact_json(ref));
  }
  return err("会话 " + id + " 不存在");
}

}  // namespace brinvel::sessions
