#pragma once
// AppState: the managed application state built by the setup sequence
// (command context key "state"). It holds the one Database handle of the
// process; other start-up steps add their fields here.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/jobs.h"
#include "platform/settings_store.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::platform {

struct AppState {
  // sessions.db in the instance's data directory.
  std::string db_path;
  // The instance's data directory (sessions.db, .secret_key).
  std::filesystem::path instance_dir;
  // The application data directory shared by all instances (shared-credentials).
  std::filesystem::path data_dir;
  // Absent for the default instance.
  std::optional<std::uint32_t> instance;
  db::Database db;
};

struct StorageOptions {
  // The application data directory holding the shared vault; the data
  // directory itself when absent (the default instance).
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<std::uint32_t> instance;
  // A process that answers one call and ends: the database opens for that
  // call alone (db::Database::open_for_call).
  bool one_call = false;
};

// The storage steps of start-up, in order: create the data directory, install
// the master key from its ".secret_key" (the run goes on without one), prepare
// the shared credential vault, open and migrate "sessions.db". Only a failure
// to create the directory or to open the database fails the start.
Result<std::shared_ptr<AppState>> open_app_database(const std::filesystem::path& data_dir,
                                                                 const StorageOptions& options = {});

// The settings of the running program: the settings table of sessions.db,
// with the sensitive keys sealed.
class DatabaseSettingsStore : public platform::SettingsStore {
 public:
  explicit DatabaseSettingsStore(db::Database db) : db_(std::move(db)) {}

 protected:
  Result<std::optional<std::string>> get_text(std::string_view key) override;
  Status<> set_text(std::string_view key, std::string_view value) override;
  Result<bool> remove_text(std::string_view key) override;

 private:
  db::Database db_;
};

// Runs housekeeping statements on the main connection, one at a time.
StatementRunner main_statement_runner(const db::Database& db);

}  // namespace brinvel::platform
