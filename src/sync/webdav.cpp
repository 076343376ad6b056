/*
 * Moves one sync export between the local database and a WebDAV folder. Operations that start from
 * a target check its address, build a client from it and pass that to the request helpers; the
 * helpers take the client as given, so the address check has to come first. A push exports, asks
 * for consent, encrypts if a password was given and uploads, creating the folder if the server
 * misses it. A pull downloads, decodes, settles whose file it is and only then writes to the
 * database.
 */
#include "sync/webdav.h"

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "base/http.h"
#include "base/text.h"
#include "database/envelope.h"
#include "database/setting_rows.h"

namespace brinvel::sync {
namespace {

// A sync file is small; a server that has not answered by then is not going to.
constexpr std::chrono::milliseconds kRequestTimeout{60000};

// An error status is still a successful Result here: only a failure of http::send itself becomes a
// network error, so a caller has to judge r.status.
Result<http::Response> send(const WebDavClient& client, std::string method, std::string url,
                            std::vector<std::pair<std::string, std::string>> extra = {},
                            std::optional<std::string> body = std::nullopt) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", client.authorization);
  for (auto& h : extra) req.headers.push_back(std::move(h));
  req.body = std::move(body);
  req.timeout = kRequestTimeout;
  req.insecure_tls = client.accept_invalid_certs;
  auto r = http::send(req);
  if (!r.ok()) return AppError::network(r.error().message);
  return std::move(*r);
}

// The Basic password goes with every request: never in clear across the network unless chosen.
Status<> check_transport(const WebDavTarget& t) {
  if (t.allow_plain_http) return ok_unit();
  if (http::refuse_credential_url(t.url)) return AppError::coded("PLAIN_HTTP", kPlainHttpMessage);
  return ok_unit();
}

bool auth_refused(long status) { return status == 401 || status == 403; }
bool success(long status) { return status >= 200 && status <= 299; }

const char* kNoRemoteFile =
    "云端暂无同步数据。如果是首次使用，请先「推送」将本地数据上传到云端；如果文件夹不存在，请先在 WebDAV "
    "服务（如坚果云 / 飞牛 NAS 等）中手动创建";
const char* kMissingFolder =
    "云端文件夹不存在，无法上传同步数据。请先在 WebDAV 服务（如坚果云 / 飞牛 NAS "
    "等）中手动创建该文件夹，然后重试";

}  // namespace

std::string status_text(long status) {
  static const std::pair<long, const char*> phrases[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {207, "Multi-Status"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {423, "Locked"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {507, "Insufficient Storage"},
  };
  // A listed status gives "423 Locked"; one outside the table, such as 418, gives the bare number.
  for (const auto& [code, phrase] : phrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status);
}

WebDavClient webdav_build_client(const WebDavTarget& t) {
  WebDavClient c;
  // An address ending in "/dav//" is cut to "/dav", so later code can append its own slash. The
  // loop tests for empty first because back() on an empty string is undefined.
  c.base_url = t.url;
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  c.authorization = "Basic " + encoding::base64_encode(t.username + ":" + t.password);
  c.accept_invalid_certs = t.accept_invalid_certs;
  return c;
}

std::string webdav_sync_file_url(const WebDavClient& client) { return sync::webdav_sync_file_url(client.base_url); }

Status<> webdav_ensure_folder(const WebDavClient& client) {
  TRY_ASSIGN(auto r, send(client, "MKCOL", client.base_url + "/"));
  // WebDAV answers MKCOL with 405 when the path already exists, so that counts as done. A missing
  // parent gives 409 and falls through to the error: one level is created, not a whole path.
  if (r.status == 201 || r.status == 301 || r.status == 405 || success(r.status)) return ok_unit();
  if (auth_refused(r.status)) return AppError(kAuthFailed);
  return AppError("自动创建云端文件夹失败，服务器返回 " + status_text(r.status) +
                  "。请手动在 WebDAV 服务中创建该文件夹后重试");
}

Result<std::string> webdav_download_sync_file(const WebDavClient& client) {
  TRY_ASSIGN(auto r, send(client, "GET", webdav_sync_file_url(client)));
  if (auth_refused(r.status)) return AppError(kAuthFailed);
  // Before the first push there is no file yet, so 404 gets its own kind of error and a message
  // that tells the user to push first.
  if (r.status == 404) return AppError::not_found(kNoRemoteFile);
  if (!success(r.status)) return AppError("下载失败，服务器返回 " + status_text(r.status));
  return std::move(r.body);
}

Status<> webdav_test_connection(const WebDavTarget& target) {
  TRY(check_transport(target));
  auto client = webdav_build_client(target);
  // Depth 0 asks about the folder alone; WebDAV takes a missing Depth header as a request for the
  // whole tree.
  TRY_ASSIGN(auto r, send(client, "PROPFIND", client.base_url, {{"Depth", "0"}}));
  if (auth_refused(r.status)) return AppError(kAuthFailed);
  // The folder is missing, so the test tries to create it and its result becomes that of the
  // MKCOL.
  if (r.status == 404) return webdav_ensure_folder(client);
  if (success(r.status)) return ok_unit();
  return AppError("连接失败，服务器返回 " + status_text(r.status));
}

Result<WebDavSyncInfo> webdav_preview(const WebDavTarget& target, const std::optional<std::string>& password) {
  TRY(check_transport(target));
  auto client = webdav_build_client(target);
  TRY_ASSIGN(std::string text, webdav_download_sync_file(client));
  WebDavSyncInfo info;
  info.is_encrypted = db::is_sync_envelope(text);
  TRY_ASSIGN(auto doc, read_sync_text(text, password, "解析云端数据失败: "));
  info.device_name = doc.manifest.device_name;
  info.exported_at = doc.manifest.exported_at;
  info.app_version = doc.manifest.app_version;
  // Run for its report alone: importable_part fills left_out and the part it returns is dropped.
  // For an encrypted file left_out stays empty.
  if (!info.is_encrypted) (void)importable_part(doc.data, ImportOrigin::SomeoneElse, info.left_out);
  return info;
}

std::vector<std::string> secret_parts(const SyncDataPayload& data) {
  std::vector<std::string> parts;
  if (data.settings && std::any_of(data.settings->begin(), data.settings->end(), [](const auto& kv) {
        return db::is_sensitive_setting(kv.first) && !kv.second.empty();
      }))
    parts.emplace_back("设置（如代理密码、语音服务密钥）");
  // One profile with a key or a non-empty OAuth payload is enough, and the part is named once
  // however many there are.
  if (data.api_profiles && std::any_of(data.api_profiles->begin(), data.api_profiles->end(), [](const auto& p) {
        return !p.api_key.empty() || (p.oauth_payload && !p.oauth_payload->empty());
      }))
    parts.emplace_back("API 档案的密钥");
  // Claude Code's files: the login, and tokens in its settings' env and its MCP entries.
  if (data.claude_credentials_json) parts.emplace_back("Claude Code 登录凭据");
  // The file's presence is enough: its content is not searched, so consent is asked even when it
  // holds no token.
  if (data.claude_settings_json) parts.emplace_back("Claude Code settings.json");
  if (data.claude_config_json) parts.emplace_back("Claude Code .claude.json");
  return parts;
}

Status<> webdav_push(const db::Database& db, const WebDavTarget& target, const SyncScope& scope,
                     const std::optional<std::string>& password, const PushConsent& consent,
                     const std::string& app_version) {
  TRY(check_transport(target));
  TRY_ASSIGN(auto doc, build_sync_export(db, scope, std::nullopt, app_version));
  // An empty password counts as none, so such a push goes through both consent checks.
  bool encrypted = password && !password->empty();
  // Asked before anything is sent: without a sync password the server (and
  // anyone who can read its files) would hold the keys in clear.
  if (!encrypted && !consent.plaintext_secrets) {
    auto parts = secret_parts(doc.data);
    if (!parts.empty()) {
      std::string which;
      for (const auto& p : parts) which += (which.empty() ? "" : "、") + p;
      return AppError::coded("PLAINTEXT_SECRETS", kPlaintextSecretsMessage + which);
    }
  }
  std::string text = sync_export_to_json(doc);
  auto client = webdav_build_client(target);
  if (!encrypted && !consent.plaintext_overwrite) {
    // An encrypted remote file is never silently replaced by a plain one. A
    // remote file that cannot be fetched is no reason to refuse the push.
    auto current = webdav_download_sync_file(client);
    // This refusal and the one above carry different codes, so the caller can tell which consent
    // to ask for.
    if (current.ok() && db::is_sync_envelope(*current)) return AppError::coded("PLAINTEXT_DOWNGRADE", kDowngradeMessage);
  }
  if (encrypted) {
    // Overwrites the plain text in place; if encryption fails the push returns here and nothing is
    // uploaded.
    TRY_ASSIGN(text, db::encrypt_sync_envelope(text, *password));
  }
  auto put = [&]() {
    return send(client, "PUT", webdav_sync_file_url(client), {{"Content-Type", "application/json; charset=utf-8"}},
                text);
  };
  TRY_ASSIGN(auto r, put());
  // WebDAV reports a PUT into a missing folder as 409, and 404 is taken the same way. The folder
  // is created and the upload tried once more.
  if (r.status == 404 || r.status == 409) {
    TRY(webdav_ensure_folder(client));
    TRY_ASSIGN(r, put());
  }
  if (auth_refused(r.status)) return AppError(kAuthFailed);
  if (r.status == 404 || r.status == 409) return AppError(kMissingFolder);
  if (success(r.status)) return ok_unit();
  return AppError("上传失败 (" + status_text(r.status) + "): " + text::lossy_utf8(r.body));
}

Result<SyncImportResult> webdav_pull(const db::Database& db, const WebDavTarget& target, SyncImportMode mode,
                                     const std::optional<std::string>& password) {
  TRY(check_transport(target));
  auto client = webdav_build_client(target);
  TRY_ASSIGN(std::string text, webdav_download_sync_file(client));
  TRY_ASSIGN(auto doc, read_sync_text(text, password, "解析云端数据失败: "));
  // Whoever can write the folder can write a plain file: only a sealed one is the user's own.
  const ImportOrigin origin = origin_of_sync_text(text);
  // The first step that gets the database: a failed download or undecodable text has returned
  // before it.
  TRY_ASSIGN(auto r, apply_sync_payload(db, doc.data, mode, std::nullopt, origin));
  r.unsealed = origin == ImportOrigin::SomeoneElse;
  return r;
}

}  // namespace brinvel::sync
