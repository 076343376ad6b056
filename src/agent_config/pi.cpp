/*
 * Keeps Pi's two settings files, auth.json for credentials and models.json for endpoints, in step
 * with the profiles stored in the database. The entry functions change a Json tree in memory; the
 * local file functions and PiFiles load such a tree and write it back, on this machine or through
 * a remote shell. A switch writes the files first and marks the profile active last. Adding an
 * account runs in a fixed order: prepare saves the current login and moves it to a backup file,
 * detect looks for the new entry, then finalize stores it or abort puts the old one back.
 */
#include "agent_config/pi.h"

#include <algorithm>

#include "remote/workspace_file.h"
#include "agents/agent.h"
#include "agents/paths.h"
#include "api_profiles/store.h"
#include "base/json_access.h"
#include "base/env.h"
#include "base/file_read.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "database/secrets.h"
#include "platform/workspace.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kPiLogTarget = "brinvel_lib::commands::pi_config";
constexpr const char* kPiAuth = "auth.json";
constexpr const char* kModels = "models.json";
// insert_profile stamps this id on new rows and the profile lookups filter by it. It comes from
// the agent descriptor, so the two cannot drift apart.
const std::string kTool{agents::kPi.id};

std::string pi_trim_copy(const std::string& s) { return std::string(text::trim(s)); }

// Drops every trailing slash, not just one: "host/v1//" becomes "host/v1", and "///" becomes
// empty, which callers treat as no address.
std::string pi_strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The last argument turns exceptions off, so bad text yields a discarded value that callers must
// test before use.
Json parse_or_discarded(const std::string& text) { return Json::parse(text, nullptr, false); }

std::string compact(const Json& v) { return compact_json(v); }

std::string json_with_newline(const Json& v) { return fs::pretty_json(v) + "\n"; }

// An existing directory is not an error for create_directories, so this can run before each local
// write.
Status<> ensure_agent_dir() {
  TRY_ASSIGN(auto dir, agents::pi_agent_dir());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return err("创建 Pi 配置目录失败: " + AppError::io_message(ec));
  return ok_unit();
}

FailureText models_parse_refusal(const FailureText& reason, const std::string& where) {
  return "Pi 的 models.json 格式有误，为避免覆盖你手写的配置已中止写入：" + reason + "（文件：" + where + "）";
}

// Shared by the local and the remote read. Only the syntax is checked here: text such as [] gets
// through, and provider_object turns it down later.
Result<Json> parse_models_text(const std::optional<std::string>& text, const std::string& where) {
  if (!text || text::trim(*text).empty()) return Json::object();
  auto parsed = parse_json(*text);
  if (!parsed.ok()) return err(models_parse_refusal(parsed.error().message(), where));
  return parsed;
}

// The provider object of models.json, created on the way; refuses shapes it does not expect.
Result<Json*> provider_object(Json& models, const std::string& provider) {
  if (!models.is_object()) return err("Pi 的 models.json 顶层不是对象，已中止写入");
  // Missing levels are made in place, so the tree may already have changed when a later check
  // fails. Callers return the error before they write the file, so such a tree is dropped.
  if (!models.contains("providers")) models["providers"] = Json::object();
  auto& providers = models["providers"];
  if (!providers.is_object()) return err("Pi 的 models.json 里 providers 不是对象，已中止写入");
  if (!providers.contains(provider)) providers[provider] = Json::object();
  auto& entry = providers[provider];
  if (!entry.is_object()) return err("models.json 里 providers." + provider + " 不是对象，已中止写入");
  // Points into the caller's tree and is valid only while models lives and this entry stays in it.
  return &entry;
}

// Two saved logins count as the same account when their trimmed refresh tokens match. An empty
// answer means no identity, and find_account_profile then matches nothing, so two credentials
// without a token are not taken for one account.
std::string login_identity(const Json& credential) {
  if (credential.is_object() && credential.contains("refresh") && credential["refresh"].is_string()) {
    auto r = pi_trim_copy(credential["refresh"].get<std::string>());
    return r;
  }
  return "";
}

// The account profile holding the same login (same refresh token), oldest first.
std::optional<std::string> find_account_profile(const db::Database& db, const std::string& provider,
                                                const std::string& credential_text) {
  auto parsed = parse_or_discarded(credential_text);
  if (parsed.is_discarded()) return std::nullopt;
  auto identity = login_identity(parsed);
  if (identity.empty()) return std::nullopt;
  // A failed lookup counts as no match, so save_pi_oauth_profile goes on to insert a new row.
  auto list = db::list_local_api_profiles(db.conn, kTool);
  if (!list.ok()) return std::nullopt;
  for (const auto& p : *list) {
    if (p.auth_type != "oauth" || p.provider != provider || !p.oauth_payload) continue;
    // Payloads are stored encrypted, so a candidate has to be decrypted before its token can be
    // compared. One that cannot be decrypted or parsed is passed over and the search goes on.
    auto plain = db::decrypt_secret(*p.oauth_payload);
    if (!plain.ok()) continue;
    auto other = parse_or_discarded(*plain);
    if (other.is_discarded()) continue;
    if (login_identity(other) == identity) return p.id;
  }
  return std::nullopt;
}

// Works on its own copy, so the two fields set here do not reach the caller's object.
Status<> insert_profile(const db::Database& db, db::ApiProfile p) {
  p.tool_id = kTool;
  p.key_auth_type = "auto";
  return db::insert_api_profile_row(db, p);
}

// ---- auth.json / models.json of a workspace
struct PiFiles {
  // The database is held by reference and the shells by plain pointer, so this object must not
  // outlive either. hosts may be null, as when update_pi_api_profile works on "local".
  const db::Database& db;
  const remote::RemoteShells* hosts;
  std::string workspace;
  // Picks the route in the methods below: local workspaces use the local file functions, remote
  // ones go through hosts.
  bool remote() const { return platform::WorkspaceRef::parse(workspace).is_remote(); }

  // If the local directory cannot be found, the path is left empty and the call still succeeds.
  // The methods below use the result only for a remote workspace.
  remote::WorkspaceFile file(const char* name, remote::Privacy privacy) const {
    auto dir = agents::pi_agent_dir();
    return remote::WorkspaceFile{dir.ok() ? *dir / name : stdfs::path(), std::string(agents::kPiRemoteAgentDir) + "/" + name, name,
                         privacy};
  }

  // One pass of read, change and write: if the read, the parse or change fails, TRY leaves before
  // the write and the remote file stays as it was.
  Status<> edit_auth(const std::function<Status<>(Json&)>& change) const {
    if (!remote()) return edit_pi_auth_json(change);
    auto f = file(kPiAuth, remote::Privacy::Secret);
    TRY_ASSIGN(auto text, remote::read_workspace_file(hosts, workspace, f));
    TRY_ASSIGN(auto auth, remote::object_for_rewrite(text, "远端 auth.json"));
    TRY(change(auth));
    TRY(remote::write_workspace_file(hosts, workspace, f, json_with_newline(auth)));
    // The host's writer makes new files private; an older file is narrowed here.
    auto host = remote::remote_host_of(workspace);
    auto shell = hosts && host ? hosts->find(*host) : nullptr;
    // Stays false unless there is a shell, the path resolves and chmod exits with 0. The path is
    // resolved first because single quotes would stop the host's shell from expanding anything in
    // it. A miss only warns, since the credential has been written by then.
    bool narrowed = false;
    if (shell)
      if (auto path = remote::resolve_remote_path(*shell, f.remote_expression); path.ok())
        if (auto r = shell->exec("chmod 600 " + remote::shell_single_quote(*path)); r.ok() && r->status == 0)
          narrowed = true;
    if (!narrowed) log::warn(kPiLogTarget, "[pi] 远端 auth.json 设置 600 权限失败");
    return ok_unit();
  }

  Result<Json> read_models() const {
    if (!remote()) return read_pi_models_json();
    TRY_ASSIGN(auto text, remote::read_workspace_file(hosts, workspace, file(kModels, remote::Privacy::Plain)));
    return parse_models_text(text, "远端 models.json");
  }

  Status<> write_models(const Json& models) const {
    if (!remote()) return write_pi_models_json(models);
    return remote::write_workspace_file(hosts, workspace, file(kModels, remote::Privacy::Plain), json_with_newline(models));
  }
};

// Steps 5 and 6 of a switch: the credential or key, then the endpoint.
Status<> write_profile_files(const PiFiles& files, const db::ApiProfile& p,
                             const std::optional<std::string>& credential) {
  // Credentials come first: if they cannot be written, TRY returns before models.json is read or
  // changed.
  TRY(files.edit_auth([&](Json& auth) -> Status<> {
    // switch_pi_api_profile passes a credential for oauth profiles only; without one, the
    // profile's api_key becomes the entry.
    if (credential) return pi_set_login_entry(auth, p.provider, *credential);
    return pi_set_api_key_entry(auth, p.provider, p.api_key);
  }));
  TRY_ASSIGN(auto models, files.read_models());
  // A custom provider needs address, api type and model together, so all three are written each
  // time. Other providers get at most an address override.
  if (auto api = pi_custom_provider_api(p.provider)) {
    TRY(pi_write_custom_endpoint(models, pi_trim_copy(p.provider), p.base_url, *api, {p.model}));
    return files.write_models(models);
  }
  // An empty base_url asks for the override to be cleared: moving from a profile with an address
  // to one of the same provider without it removes baseUrl. The file is written only when the tree
  // changed.
  TRY_ASSIGN(bool changed, pi_set_base_url_override(models, p.provider, p.base_url));
  if (changed) return files.write_models(models);
  return ok_unit();
}

// Another agent's name (a profile of Pi's own has none).
const char* tool_label(const std::string& tool) {
  // An unknown tool gives null as well, and the importer then shows the raw tool id.
  const agents::Agent* agent = agents::find(tool);
  // The descriptors' texts are literals, so their data ends in a NUL.
  return agent && agent != &agents::kPi ? agent->display_name.data() : nullptr;
}

// The Pi provider a foreign profile becomes, or the reason it cannot.
std::pair<std::optional<std::string>, FailureText> cross_target(const db::ApiProfile& p) {
  // This test and the next come before the tool is looked at, so a login or a profile without an
  // address is blocked whichever tool it comes from.
  if (p.auth_type == "oauth") return {std::nullopt, "登录态档案无法跨工具搬运，请在 Pi 里重新登录该服务"};
  if (pi_trim_copy(p.base_url).empty()) return {std::nullopt, "该档案没有接口地址，无法判断它连的是哪里"};
  const auto& t = p.tool_id;
  // The profile's own provider can matter here: a Claude profile with "openai_compat" becomes
  // openai-compat, and any other Claude profile becomes anthropic.
  if (t == agents::kClaude.id) return {p.provider == "openai_compat" ? "openai-compat" : "anthropic", ""};
  if (t == agents::kCodex.id || t == agents::kGrok.id) return {"openai-compat", ""};
  if (t == agents::kGemini.id) return {"google", ""};
  if (t == agents::kKimiCode.id) return {"kimi-coding", ""};
  if (t == agents::kOpenCodeData.id)
    return {p.provider == "anthropic" || p.provider == "_claude_reuse" ? "anthropic" : "openai-compat", ""};
  if (t == agents::kPi.id) return {std::nullopt, "这已经是 Pi 自己的配置"};
  return {std::nullopt, "暂不支持从 " + t + " 导入"};
}

}  // namespace

// ---- Entries

std::optional<std::string> pi_custom_provider_api(const std::string& provider) {
  // Besides naming the api type, a non-empty answer tells write_profile_files and
  // delete_pi_api_profile that api and models are managed members of this provider too.
  if (pi_trim_copy(provider) == "openai-compat") return std::string("openai-completions");
  return std::nullopt;
}

// Only the Azure and Bedrock ids map to a variable. An anthropic profile with an address, for
// example, yields an empty map.
std::map<std::string, std::string> pi_provider_env_vars(const std::string& provider, const std::string& base_url) {
  std::map<std::string, std::string> vars;
  auto url = pi_trim_copy(base_url);
  if (url.empty()) return vars;
  auto p = pi_trim_copy(provider);
  if (p == "azure-openai-responses" || p == "azure" || p == "azure-openai") vars["AZURE_OPENAI_BASE_URL"] = url;
  else if (p == "bedrock" || p == "amazon-bedrock") vars["AWS_ENDPOINT_URL_BEDROCK_RUNTIME"] = url;
  return vars;
}

// Replaces the provider's entry as a whole, so going from a login to a key leaves no token fields
// behind. Entries of other providers stay.
Status<> pi_set_api_key_entry(Json& auth, const std::string& provider, const std::string& key) {
  auto p = pi_trim_copy(provider);
  if (p.empty()) return err("provider 不能为空");
  if (!auth.is_object()) auth = Json::object();
  Json entry = Json::object();
  entry["type"] = "api_key";
  entry["key"] = pi_trim_copy(key);
  auth[p] = std::move(entry);
  return ok_unit();
}

Status<> pi_set_login_entry(Json& auth, const std::string& provider, const std::string& credential_text) {
  // Parsed before auth is touched, so bad credential text leaves the tree as it was. The parsed
  // value is stored whole, with no check of its type.
  auto read = parse_json(credential_text);
  if (!read.ok()) return AppError::invalid_input("凭据 " + read.error().message());
  Json parsed = std::move(*read);
  if (!auth.is_object()) auth = Json::object();
  auth[pi_trim_copy(provider)] = std::move(parsed);
  return ok_unit();
}

Status<> pi_write_custom_endpoint(Json& models, const std::string& provider, const std::string& base_url,
                                  const std::string& api, const std::vector<std::string>& model_names) {
  auto p = pi_trim_copy(provider);
  if (p.empty()) return err("provider 不能为空");
  // Trimming has to come first: in "host/v1/ " the final space would otherwise hide the slash from
  // the stripping step.
  auto url = pi_strip_trailing_slashes(pi_trim_copy(base_url));
  if (url.empty()) return err("自定义端点必须填接口地址");
  // Built before provider_object runs, so input refused here adds no empty provider entry. Blank
  // names are dropped: "m1" and "  " give [{"id":"m1"}].
  Json list = Json::array();
  for (const auto& m : model_names)
    if (auto t = pi_trim_copy(m); !t.empty()) list.push_back(Json{{"id", t}});
  if (list.empty()) return err("自定义端点必须至少指定一个模型，否则 Pi 侧不会出现任何可用模型");
  // Only the three members set below are replaced; other members of the entry, such as
  // hand-written ones, stay.
  TRY_ASSIGN(Json * entry, provider_object(models, p));
  (*entry)["baseUrl"] = url;
  (*entry)["api"] = api;
  (*entry)["models"] = std::move(list);
  return ok_unit();
}

Result<bool> pi_set_base_url_override(Json& models, const std::string& provider, const std::string& base_url) {
  auto url = pi_strip_trailing_slashes(pi_trim_copy(base_url));
  // Passing false leaves api and models in place. This comes before the provider check, so with no
  // address a blank provider answers false instead of failing.
  if (url.empty()) return pi_remove_managed_members(models, provider, false);
  auto p = pi_trim_copy(provider);
  if (p.empty()) return err("provider 不能为空");
  TRY_ASSIGN(Json * entry, provider_object(models, p));
  // Compared before the assignment, which would create or overwrite the member. As the slashes are
  // already gone, "host/v1/" against a stored "host/v1" counts as unchanged.
  bool changed = !(entry->contains("baseUrl") && (*entry)["baseUrl"] == url);
  (*entry)["baseUrl"] = url;
  return changed;
}

// Unlike provider_object, this treats an unexpected shape as nothing to remove, so clean-up
// neither creates members nor fails on a hand-written file.
bool pi_remove_managed_members(Json& models, const std::string& provider, bool all) {
  auto p = pi_trim_copy(provider);
  if (p.empty() || !models.is_object() || !models.contains("providers") || !models["providers"].is_object())
    return false;
  auto& providers = models["providers"];
  if (!providers.contains(p) || !providers[p].is_object()) return false;
  auto& entry = providers[p];
  // Erasing by key returns 0 or 1, so the sum counts what went: with all set, an entry holding
  // baseUrl and models gives 2.
  size_t removed = entry.erase("baseUrl");
  if (all) removed += entry.erase("api") + entry.erase("models");
  if (removed == 0) return false;
  // Levels left empty go too, from the inside out. entry refers into providers and must not be
  // used after this erase. An entry with members left stays.
  if (entry.empty()) providers.erase(p);
  if (providers.empty()) models.erase("providers");
  return true;
}

// ---- Local files

Json read_pi_auth_json() {
  // For reading only: a damaged file looks like an empty one here, so writing this answer back
  // would wipe it. Changes go through edit_pi_auth_json, which reads the file again.
  auto path = agents::pi_auth_json_path();
  if (!path.ok()) return Json::object();
  auto text = fs::read_settings_file(*path);
  if (!text.ok()) return Json::object();
  auto parsed = parse_or_discarded(*text);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

// change runs inside the rewrite callback on the text just read, and its error is returned in
// place of new text.
Status<> edit_pi_auth_json(const std::function<Status<>(Json&)>& change) {
  TRY(ensure_agent_dir());
  TRY_ASSIGN(auto path, agents::pi_auth_json_path());
  auto r = remote::rewrite_file(path, kPiAuth, remote::Privacy::Secret,
                        [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
                          TRY_ASSIGN(auto auth, remote::object_for_rewrite(current, kPiAuth));
                          TRY(change(auth));
                          return std::optional<std::string>{json_with_newline(auth)};
                        });
  if (!r.ok()) return r.error();
  return ok_unit();
}

Result<Json> read_pi_models_json() {
  TRY_ASSIGN(auto path, agents::pi_models_json_path());
  TRY_ASSIGN(auto text, remote::read_text_if_exists(path));
  return parse_models_text(text, path.string());
}

// Replaces the whole file, so callers pass a tree they got from read_pi_models_json and then
// changed.
Status<> write_pi_models_json(const Json& models) {
  TRY(ensure_agent_dir());
  TRY_ASSIGN(auto path, agents::pi_models_json_path());
  return remote::replace_file(path, kModels, remote::Privacy::Plain, json_with_newline(models));
}

// ---- Status commands

PiAuthStatus get_pi_auth_status() {
  PiAuthStatus s;
  auto auth = read_pi_auth_json();
  // Only provider ids and types are copied out; keys and tokens stay behind. An entry without a
  // string type is still listed, as "unknown".
  for (auto it = auth.begin(); it != auth.end(); ++it) {
    const auto& v = it.value();
    std::string type = v.is_object() && v.contains("type") && v["type"].is_string() ? v["type"].get<std::string>()
                                                                                    : "unknown";
    s.credentials.push_back({it.key(), type});
  }
  std::sort(s.credentials.begin(), s.credentials.end(),
            [](const auto& a, const auto& b) { return a.provider < b.provider; });
  if (auto p = agents::pi_auth_json_path(); p.ok()) s.auth_path = p->string();
  return s;
}

// Looks only at the active profile of the "local" workspace; having none gives an empty map, not
// an error.
Result<std::map<std::string, std::string>> get_pi_active_profile_env(const db::Database& db) {
  TRY_ASSIGN(auto active, api_profiles::find_active_profile(db, "local", kTool));
  if (!active) return std::map<std::string, std::string>{};
  return pi_provider_env_vars(active->provider, active->base_url);
}

// Both spellings are tried because programs differ in which one they read. A variable holding only
// blanks counts as unset.
bool has_ambient_proxy_env() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    if (auto v = env::get(name); v && !text::trim(*v).empty()) return true;
  return false;
}

// ---- Logins

Result<std::optional<std::string>> snapshot_pi_credentials(const std::string& provider) {
  // The fallback to {} guarantees an object, which the key lookups below need. It also means that
  // an unreadable file looks the same as a missing entry.
  auto auth = read_pi_auth_json();
  auto p = pi_trim_copy(provider);
  if (!auth.contains(p)) return std::optional<std::string>{};
  return std::optional<std::string>{compact(auth[p])};
}

// Takes both kinds of credential. A value of type "oauth" is encrypted and matched against the
// saved logins, so saving the same account again updates its row; anything else becomes a new key
// profile on each call.
Result<std::string> save_pi_oauth_profile(const db::Database& db, const std::string& provider, const std::string& name,
                                          const std::string& credential_text) {
  auto n = pi_trim_copy(name);
  if (n.empty()) return err("配置名称不能为空");
  auto read = parse_json(credential_text);
  if (!read.ok()) return err("凭据解析失败: " + read.error().text());
  Json credential = std::move(read).value();
  const bool login = credential.is_object() && credential.contains("type") && credential["type"] == "oauth";
  if (login) {
    TRY_ASSIGN(auto sealed, db::encrypt_secret(credential_text));
    if (auto existing = find_account_profile(db, provider, credential_text)) {
      // The row is loaded whole so that fields not set below keep their values. Its id stays too,
      // so whatever refers to the profile still finds it.
      TRY_ASSIGN(auto row, api_profiles::get_api_profile_by_id(db, *existing));
      if (!row) return err("档案在更新前消失了");
      row->name = n;
      row->provider = provider;
      row->api_key = "";
      row->auth_type = "oauth";
      row->oauth_payload = sealed;
      TRY(db::update_api_profile_row(db, *row));
      return row->id;
    }
    db::ApiProfile p;
    p.id = uuid::new_v4();
    p.name = n;
    p.provider = provider;
    p.auth_type = "oauth";
    p.oauth_payload = sealed;
    TRY(insert_profile(db, p));
    return p.id;
  }
  db::ApiProfile p;
  p.id = uuid::new_v4();
  p.name = n;
  p.provider = provider;
  // A credential without a string key is still saved, with an empty api_key.
  if (credential.is_object() && credential.contains("key") && credential["key"].is_string()) p.api_key = credential["key"];
  p.auth_type = "api_key";
  TRY(insert_profile(db, p));
  return p.id;
}

Result<std::string> import_pi_credential_profile(const db::Database& db, const std::string& provider,
                                                 const std::string& name) {
  TRY_ASSIGN(auto snap, snapshot_pi_credentials(provider));
  if (!snap) return err("auth.json 里没有 " + provider + " 的凭据，请先在终端里 /login");
  // The trimmed id is passed on because find_account_profile compares providers exactly.
  return save_pi_oauth_profile(db, pi_trim_copy(provider), name, *snap);
}

// Clears the way for a new login by taking the provider's entry out of auth.json, so that the next
// one to appear there is the new one. True means an entry was set aside, false that there was
// none.
Result<bool> prepare_pi_new_login(const db::Database& db, const std::string& provider) {
  const auto p = pi_trim_copy(provider);
  // Keep the current login as a profile before it is set aside.
  auto snap = snapshot_pi_credentials(provider);
  if (!snap.ok()) {
    log::warn(kPiLogTarget, "[pi] 读取 " + provider + " 现有凭据失败，跳过静默入档: " + snap.error().text());
  } else if (*snap) {
    // A default for a login not saved yet. A known one keeps its own name, since
    // save_pi_oauth_profile would otherwise rename its row.
    std::string name = provider + " 账号";
    if (auto id = find_account_profile(db, p, **snap))
      if (auto row = api_profiles::get_api_profile_by_id(db, *id); row.ok() && *row) name = (*row)->name;
    // A failed save only warns, because the backup written below still holds the credential.
    auto saved = save_pi_oauth_profile(db, p, name, **snap);
    if (saved.ok())
      log::info(kPiLogTarget, "[pi] 添加新账号前已把 " + provider + " 的当前凭据入档: " + name);
    else
      log::warn(kPiLogTarget, "[pi] " + provider + " 静默入档失败（旧凭据可能在登录后丢失）: " + saved.error().text());
  }
  auto auth = read_pi_auth_json();
  TRY_ASSIGN(auto backup, agents::pi_new_login_backup_path());
  std::error_code ec;
  // An older backup goes even when there is nothing to set aside; left in place, it would let
  // abort_pi_new_login bring back a login from an earlier round.
  stdfs::remove(backup, ec);
  if (!auth.contains(p)) return false;
  Json record = Json::object();
  record["provider"] = p;
  record["credential"] = auth[p];
  // The set-aside login is written (private) before it leaves auth.json.
  fs::AtomicWriteOptions o;
  // The file holds a credential, so its mode lets only the owner read and write it.
  o.backup = false;
  o.new_file_mode = 0600;
  if (auto s = fs::write_file_atomic(backup, json_with_newline(record), o); !s.ok())
    return err("写入备份失败: " + s.error().text());
  // Works on a fresh read of the file, not on auth above, so other entries written since then are
  // kept.
  TRY(edit_pi_auth_json([&](Json& a) -> Status<> {
    a.erase(p);
    return ok_unit();
  }));
  return true;
}

// Once prepare_pi_new_login has removed the old entry, an entry found here comes from the new
// login. It only reads, so it can be called repeatedly.
Result<std::optional<std::string>> detect_pi_new_login(const std::string& provider) {
  return snapshot_pi_credentials(provider);
}

Result<std::string> finalize_pi_new_login(const db::Database& db, const std::string& provider, const std::string& name) {
  // The set-aside login goes only once the new one is stored.
  TRY_ASSIGN(auto id, import_pi_credential_profile(db, provider, name));
  TRY_ASSIGN(auto backup, agents::pi_new_login_backup_path());
  // A backup that cannot be deleted does not fail the call, as the new login is already stored;
  // the next prepare tries to delete it again.
  std::error_code ec;
  stdfs::remove(backup, ec);
  return id;
}

// Puts the set-aside login back over whatever entry the provider has by then. Without a backup
// there is nothing to undo, so a second call does no harm.
Status<> abort_pi_new_login() {
  TRY_ASSIGN(auto backup, agents::pi_new_login_backup_path());
  std::error_code ec;
  if (!stdfs::exists(backup, ec)) return ok_unit();
  auto text = fs::read_file(backup);
  if (!text.ok()) return err("读取备份失败: " + text.error().text());
  auto parsed = parse_json(*text);
  if (!parsed.ok()) return err("备份解析失败: " + parsed.error().text());
  Json record = std::move(parsed).value();
  if (record.is_object() && record.contains("provider") && record["provider"].is_string() &&
      record.contains("credential")) {
    const std::string p = record["provider"];
    TRY(edit_pi_auth_json([&](Json& a) -> Status<> {
      a[p] = record["credential"];
      return ok_unit();
    }));
  }
  // Reached only if the steps above succeeded; an earlier error returns with the backup still
  // there for another try.
  stdfs::remove(backup, ec);
  return ok_unit();
}

// Blocked profiles are listed too, with no target and a reason, so the user can see why they
// cannot be imported.
Result<std::vector<CrossImportCandidate>> list_pi_cross_import_candidates(const db::Database& db,
                                                                          const std::optional<std::string>& workspace_id) {
  const auto ws = remote::workspace_or_local(workspace_id);
  TRY_ASSIGN(auto all, db::list_all_api_profiles(db.conn));
  std::vector<CrossImportCandidate> out;
  for (const auto& p : all) {
    if (p.tool_id == kTool || p.workspace_id != ws) continue;
    auto [target, reason] = cross_target(p);
    out.push_back({p.id, p.tool_id, p.name, p.provider, p.base_url, p.model, target, reason});
  }
  return out;
}

// Items stand alone: a failure goes into errors and the loop moves on, so the call succeeds even
// when nothing was created. The two lists do not line up with items by index.
Result<CrossImportResult> import_pi_cross_profiles(const db::Database& db, const std::vector<PiCrossImportItem>& items,
                                                   const std::optional<std::string>& workspace_id) {
  const auto ws = remote::workspace_or_local(workspace_id);
  CrossImportResult result;
  for (const auto& item : items) {
    // Wrapped in a lambda so that TRY and err end this item only, not the whole import.
    auto one = [&]() -> Result<std::string> {
      // The source is looked up by id across all workspaces, while the copy is stored in ws.
      TRY_ASSIGN(auto all, db::list_all_api_profiles(db.conn));
      auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.id == item.source_profile_id; });
      if (it == all.end()) return err("未找到源档案 " + item.source_profile_id);
      if (it->auth_type == "oauth") return err("登录态档案无法跨工具搬运");
      auto url = pi_strip_trailing_slashes(pi_trim_copy(it->base_url));
      // Removes each trailing "/v1", three characters long, and any slashes before it:
      // "host/coding/v1/" has already become "host/coding/v1" and ends as "host/coding".
      if (item.target_provider == "kimi-coding")
        while (text::ends_with(url, "/v1")) url = pi_strip_trailing_slashes(url.substr(0, url.size() - 3));
      std::string name;
      if (item.name) name = *item.name;
      else {
        const char* label = tool_label(it->tool_id);
        name = it->name + "（来自 " + (label ? std::string(label) : it->tool_id) + "）";
      }
      db::ApiProfile p;
      p.id = uuid::new_v4();
      p.name = name;
      p.provider = item.target_provider;
      p.api_key = it->api_key;
      p.model = it->model;
      p.base_url = url;
      p.auth_type = "api_key";
      p.workspace_id = ws;
      TRY(insert_profile(db, p));
      return p.id;
    };
    auto r = one();
    if (r.ok()) result.created.push_back(*r);
    else result.errors.push_back(item.display_name.value_or(item.source_profile_id) + "：" + r.error().text());
  }
  return result;
}

// ---- Profiles

Result<std::vector<db::ApiProfile>> list_pi_api_profiles(const db::Database& db,
                                                         const std::optional<std::string>& workspace_id) {
  return api_profiles::list_profiles_for_tool(db, remote::workspace_or_local(workspace_id), kTool);
}

// Only the provider is required; the other fields may be blank. Pi's files stay untouched until
// the profile is switched to.
Result<std::string> create_pi_api_profile(const db::Database& db, const PiProfileInput& in,
                                          const std::optional<std::string>& workspace_id) {
  if (pi_trim_copy(in.provider).empty()) return err("请填写 Pi 的 provider（如 openai / anthropic / deepseek）");
  db::ApiProfile p;
  p.id = uuid::new_v4();
  p.name = pi_trim_copy(in.name);
  p.provider = pi_trim_copy(in.provider);
  p.api_key = pi_trim_copy(in.api_key);
  p.base_url = pi_strip_trailing_slashes(pi_trim_copy(in.base_url));
  p.model = pi_trim_copy(in.model);
  p.auth_type = "api_key";
  p.workspace_id = remote::workspace_or_local(workspace_id);
  TRY(insert_profile(db, p));
  return p.id;
}

Status<> update_pi_api_profile(const db::Database& db, const std::string& id, const PiProfileInput& in) {
  db::ApiProfile p;
  p.id = id;
  p.name = pi_trim_copy(in.name);
  p.provider = pi_trim_copy(in.provider);
  p.api_key = pi_trim_copy(in.api_key);
  p.base_url = pi_strip_trailing_slashes(pi_trim_copy(in.base_url));
  p.model = pi_trim_copy(in.model);
  p.key_auth_type = "auto";
  TRY(api_profiles::update_profile_fields_row(db, p));
  // When the edited profile is the active local one, its files are rewritten at once; otherwise Pi
  // would go on with the old values.
  TRY_ASSIGN(auto active, api_profiles::find_active_profile(db, "local", kTool));
  if (!active || active->id != id) return ok_unit();
  return write_profile_files(PiFiles{db, nullptr, "local"}, p, std::nullopt);
}

Status<> delete_pi_api_profile(const db::Database& db, const std::string& id) {
  // Read before the row is deleted, because the clean-up below still needs the profile's provider.
  TRY_ASSIGN(auto active, api_profiles::find_active_profile(db, "local", kTool));
  const bool was_active = active && active->id == id;
  TRY(api_profiles::delete_api_profile_row(db, id));
  if (!was_active) return ok_unit();
  TRY(api_profiles::set_active_api_profile(db, "local", kTool, std::nullopt));
  const auto provider = pi_trim_copy(active->provider);
  // From here on failures only warn: the profile is already gone, and an error would suggest that
  // it is not.
  if (auto s = edit_pi_auth_json([&](Json& a) -> Status<> {
        a.erase(provider);
        return ok_unit();
      });
      !s.ok())
    log::warn(kPiLogTarget, "删除 Pi 档案后清理 auth.json 失败: " + s.error().text());
  // For a custom provider the clean-up takes baseUrl, api and models; for others only baseUrl, so
  // an anthropic entry with its own models keeps them.
  auto models = read_pi_models_json();
  if (!models.ok()) {
    log::warn(kPiLogTarget, "删除 Pi 档案后清理 models.json 失败: " + models.error().text());
  } else if (pi_remove_managed_members(*models, provider, pi_custom_provider_api(provider).has_value())) {
    if (auto s = write_pi_models_json(*models); !s.ok())
      log::warn(kPiLogTarget, "删除 Pi 档案后清理 models.json 失败: " + s.error().text());
  }
  return ok_unit();
}

Status<> switch_pi_api_profile(const db::Database& db, const remote::RemoteShells* hosts,
                               const std::optional<std::string>& id, const std::optional<std::string>& workspace_id) {
  const auto ws = remote::workspace_or_local(workspace_id);
  // Without an id only the active mark is cleared; Pi's files keep their content.
  if (!id) return api_profiles::set_active_api_profile(db, ws, kTool, std::nullopt);
  // Searching this workspace's list means that a profile of another workspace is reported as not
  // found.
  TRY_ASSIGN(auto list, api_profiles::list_profiles_for_tool(db, ws, kTool));
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == *id; });
  if (it == list.end()) return err("未找到档案 " + *id);
  std::optional<std::string> credential;
  if (it->auth_type == "oauth") {
    if (!it->oauth_payload || it->oauth_payload->empty()) return err("该 OAuth 档案缺少凭据数据，请重新导入");
    // Decrypted before any file is opened, so a payload that cannot be read changes nothing.
    TRY_ASSIGN(auto plain, db::decrypt_secret(*it->oauth_payload));
    credential = std::move(plain);
  }
  PiFiles files{db, hosts, ws};
  TRY(write_profile_files(files, *it, credential));
  // If a write above fails, this is not reached and the previous profile stays marked as active.
  TRY(api_profiles::set_active_api_profile(db, ws, kTool, id));
  if (files.remote())
    log::info(kPiLogTarget, "[remote] switch_pi_api_profile in " + ws + " → 已写入远端 Pi 凭据与端点");
  return ok_unit();
}

}  // namespace brinvel::agent_config
