#include "platform/app_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/logs.h"
#include "base/fs.h"
#include "base/private_files.h"
#include "base/log.h"
#include "database/secrets.h"
#include "database/setting_rows.h"
#include "database/vault.h"

namespace brinvel::platform {

Result<std::shared_ptr<AppState>> open_app_database(const std::filesystem::path& data_dir,
                                                                 const StorageOptions& options) {
  std::error_code ec;
  // The data folder holds sessions, prompts, hosts and the gateway's audit:
  // only its owner enters it, and what is created in it is 0600.
  if (auto s = fs::ensure_private_dir(data_dir); !s.ok()) return err("创建数据目录失败: " + s.error().message());
  if (options.app_data_dir) (void)fs::ensure_private_dir(*options.app_data_dir);

  if (auto s = db::install_master_key(data_dir); !s.ok()) {
    // Without a key nothing can be sealed; credential writes fail this run
    // instead of being stored in the clear.
    append_startup_log("local_crypto 初始化失败（敏感设置将无法保存）: " + s.error().text());
    log::error("brinvel_lib", "local_crypto 初始化失败: " + s.error().text());
  }

  auto base = options.app_data_dir.value_or(data_dir);
  auto vault_dir = base / db::kVaultDirName;
  bool existed = std::filesystem::is_directory(vault_dir, ec);
  std::filesystem::create_directories(vault_dir, ec);
  if (ec) {
    log::warn(db::kVaultTarget,
              "[凭据共享库] 创建目录失败，本进程将退回各自的档案快照: " + AppError::io_message(ec));
  } else {
    if (!existed) ::chmod(vault_dir.c_str(), 0700);  // it holds the vault's key
    db::set_credential_vault_dir(vault_dir, db::vault_writer_label(options.instance));
    log::info(db::kVaultTarget, "[凭据共享库] 目录: " + vault_dir.string());
  }

  auto path = (data_dir / "sessions.db").string();
  // SQLite gives its -wal and -shm files the database file's mode: an
  // existing file is narrowed to 0600 before it is opened (a missing one is
  // made 0600 by the database's opening).
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
  auto db = options.one_call ? db::Database::open_for_call(path) : db::Database::open(path);
  if (!db.ok()) return err(db.error().text());
  append_startup_log("数据库初始化完成: " + path);
  log::info("brinvel_lib", "数据库初始化完成: " + path);

  auto state = std::make_shared<AppState>();
  state->db_path = path;
  state->instance_dir = data_dir;
  state->data_dir = base;
  state->instance = options.instance;
  state->db = std::move(db).value();
  return state;
}

Result<std::optional<std::string>> DatabaseSettingsStore::get_text(std::string_view key) {
  return db::get_setting(db_.conn, key);
}

Status<> DatabaseSettingsStore::set_text(std::string_view key, std::string_view value) {
  return db::store_setting(db_, key, value);
}

Result<bool> DatabaseSettingsStore::remove_text(std::string_view key) { return db::delete_setting_value(db_, key); }

StatementRunner main_statement_runner(const db::Database& db) {
  return [conn = db.conn](const std::string& sql, const std::string& param) -> Result<std::int64_t> {
    auto guard = db::lock_conn(conn);
    if (!guard.ok()) return guard.error();
    return (*guard)->execute(sql, param);
  };
}

}  // namespace brinvel::platform
