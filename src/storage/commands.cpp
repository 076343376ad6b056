// Commands of the local storage: the settings table and the database file.
#include <sys/stat.h>

#include <cerrno>

#include "platform/app_state.h"
#include "storage/module.h"
#include "database/setting_mask.h"
#include "database/setting_rows.h"
#include "sessions/records.h"
#include "database/setting_catalogue.h"

namespace brinvel::commands {

void register_database_commands(CommandTable& t) {
  using platform::AppState;

  t.add("get_all_settings", Kind::Inline, params(State<AppState>{"state"}), [](AppState& s) -> Result<Json> {
    TRY_ASSIGN(auto pairs, db::load_all_settings(s.db.read_conn));
    Json out = Json::object();
    // Sealed values are answered as the mask; set_setting keeps the stored one when it comes back.
    for (auto& [k, v] : pairs) out[k] = db::masked_setting(k, std::move(v));
    return out;
  });

  // One declared setting as its type reads it: a switch true or false, a
  // number or null, a text or null, JSON as its value; the mask for a sealed one.
  t.add("get_setting", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"key"}),
        [](AppState& s, std::string key) -> Result<Json> {
          const auto* decl = db::find_setting_decl(key);
          if (!decl) return AppError::invalid_input("设置项 " + key + " 未声明");
          TRY_ASSIGN(Json value, db::get_declared_setting(s.db.read_conn, *decl, key));
          if (value.is_string()) return Json(db::masked_setting(key, value.get<std::string>()));
          return value;
        });

  // A value of the declared type for a declared key, else refused with the reason.
  t.add("set_setting", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"key"}, Arg<std::string>{"value"}),
        [](AppState& s, std::string key, std::string value) -> Status<> {
          if (key.empty()) return err("设置键不能为空");
          return db::store_declared_setting(s.db, key, value);
        });

  t.add("delete_setting", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"key"}),
        [](AppState& s, std::string key) -> Status<> {
          TRY_ASSIGN(bool removed, db::delete_setting_value(s.db, key));
          if (!removed) return AppError::not_found("设置项 '" + key + "' 不存在");
          return ok_unit();
        });

  t.add("delete_closed_sessions", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return sessions::trash_closed_sessions(s.db); });

  t.add("get_db_path", Kind::Inline, params(State<AppState>{"state"}), [](AppState& s) { return s.db_path; });

  t.add("get_db_size", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) -> Result<std::uint64_t> {
          struct stat st {};
          if (::stat(s.db_path.c_str(), &st) != 0)
            return AppError(AppError::io_message(std::error_code(errno, std::generic_category())));
          return static_cast<std::uint64_t>(st.st_size);
        });
}

}  // namespace brinvel::commands
