#pragma once
// Kimi Code profiles and the switch: an API-key profile becomes the managed
// block of config.toml, an account profile's snapshot becomes the files of
// the credentials directory, on this machine or on a remote host.
#include <optional>
#include <string>
#include <vector>

#include "remote/shell.h"
#include "base/result.h"
#include "database/api_profiles.h"
#include "database/database.h"

namespace brinvel::agent_config {

Result<std::vector<db::ApiProfile>> list_kimi_api_profiles(const db::Database& db, const std::optional<std::string>& ws);
Result<std::string> create_kimi_api_profile(const db::Database& db, const std::string& name,
                                            const std::string& base_url, const std::string& api_key,
                                            const std::string& model, const std::optional<std::string>& ws);
Status<> update_kimi_api_profile(const db::Database& db, const std::string& id, const std::string& name,
                                 const std::string& base_url, const std::string& api_key, const std::string& model);
Status<> delete_kimi_api_profile(const db::Database& db, const std::string& id);
Status<> switch_kimi_api_profile(const db::Database& db, const remote::RemoteShells* hosts,
                                 const std::optional<std::string>& id, const std::optional<std::string>& ws);
// A snapshot's files into the local credentials directory (0700, files 0600).
Status<> restore_kimi_snapshot_local(const std::string& snapshot);

}  // namespace brinvel::agent_config
