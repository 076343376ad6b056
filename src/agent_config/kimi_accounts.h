#pragma once
// Kimi Code account logins: the credentials directory as a snapshot (file
// name -> file text) sealed in an account profile, the new-login flow that
// moves the directory aside to credentials.adding-new (deleted only after the
// new login is saved), and the account data from Kimi's account service.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_config/grok_kimi_files.h"
#include "base/json.h"
#include "base/result.h"
#include "database/api_profiles.h"
#include "database/database.h"
#include "agent_config/setting_decls.h"

namespace brinvel::agent_config {

inline constexpr const char* kKimiAccountBaseUrlDefault = "https://api.kimi.com/coding/v1";

// The ".json" files of the credentials directory by name; empty when none can be read.
std::vector<std::pair<std::string, stdfs::path>> kimi_list_credential_files();
std::vector<std::pair<std::string, stdfs::path>> kimi_list_credential_files_in(const stdfs::path& dir);
// The snapshot of a directory's login.
Result<std::string> read_kimi_credential_in(const stdfs::path& dir);
Result<std::string> read_kimi_credential();
std::optional<std::string> parse_kimi_token(const std::string& snapshot);
std::optional<std::string> parse_kimi_user_info(const std::string& snapshot);
std::optional<std::string> kimi_read_any_credential();

struct KimiPrepareLogin {
  bool silentImported = false;
  bool hadPrevious = false;
  static constexpr auto fields = std::make_tuple(field("silentImported", &KimiPrepareLogin::silentImported),
                                                 field("hadPrevious", &KimiPrepareLogin::hadPrevious));
};

struct KimiAccountInfo {
  std::string userId, nickname, phone, levelName, region;
  static constexpr auto fields = std::make_tuple(
      field("userId", &KimiAccountInfo::userId), field("nickname", &KimiAccountInfo::nickname),
      field("phone", &KimiAccountInfo::phone), field("levelName", &KimiAccountInfo::levelName),
      field("region", &KimiAccountInfo::region));
};

// Where the account service lives and whether requests go through the proxy.
struct KimiAccountService {
  std::string default_base_url = kKimiAccountBaseUrlDefault;
  std::optional<std::string> proxy_url;
};
KimiAccountService kimi_account_service(const db::Database& db);
Result<std::optional<KimiAccountInfo>> fetch_kimi_account_info(const KimiAccountService& svc,
                                                               const std::string& base_url, const std::string& token);

Result<db::ApiProfile> save_kimi_account_profile(const db::Database& db, const std::string& name,
                                                 const std::string& snapshot);
Result<KimiPrepareLogin> prepare_kimi_new_login(const db::Database& db);
Result<db::ApiProfile> finalize_kimi_new_login(const db::Database& db, const std::optional<std::string>& name);
Status<> abort_kimi_new_login();
Result<db::ApiProfile> import_kimi_oauth_as_profile(const db::Database& db, const std::string& name);
Result<std::optional<KimiAccountInfo>> get_kimi_account_info(const db::Database& db,
                                                             const std::optional<std::string>& profile_id);

}  // namespace brinvel::agent_config
