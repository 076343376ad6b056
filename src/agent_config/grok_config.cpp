/*
 * Applies Grok profiles to the CLI's files, on this machine or in a remote workspace. A key
 * profile is checked, its model ids are gathered over HTTP, and a marked block is rendered into
 * config.toml; a login profile has that block removed and its decrypted text written to auth.json.
 * Edits of config.toml follow one path: read, strip the old block, add the new one if needed,
 * check both texts as TOML, then write. The create, update, delete and switch functions keep the
 * database rows and the active selection in step with those files.
 */
#include "agent_config/grok_config.h"
#include "agents/proxy_env.h"

#include <algorithm>
#include <chrono>

#include "agent_config/grok_accounts.h"
#include "agent_config/grok_kimi_files.h"
#include "agents/agent.h"
#include "agents/paths.h"
#include "api_profiles/store.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "database/secrets.h"
#include "database/settings.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

namespace ap = api_profiles;

namespace {

// "[name]" gives "name"; "[[x]]" and non-headers give none.
std::optional<std::string> table_name(std::string_view body) {
  // Spaces inside the brackets are dropped too, so "[ endpoints ]" gives "endpoints".
  auto t = text::trim(body);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']' || text::starts_with(t, "[[")) return std::nullopt;
  auto close = t.find(']');
  return std::string(text::trim(t.substr(1, close - 1)));
}

// These are the tables render_block writes, so the two must change together. The dot matters:
// "model.x" belongs to the block, "models" does not.
bool block_table(const std::string& name) {
  return name == "endpoints" || name == "model" || text::starts_with(name, "model.");
}

// Unlike table_name this also accepts "[[x]]", so an array table can end a block whose end marker
// was lost.
bool is_header(std::string_view body) {
  auto t = text::trim(body);
  return !t.empty() && t.front() == '[' && t.back() == ']';
}

// Writes one endpoints table and one table per model id, each repeating the key. The text must
// start and end with the markers, since strip_grok_managed_block finds the block by them alone.
std::string render_block(const std::string& base_url, const std::string& api_key,
                         const std::vector<std::string>& model_ids) {
  std::string b;
  b += kGrokBlockBegin;
  b += "\n# 切换 Grok 档案时自动重写；改用官方账号会整段移除。\n";
  b += "# 手动修改会在下次切换档案时被覆盖——请在「设置 → Grok → API 配置」里改。\n\n";
  b += "[endpoints]\n";
  b += "models_base_url = \"" + toml_basic_escape(base_url) + "\"\n";
  for (const auto& id : model_ids) {
    // The quotes keep an id with dots as one key: [model."grok-4.5"] is a single model, while an
    // unquoted grok-4.5 would be read as a table "5" inside "grok-4".
    b += "\n[model.\"" + toml_basic_escape(id) + "\"]\n";
    b += "api_key = \"" + toml_basic_escape(api_key) + "\"\n";
  }
  b += kGrokBlockEnd;
  b += "\n";
  return b;
}

stdfs::path grok_auth_path() {
  auto home = agents::grok_home_dir();
  return home.ok() ? *home / "auth.json" : stdfs::path{};
}

// Pairs the local path with the path on a remote host. If the local one cannot be resolved it
// stays empty, and the remote path is still filled in.
remote::WorkspaceFile config_file() {
  auto p = agents::grok_config_toml_path();
  return {p.ok() ? *p : stdfs::path{}, agents::remote_path(agents::kGrok, "config.toml"), "config.toml"};
}

remote::WorkspaceFile auth_file() { return {grok_auth_path(), agents::remote_path(agents::kGrok, "auth.json"), "auth.json"}; }

// A directory that already exists is not an error, so this can run before every write.
Status<> ensure_grok_home_dir() {
  TRY_ASSIGN(auto home, agents::grok_home_dir());
  std::error_code ec;
  stdfs::create_directories(home, ec);
  if (ec) return err("创建 .grok 目录失败: " + AppError::io_message(ec));
  return ok_unit();
}

// The edit every writer of config.toml shares: the current text must be TOML,
// and so must the result, or nothing is written.
Result<std::string> edited(std::string_view current, const std::string& result) {
  // Checking the current text first tells a file the user broke apart from a bad result of our own
  // edit, which the second check names separately.
  TRY(check_toml_text(current, "config.toml"));
  TRY(check_toml_text(result, "生成的 config.toml"));
  return result;
}

Status<> write_config(const std::string& text) {
  TRY(ensure_grok_home_dir());
  TRY_ASSIGN(auto path, agents::grok_config_toml_path());
  auto w = write_private_file(path, text, "config.toml");
  if (!w.ok()) return err(w.error().text());
  return ok_unit();
}


// Decrypts and parses the login before its callers touch a file, so a damaged profile stops the
// switch early.
Result<std::string> login_text_of(const db::ApiProfile& p) {
  if (!p.oauth_payload || p.oauth_payload->empty()) return err("该账号档案缺少登录凭据");
  TRY_ASSIGN(auto plain, db::decrypt_secret(*p.oauth_payload));
  if (!parse_grok_auth(plain)) return err("该档案里的登录凭据已损坏或为空，无法切换");
  return plain;
}

}  // namespace

// Marks lines to drop in one pass and joins the rest. For "a = 1", an empty line, the begin
// marker, "[endpoints]" and the end marker, only "a = 1" remains. Text without a begin marker
// comes back unchanged, which callers use to skip the write.
std::string strip_grok_managed_block(std::string_view text) {
  auto lines = split_text_lines(text);
  std::vector<bool> keep(lines.size(), true);
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto body = text::trim(lines[i].body);
    // Only the start of the line is compared, so text after the marker does no harm. Changing the
    // marker constants would leave blocks already on disk unrecognized.
    if (!inside && text::starts_with(body, kGrokBlockBegin)) {
      inside = true;
      keep[i] = false;
      // The empty line the program wrote before the block goes with it.
      if (i > 0 && keep[i - 1] && text::trim(lines[i - 1].body).empty()) keep[i - 1] = false;
      continue;
    }
    if (inside) {
      if (text::starts_with(body, kGrokBlockEnd)) {
        inside = false;
        keep[i] = false;
        continue;
      }
      // Matters when the end marker is gone. After "[endpoints]" and "[model.x]" a "[ui]" header
      // ends the block, so it and the lines below it are kept.
      if (is_header(lines[i].body)) {
        auto name = table_name(lines[i].body);
        if (!name || !block_table(*name)) {
          inside = false;  // a table the block never holds: the user's again
          continue;
        }
      }
      keep[i] = false;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (keep[i]) {
      out += lines[i].body;
      // Each line is put back with its own ending, so a file with mixed or CRLF endings keeps
      // them.
      out += lines[i].end;
    }
  return out;
}

std::string render_grok_config(std::string_view current, const std::string& base_url, const std::string& api_key,
                               const std::vector<std::string>& model_ids) {
  // Stripping first means a file never gathers two blocks, and rendering again with the same
  // values gives the same text.
  std::string out = strip_grok_managed_block(current);
  if (!out.empty()) {
    // A last line without a newline is closed first, or the separator below would only end that
    // line. "a = 1" becomes "a = 1", an empty line, then the block; an empty file starts with the
    // block itself.
    if (out.back() != '\n') out += "\n";
    out += "\n";
  }
  return out + render_block(base_url, api_key, model_ids);
}

// Returns the trimmed base so that callers write and request the same address they checked.
Result<std::string> validate_grok_endpoint(std::string_view base_url, std::string_view api_key) {
  std::string base = trim_base_url(base_url);
  if (base.empty()) return err("端点地址不能为空");
  if (text::trim(api_key).empty()) return err("API 密钥不能为空");
  return base;
}

std::vector<std::string> collect_grok_model_ids(const std::string& base_url, const std::string& api_key,
                                                const std::vector<std::string>& extra,
                                                const std::optional<agents::ProxySettings>& proxy) {
  std::vector<std::string> ids = {"grok-4.6", "grok-4.5", "grok-build"};
  auto add = [&](const std::string& id) {
    // Keeps the first occurrence, so an id that the endpoint also lists stays at its built-in
    // position, and no table is written twice, which TOML would reject.
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  http::Request req;
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + "/models";
  // Bounds how long a profile switch can wait for an endpoint that does not answer.
  req.timeout = std::chrono::seconds(15);
  req.headers = {{"Authorization", "Bearer " + api_key}};
  if (proxy) req.proxy = agents::build_proxy_url(*proxy);
  // The list is a bonus: a failed request, another status or an unexpected body just leaves the
  // built-in and extra ids.
  if (auto r = http::send(req); r.ok() && r->status >= 200 && r->status < 300) {
    auto body = Json::parse(r->body, nullptr, false);
    if (!body.is_discarded() && body.is_object() && body.contains("data") && body["data"].is_array())
      for (const auto& m : body["data"])
        if (m.is_object() && m.contains("id") && m["id"].is_string()) add(m["id"].get<std::string>());
  }
  // The profile's own model comes last and is added even if the endpoint does not list it; a blank
  // one is dropped by add.
  for (const auto& e : extra) add(trimmed(e));
  return ids;
}

// A missing file reads as empty text, but a read error stays an error. Otherwise a writer could
// replace an unreadable config.toml with the block alone.
Result<std::string> read_grok_config_text() {
  TRY_ASSIGN(auto path, agents::grok_config_toml_path());
  auto text = read_local_text(path, "config.toml");
  if (!text.ok()) return err(text.error().text());
  return text->value_or("");
}

Status<> remove_grok_managed_block() {
  TRY_ASSIGN(auto current, read_grok_config_text());
  if (current.empty()) return ok_unit();
  auto stripped = strip_grok_managed_block(current);
  // Nothing to remove means no write, and also no TOML check, so a config.toml without a block
  // cannot make this step fail.
  if (stripped == current) return ok_unit();
  TRY_ASSIGN(auto next, edited(current, stripped));
  return write_config(next);
}

Status<> apply_grok_key_profile_local(const std::string& base_url, const std::string& api_key,
                                      const std::vector<std::string>& extra,
                                      const std::optional<agents::ProxySettings>& proxy) {
  TRY_ASSIGN(auto base, validate_grok_endpoint(base_url, api_key));
  // The network request runs before config.toml is read, so an edit the user saves during the wait
  // is still picked up.
  auto ids = collect_grok_model_ids(base, api_key, extra, proxy);
  TRY_ASSIGN(auto current, read_grok_config_text());
  TRY_ASSIGN(auto next, edited(current, render_grok_config(current, base, api_key, ids)));
  return write_config(next);
}

Status<> apply_grok_oauth_profile_local(const std::string& login_json) {
  if (!parse_grok_auth(login_json)) return err("该档案里的登录凭据已损坏或为空，无法切换");
  TRY(ensure_grok_home_dir());
  // The block goes before auth.json is written, because its endpoint and keys would otherwise stay
  // in force. If config.toml cannot be edited, this stops with the old login still in place.
  TRY(remove_grok_managed_block());
  TRY_ASSIGN(auto home, agents::grok_home_dir());
  return write_private_file(home / "auth.json", login_json, "auth.json");
}

// Gives none when the settings cannot be loaded or the proxy setting for Grok is not on; the model
// request then gets no proxy from here.
std::optional<agents::ProxySettings> grok_proxy_settings(const db::Database& db) {
  auto settings = db::load_all_settings(db.read_conn);
  if (!settings.ok() || !agents::get_proxy_setting(*settings, std::string(agents::kGrok.id))) return std::nullopt;
  return agents::load_network_proxy_settings(*settings);
}

Result<std::vector<db::ApiProfile>> list_grok_api_profiles(const db::Database& db,
                                                           const std::optional<std::string>& ws) {
  return ap::list_profiles_for_tool(db, remote::workspace_or_local(ws), std::string(agents::kGrok.id));
}

Result<std::string> create_grok_api_profile(const db::Database& db, const std::string& name,
                                            const std::string& base_url, const std::string& api_key,
                                            const std::string& model, const std::optional<std::string>& ws) {
  // Values are stored trimmed but not checked, so an empty endpoint or key is reported only when
  // the profile is applied.
  db::ApiProfile p;
  p.id = uuid::new_v4();
  p.name = trimmed(name);
  p.provider = "xai";
  p.api_key = trimmed(api_key);
  p.base_url = trim_base_url(base_url);
  p.tool_id = agents::kGrok.id;
  p.model = trimmed(model);
  p.workspace_id = remote::workspace_or_local(ws);
  TRY(db::insert_api_profile_row(db, p));
  return p.id;
}

Status<> update_grok_api_profile(const db::Database& db, const std::string& id, const std::string& name,
                                 const std::string& base_url, const std::string& api_key, const std::string& model) {
  db::ApiProfile p;
  p.id = id;
  p.name = trimmed(name);
  p.provider = "xai";
  p.api_key = trimmed(api_key);
  p.base_url = trim_base_url(base_url);
  p.model = trimmed(model);
  TRY(ap::update_profile_fields_row(db, p));
  // Only the selection of the local workspace is looked at, so editing a profile does not touch
  // the files of a remote one.
  TRY_ASSIGN(auto active, ap::find_active_profile(db, "local", std::string(agents::kGrok.id)));
  if (active && active->id == id) {
    // Applied from the new values in p, so the running configuration follows the edit. The row is
    // already saved if this step fails.
    TRY(apply_grok_key_profile_local(p.base_url, p.api_key, {p.model}, grok_proxy_settings(db)));
  }
  return ok_unit();
}

Status<> delete_grok_api_profile(const db::Database& db, const std::string& id) {
  // Asked before the delete, while the row still exists to be found as the active one.
  TRY_ASSIGN(auto active, ap::find_active_profile(db, "local", std::string(agents::kGrok.id)));
  TRY(ap::delete_api_profile_row(db, id));
  if (active && active->id == id) {
    // Deleting the active profile must also clear the selection and the block, or config.toml
    // would go on using the key of a profile that is gone. auth.json is left alone.
    TRY(ap::set_active_api_profile(db, "local", std::string(agents::kGrok.id), std::nullopt));
    TRY(remove_grok_managed_block());
  }
  return ok_unit();
}

namespace {

Status<> switch_local(const db::Database& db, const std::optional<std::string>& id, const std::string& ws) {
  TRY(ap::set_active_api_profile(db, ws, std::string(agents::kGrok.id), id));
  // No id means no key profile: the block is removed and the login in auth.json takes over
  // unchanged.
  if (!id) return remove_grok_managed_block();
  TRY_ASSIGN(auto found, ap::get_api_profile_by_id(db, *id));
  if (!found) return err("档案不存在: " + *id);
  // Any auth type other than "oauth" is applied as a key profile.
  if (found->auth_type != "oauth")
    return apply_grok_key_profile_local(found->base_url, found->api_key, {found->model}, grok_proxy_settings(db));
  TRY_ASSIGN(auto plain, login_text_of(*found));
  return apply_grok_oauth_profile_local(plain);
}

// Remote counterpart of remove_grok_managed_block: a missing, empty or block-free file is left
// unwritten.
Status<> remove_block_remote(const remote::RemoteShells* hosts, const std::string& ws) {
  auto file = config_file();
  TRY_ASSIGN(auto current, read_workspace_text_file(hosts, ws, file));
  if (!current || current->empty()) return ok_unit();
  auto stripped = strip_grok_managed_block(*current);
  if (stripped == *current) return ok_unit();
  TRY_ASSIGN(auto next, edited(*current, stripped));
  return write_agent_workspace_file(hosts, ws, file, next);
}

Status<> switch_remote(const db::Database& db, const remote::RemoteShells* hosts, const std::optional<std::string>& id,
                       const std::string& ws) {
  if (!id) {
    TRY(remove_block_remote(hosts, ws));
  } else {
    TRY_ASSIGN(auto found, ap::get_api_profile_by_id(db, *id));
    if (!found) return err("档案不存在: " + *id);
    if (found->auth_type != "oauth") {
      TRY_ASSIGN(auto base, validate_grok_endpoint(found->base_url, found->api_key));
      // The model list is requested from this machine with its proxy settings, not from the remote
      // host.
      auto ids = collect_grok_model_ids(base, found->api_key, {found->model}, grok_proxy_settings(db));
      auto file = config_file();
      TRY_ASSIGN(auto current, read_workspace_text_file(hosts, ws, file));
      std::string text = current.value_or("");
      TRY_ASSIGN(auto next, edited(text, render_grok_config(text, base, found->api_key, ids)));
      TRY(write_agent_workspace_file(hosts, ws, file, next));
    } else {
      // Decrypted before the remote block is removed, so a damaged login leaves the remote files
      // as they were.
      TRY_ASSIGN(auto plain, login_text_of(*found));
      TRY(remove_block_remote(hosts, ws));
      TRY(write_agent_workspace_file(hosts, ws, auth_file(), plain));
      // The file holds a login, so its mode is set to read and write for the owner only.
      chmod_workspace_file(hosts, ws, auth_file(), "600");
    }
  }
  // Stored last, so a remote write that fails leaves the previous profile selected for this
  // workspace.
  TRY(ap::set_active_api_profile(db, ws, std::string(agents::kGrok.id), id));
  log::info("remote", "[remote] switch_grok_api_profile in " + ws + " → 已写入远端 Grok 配置");
  return ok_unit();
}

}  // namespace

// An absent workspace means the local one. The hosts pointer is used only on the remote path.
Status<> switch_grok_api_profile(const db::Database& db, const remote::RemoteShells* hosts,
                                 const std::optional<std::string>& id, const std::optional<std::string>& ws) {
  std::string workspace = remote::workspace_or_local(ws);
  if (is_remote_workspace(workspace)) return switch_remote(db, hosts, id, workspace);
  return switch_local(db, id, workspace);
}

}  // namespace brinvel::agent_config
