#pragma once
// The sync file in a WebDAV folder: test the folder (creating it when
// missing), preview the remote file's manifest, push this machine's export,
// pull and import the remote file. Nothing is kept between calls. Every
// request has a time limit, redirects are not followed (so the credentials
// never reach another host), and certificates are checked unless the user
// asked otherwise for this call. The password travels by the rule of every
// credential (https, or plain http to this machine only) unless the user
// chose plain http for this address in the form; a push that would leave
// keys or passwords unencrypted on the server is refused until the user agrees.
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
  // The user chose, in the form, to send the password over plain http to a
  // network address (off: such an address is refused).
  bool allow_plain_http = false;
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
  // What a pull of the plain file leaves out (named as in settings_skipped);
  // a file sealed with the sync password restores it.
  std::vector<std::string> left_out;
  static constexpr auto fields = std::make_tuple(
      field("device_name", &WebDavSyncInfo::device_name), field("exported_at", &WebDavSyncInfo::exported_at),
      field("app_version", &WebDavSyncInfo::app_version), field("is_encrypted", &WebDavSyncInfo::is_encrypted),
      field("left_out", &WebDavSyncInfo::left_out));
};

inline constexpr const char* kAuthFailed = "认证失败，请检查用户名和密码";
inline constexpr const char* kDowngradeMessage = "云端现有数据是加密的，本次推送未填同步密码，覆盖后将变成明文";
// Coded "PLAIN_HTTP": the address is plain http to another machine and the form did not allow it.
inline constexpr const char* kPlainHttpMessage =
    "WebDAV 地址是网络上的明文 http：密码和数据会不加密地经过网络，已拒绝连接。请改用 https，"
    "或在表单中勾选「允许通过明文 http 向此地址发送 WebDAV 密码」";
// Coded "PLAINTEXT_SECRETS", followed by what carries them.
inline constexpr const char* kPlaintextSecretsMessage = "本次推送未填同步密码，以下内容中的密钥或密码将以明文上传: ";

// The parts of an export that carry a key, a password or a login ("API 档案",
// "设置", ...); empty when nothing secret would travel.
std::vector<std::string> secret_parts(const SyncDataPayload& data);

WebDavClient webdav_build_client(const WebDavTarget& target);
std::string webdav_sync_file_url(const WebDavClient& client);
// "409 Conflict": the status and its standard reason phrase.
std::string status_text(long status);

Status<> webdav_ensure_folder(const WebDavClient& client);
Result<std::string> webdav_download_sync_file(const WebDavClient& client);

Status<> webdav_test_connection(const WebDavTarget& target);
Result<WebDavSyncInfo> webdav_preview(const WebDavTarget& target, const std::optional<std::string>& password);
struct PushConsent {
  // An encrypted file on the server may be replaced by a plain one.
  bool plaintext_overwrite = false;
  // Keys and passwords may be uploaded without a sync password.
  bool plaintext_secrets = false;
};
Status<> webdav_push(const db::Database& db, const WebDavTarget& target, const SyncScope& scope,
                     const std::optional<std::string>& password, const PushConsent& consent,
                     const std::string& app_version);
Result<SyncImportResult> webdav_pull(const db::Database& db, const WebDavTarget& target, SyncImportMode mode,
                                     const std::optional<std::string>& password);

}  // namespace brinvel::sync
