#pragma once
// The sync file in a WebDAV folder: test the folder (creating it when
// missing), preview the remote file's manifest, push this machine's export,
// pull and import the remote file. Nothing is kept between calls. Every
// request has a time limit, redirects are not followed (so the credentials
// never reach another host), and certificates are checked unless the user
// asked otherwise for this call.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "sync/data.h"

namespace brinvel::sync {

struct WebDavTarget {
  std::string url;
  std::string username;
  std::string password;
  bool accept_invalid_certs = false;
};

struct WebDavClient {
  // The folder address without trailing slashes.
  std::string base_url;
  // "Basic " and the Base64 of "user:password".
  std::string authorization;
  bool accept_invalid_certs = false;
};

struct WebDavSyncInfo {
  std::string device_name;
  std::string exported_at;
  std::string app_version;
  bool is_encrypted = false;
  static constexpr auto fields = std::make_tuple(
      field("device_name", &WebDavSyncInfo::device_name), field("exported_at", &WebDavSyncInfo::exported_at),
      field("app_version", &WebDavSyncInfo::app_version), field("is_encrypted", &WebDavSyncInfo::is_encrypted));
};

inline constexpr const char* kAuthFailed = "认证失败，请检查用户名和密码";
inline constexpr const char* kDowngradeMessage = "云端现有数据是加密的，本次推送未填同步密码，覆盖后将变成明文";

WebDavClient webdav_build_client(const WebDavTarget& target);
std::string webdav_sync_file_url(const WebDavClient& client);
// "409 Conflict": the status and its standard reason phrase.
std::string status_text(long status);

Status<> webdav_ensure_folder(const WebDavClient& client);
Result<std::string> webdav_download_sync_file(const WebDavClient& client);

Status<> webdav_test_connection(const WebDavTarget& target);
Result<WebDavSyncInfo> webdav_preview(const WebDavTarget& target, const std::optional<std::string>& password);
Status<> webdav_push(const db::Database& db, const WebDavTarget& target, const SyncScope& scope,
                     const std::optional<std::string>& password, bool allow_plaintext_overwrite,
                     const std::string& app_version);
Result<SyncImportResult> webdav_pull(const db::Database& db, const WebDavTarget& target, SyncImportMode mode,
                                     const std::optional<std::string>& password);

}  // namespace brinvel::sync
