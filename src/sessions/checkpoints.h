/*
 * Declares the data and calls for saving a session transcript and putting it back. A caller fills
 * the input record, creation returns the full checkpoint record, and that record's `id` is what
 * restoring and deleting take; listing goes by session id instead. No call keeps state of its own:
 * the database is passed to each of the four operations. Creating and restoring also need the
 * provider registry, while listing and deleting work from the database alone.
 */
#pragma once
// Checkpoints: saved copies of an agent's transcript that can be put back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/path_arg.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "providers/registry.h"

namespace brinvel::sessions {

// One saved checkpoint. The strings default to empty and the two numbers to zero, so a
// default-built value is complete but names no snapshot.
struct SessionCheckpoint {
  std::string id;
  std::string session_id;
  std::string claude_session_id;
  std::string project_path;
  std::string name;
  std::string description;
  // Same width as the result of `count_checkpoint_messages`, so a count fits without narrowing.
  std::int32_t message_count = 0;
  std::int64_t file_size = 0;
  std::string snapshot_path;
  std::string created_at;
  std::string provider_id;
  // Pairs a text name with each member. A member added to the struct but not here stays invisible
  // to code that walks this tuple.
  static constexpr auto fields = std::make_tuple(
      field("id", &SessionCheckpoint::id), field("session_id", &SessionCheckpoint::session_id),
      field("claude_session_id", &SessionCheckpoint::claude_session_id),
      field("project_path", &SessionCheckpoint::project_path), field("name", &SessionCheckpoint::name),
      field("description", &SessionCheckpoint::description), field("message_count", &SessionCheckpoint::message_count),
      field("file_size", &SessionCheckpoint::file_size), field("snapshot_path", &SessionCheckpoint::snapshot_path),
      field("created_at", &SessionCheckpoint::created_at), field("provider_id", &SessionCheckpoint::provider_id));
};

struct CreateCheckpointInput {
  std::string session_id;
  std::string claude_session_id;
  std::string project_path;
  // The three optional members tell "not given" apart from an empty string; the three above must
  // be supplied.
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> provider_id;
  // Here `project_path` is taken as a `FolderPath`, unlike the same member of `SessionCheckpoint`,
  // which is a plain string field.
  static constexpr auto fields = std::make_tuple(
      field("session_id", &CreateCheckpointInput::session_id),
      field("claude_session_id", &CreateCheckpointInput::claude_session_id),
      field("project_path", &CreateCheckpointInput::project_path).as<FolderPath>(), field("name", &CreateCheckpointInput::name),
      field("description", &CreateCheckpointInput::description),
      field("provider_id", &CreateCheckpointInput::provider_id));
};

// The clock-derived id: shaped like a version-4 UUID, built from the nanoseconds since the epoch.
std::string checkpoint_id_from_nanos(std::uint64_t nanos);
// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string utc_datetime_text(std::int64_t secs);
// Lines naming a "role" or "type" and one of "human", "assistant", "user" as JSON strings.
std::int32_t count_checkpoint_messages(const std::filesystem::path& transcript);

// Snapshots live in "checkpoints/<provider>" under `data_dir`.
Result<SessionCheckpoint> create_checkpoint(const db::Database& db, const std::filesystem::path& data_dir,
                                                         const providers::ProviderRegistry& registry,
                                                         const CreateCheckpointInput& input);
Result<std::vector<SessionCheckpoint>> list_checkpoints(const db::Database& db,
                                                                     const std::string& session_id);
Status<> restore_checkpoint(const db::Database& db, const providers::ProviderRegistry& registry,
                                       const std::string& checkpoint_id);
// Takes no registry, unlike restoring.
Status<> delete_checkpoint(const db::Database& db, const std::string& checkpoint_id);

}  // namespace brinvel::sessions
