#pragma once
// The profile operations behind the commands: create, update, delete,
// copying between workspaces, the environment a terminal of a workspace
// needs, switching Claude Code's profile, and the Anthropic variables of the
// workbench's own environment that would override a profile.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_profiles/network_proxy.h"
#include "remote/shell.h"
#include "api_profiles/store.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "api_profiles/setting_decls.h"

namespace brinvel::api_profiles {

struct ProfileInput {
  std::string name, provider, api_key, base_url;
  std::optional<std::string> model;
  std::optional<bool> use_proxy;
  std::optional<std::string> key_auth_type;
};

struct CopyItem {
  std::string sourceProfileId;
  std::optional<std::string> baseUrlOverride;
  std::optional<std::string> nameOverride;
  static constexpr auto fields = std::make_tuple(field("sourceProfileId", &CopyItem::sourceProfileId),
                                                 field("baseUrlOverride", &CopyItem::baseUrlOverride),
                                                 field("nameOverride", &CopyItem::nameOverride));
};

struct CopyCandidate {
  std::string id, name, provider, baseUrl, model, urlRisk, riskReason;
  static constexpr auto fields = std::make_tuple(
      field("id", &CopyCandidate::id), field("name", &CopyCandidate::name),
      field("provider", &CopyCandidate::provider), field("baseUrl", &CopyCandidate::baseUrl),
      field("model", &CopyCandidate::model), field("urlRisk", &CopyCandidate::urlRisk),
      field("riskReason", &CopyCandidate::riskReason));
};

struct CopyResult {
  std::vector<std::string> created;
  std::vector<FailureText> errors;
  static constexpr auto fields =
      std::make_tuple(field("created", &CopyResult::created), field("errors", &CopyResult::errors));
};

// The risk of a base URL on another machine: {"none"|"local-only"|"lan-only", reason}.
std::pair<std::string, std::string> url_risk(const std::string& base_url);

// A new API-key profile names itself: one made of blank fields would be
// listed unnamed. Where the agent signs in by the key alone (Codex), the key
// is required too.
Status<> check_new_key_profile(std::string_view name, std::string_view api_key, bool key_required);
Result<ApiProfile> create_api_profile(const db::Database& db, const ProfileInput& in,
                                      const std::optional<std::string>& workspace_id);
Result<std::optional<ApiProfile>> update_api_profile(const db::Database& db, const std::string& id,
                                                     const ProfileInput& in);
Status<> delete_api_profile(const db::Database& db, const std::string& id);
Result<std::vector<CopyCandidate>> list_workspace_copy_candidates(const db::Database& db, const std::string& source,
                                                                   const std::string& target,
                                                                   const std::string& tool_id);
CopyResult copy_profiles_to_workspace(const db::Database& db, const std::vector<CopyItem>& items,
                                      const std::string& target);
Result<EnvMap> get_workspace_active_env(const db::Database& db, const std::string& workspace_id,
                                        const std::string& tool_id);
// The key and base-address variables of one profile for an agent (empty for
// a profile that is not an API key, and for agents that read keys from files).
EnvMap profile_key_env(const db::ApiProfile& p, const std::string& tool_id);

// Makes the profile (none: the official login) Claude Code's active one in the
// workspace. Locally the four files it may change are snapshotted first and
// put back when any step fails, so a failed switch leaves Claude Code as it was.
// A remote workspace is switched on its host's shell from `hosts` (null: no host connected).
Status<> switch_api_profile(const db::Database& db, const std::optional<std::string>& id,
                            const std::optional<std::string>& workspace_id, bool force,
                            const remote::RemoteShells* hosts = nullptr);
// A local switch writes an agent's files and then the database's active
// profile. While it runs, the setting named by its key holds "{pid}:{profile
// id}" (an empty id: none); a switch killed in between leaves the mark, and the
// next start does that switch again, so the files and the database agree.
// The target of a mark left by a writer that changes the profiles and the
// files together (the sync import): the active profile, whichever it is then.
inline constexpr std::string_view kActiveProfileTarget = "*";
// Runs `run` under the mark of a switch to `id`; the mark goes afterwards
// while it is still this switch's.
Status<> with_switch_mark(const db::Database& db, const db::Setting<std::string>& key, const std::optional<std::string>& id,
                          const std::function<Status<>()>& run);
// The target of a switch killed under its mark (inner nullopt: none); nullopt
// when there is no mark or its switch still runs in another process.
Result<std::optional<std::optional<std::string>>> killed_switch_target(const db::Database& db, const db::Setting<std::string>& key);
// Does a killed switch again through `redo`; a failure drops the mark and is logged and answered.
Status<> finish_killed_switch(const db::Database& db, const db::Setting<std::string>& key, const std::string& agent,
                              const std::function<Status<>(const std::optional<std::string>& id)>& redo);
// At start-up: a local switch that was killed between Claude Code's files and
// the database is done again to the profile it was switching to, so the two
// agree; a switch still running elsewhere is left to finish. Failures are
// answered after the mark is dropped.
Status<> finish_interrupted_claude_switch(const db::Database& db);
// Deletes the ".switching." snapshots of switches that were killed (their
// writer's pid is gone) and any older than an hour; errors are ignored.
void sweep_stale_switching_snapshots(const std::filesystem::path& dir);

// The Anthropic variables set in the workbench's own environment, [name, value]
// with the value masked: they would override what a profile writes.
std::vector<std::vector<std::string>> check_env_conflicts();
// Removes one of those variables for every agent started afterwards.
Status<> remove_env_var(const std::string& key);
// "sk-a…wxyz": enough to recognise a key, never enough to use it.
std::string mask_secret(const std::string& value);

}  // namespace brinvel::api_profiles
