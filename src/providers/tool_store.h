#pragma once
#include "database/database.h"
// What the providers keep in sessions.db: the `cli_tools` rows (stored
// versions, enabled flags, custom executable paths) and the installation
// history. Reached through `ToolStore`, which the application registers as
// managed state; `SqliteToolStore` implements it over the database's two
// connections. Without a registered store every read counts as failed and
// every write is dropped, as the detection rules allow.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

struct sqlite3;

namespace brinvel::providers {

struct CliToolRow {
  std::string id;
  std::optional<std::string> version;
  std::optional<std::string> last_detected_at;
  static constexpr auto fields =
      std::make_tuple(field("id", &CliToolRow::id).null_default(), field("version", &CliToolRow::version),
                      field("last_detected_at", &CliToolRow::last_detected_at));
};

struct ToolInstallRecord {
  std::int64_t id = 0;
  std::string tool_id;
  std::string version;
  std::optional<std::string> previous_version;
  std::string status;
  std::string npm_package;
  std::string installed_at;
  static constexpr auto fields = std::make_tuple(
      field("id", &ToolInstallRecord::id), field("tool_id", &ToolInstallRecord::tool_id),
      field("version", &ToolInstallRecord::version), field("previous_version", &ToolInstallRecord::previous_version),
      field("status", &ToolInstallRecord::status), field("npm_package", &ToolInstallRecord::npm_package),
      field("installed_at", &ToolInstallRecord::installed_at).null_default());
};

using SettingsList = std::vector<std::pair<std::string, std::string>>;

class ToolStore {
 public:
  virtual ~ToolStore() = default;
  virtual Result<std::vector<CliToolRow>> db_list_cli_tools() = 0;
  virtual Result<bool> db_cli_tool_enabled(const std::string& id) = 0;
  virtual Result<std::optional<std::string>> get_cli_tool_custom_path(const std::string& id) = 0;
  virtual Result<std::map<std::string, std::string>> load_cli_tool_custom_paths() = 0;
  virtual Status<> upsert_cli_tool_custom_path(const std::string& id, const std::string& display_name,
                                               const std::string& executable,
                                               const std::optional<std::string>& custom_path) = 0;
  virtual Status<> upsert_cli_tool_enabled(const std::string& id, const std::string& display_name,
                                           const std::string& executable, bool enabled) = 0;
  virtual Status<> record_tool_detection(const std::string& id, const std::string& display_name,
                                         const std::string& executable, const std::optional<std::string>& version) = 0;
  virtual Status<> insert_tool_install_history(const std::string& tool_id, const std::string& version,
                                               const std::optional<std::string>& previous_version,
                                               const std::string& status, const std::string& npm_package) = 0;
  virtual Result<std::vector<ToolInstallRecord>> list_install_history(const std::string& tool_id,
                                                                      std::uint32_t limit) = 0;
  // All settings, decrypted, ordered by key (the proxy switches of the script installers).
  virtual Result<SettingsList> load_all_settings() = 0;
};

// A connection held under its lock for as long as the value lives.
struct SqlConn {
  sqlite3* db = nullptr;
  std::shared_ptr<void> guard;
};

// The database's main connection and its read-only connection.
class SqlConnections {
 public:
  virtual ~SqlConnections() = default;
  virtual Result<SqlConn> lock_conn() = 0;
  virtual Result<SqlConn> lock_read_conn() = 0;
};

class SqliteToolStore final : public ToolStore {
 public:
  // `settings` answers load_all_settings (decryption lives with the database).
  SqliteToolStore(std::shared_ptr<SqlConnections> conns, std::function<Result<SettingsList>()> settings = {});
  Result<std::vector<CliToolRow>> db_list_cli_tools() override;
  Result<bool> db_cli_tool_enabled(const std::string& id) override;
  Result<std::optional<std::string>> get_cli_tool_custom_path(const std::string& id) override;
  Result<std::map<std::string, std::string>> load_cli_tool_custom_paths() override;
  Status<> upsert_cli_tool_custom_path(const std::string& id, const std::string& display_name,
                                       const std::string& executable,
                                       const std::optional<std::string>& custom_path) override;
  Status<> upsert_cli_tool_enabled(const std::string& id, const std::string& display_name,
                                   const std::string& executable, bool enabled) override;
  Status<> record_tool_detection(const std::string& id, const std::string& display_name,
                                 const std::string& executable, const std::optional<std::string>& version) override;
  Status<> insert_tool_install_history(const std::string& tool_id, const std::string& version,
                                       const std::optional<std::string>& previous_version, const std::string& status,
                                       const std::string& npm_package) override;
  Result<std::vector<ToolInstallRecord>> list_install_history(const std::string& tool_id, std::uint32_t limit) override;
  Result<SettingsList> load_all_settings() override;

 private:
  std::shared_ptr<SqlConnections> conns_;
  std::function<Result<SettingsList>()> settings_;
};

// The providers' rows of sessions.db (tool versions, custom paths, install history).
std::shared_ptr<ToolStore> make_tool_store(const db::Database& db);

}  // namespace brinvel::providers
