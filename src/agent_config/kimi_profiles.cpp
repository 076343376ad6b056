#include "agent_config/kimi_profiles.h"

#include <sys/stat.h>

#include <system_error>

#include "agent_config/grok_kimi_files.h"
#include "agent_config/kimi_accounts.h"
#include "agent_config/kimi_config.h"
#include "agents/agent.h"
#include "agents/paths.h"
#include "api_profiles/store.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "database/secrets.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

namespace ap = api_profiles;

namespace {



Result<Json> parse_snapshot(const std::string& snapshot) {
  auto doc = Json::parse(snapshot, nullptr, false);
  if (doc.is_discarded()) return err("登录态快照解析失败: 不是合法的 JSON");
  if (!doc.is_object()) return err("登录态快照格式不正确");
  return doc;
}

// A member name that could leave the credentials directory is never written.
bool safe_member(const std::string& name) {
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos && !name.empty();
}

Result<std::string> snapshot_of(const db::ApiProfile& p) {
  if (!p.oauth_payload || p.oauth_payload->empty()) return err("该账号档案缺少登录凭据");
  return db::decrypt_secret(*p.oauth_payload);
}

remote::WorkspaceFile remote_config() {
  auto p = agents::kimi_config_toml_path();
  return {p.ok() ? *p : stdfs::path{}, agents::remote_path(agents::kKimiCode, "config.toml"), "config.toml"};
}

Status<> write_remote_config(const remote::RemoteShells* hosts, const std::string& ws, const std::string& current,
                             const std::string& next) {
  TRY(kimi_check_before_write(current, next));
  return write_agent_workspace_file(hosts, ws, remote_config(), next);
}

Status<> restore_snapshot_remote(const remote::RemoteShells* hosts, const std::string& ws, const std::string& snapshot) {
  TRY_ASSIGN(auto doc, parse_snapshot(snapshot));
  TRY_ASSIGN(auto shell, workspace_shell(hosts, ws));
  TRY_ASSIGN(auto dir, remote::resolve_remote_path(*shell, agents::remote_path(agents::kKimiCode, "credentials")));
  const std::string q = remote::shell_single_quote(dir);
  TRY_ASSIGN(auto r, shell->exec("set -e; d=" + q + "; mkdir -p \"$d\"; chmod 700 \"$d\" 2>/dev/null || true; rm -f \"$d\"/*.json"));
  if (r.status != 0)
    return err("清理远端 credentials 目录失败 (exit=" + std::to_string(r.status) + "): " + trimmed(r.err));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!safe_member(it.key()) || !it.value().is_string()) continue;
    TRY(shell->write_file(dir + "/" + it.key(), it.value().get<std::string>()));
  }
  (void)shell->exec("chmod 600 " + q + "/*.json 2>/dev/null || true");
  auto file = remote_config();
  TRY_ASSIGN(auto current, read_workspace_text_file(hosts, ws, file));
  std::string before = current.value_or("");
  std::string text = before.empty() ? before : kimi_remove_managed_block_text(before);
  if (auto filled = kimi_autofill_default_model(text)) {
    text = filled->first;
    log::info("kimi_config", "[remote] 已自动补写远端 Kimi default_model = " + filled->second);
  }
  if (text != before) {
    TRY(write_remote_config(hosts, ws, before, text));
  }
  return ok_unit();
}

Status<> switch_kimi_remote(const db::Database& db, const remote::RemoteShells* hosts,
                            const std::optional<std::string>& id, const std::string& ws) {
  auto file = remote_config();
  if (!id) {
    TRY_ASSIGN(auto current, read_workspace_text_file(hosts, ws, file));
    std::string text = current.value_or("");
    if (!text.empty()) {
      auto next = kimi_remove_managed_block_text(text);
      if (next != text) {
        TRY(write_remote_config(hosts, ws, text, next));
      }
    }
  } else {
    TRY_ASSIGN(auto found, ap::get_api_profile_by_id(db, *id));
    if (!found) return err("档案不存在: " + *id);
    if (found->auth_type != "oauth") {
      TRY_ASSIGN(auto current, read_workspace_text_file(hosts, ws, file));
      std::string text = current.value_or("");
      TRY(write_remote_config(hosts, ws, text,
                              kimi_render_managed_block(text, found->base_url, found->api_key, found->model)));
    } else {
      TRY_ASSIGN(auto snapshot, snapshot_of(*found));
      TRY(restore_snapshot_remote(hosts, ws, snapshot));
    }
  }
  TRY(ap::set_active_api_profile(db, ws, std::string(agents::kKimiCode.id), id));
  log::info("kimi_config", "[remote] switch_kimi_api_profile in " + ws + " → 已写入远端 Kimi 配置");
  return ok_unit();
}

}  // namespace

Status<> restore_kimi_snapshot_local(const std::string& snapshot) {
  TRY_ASSIGN(auto dir, agents::kimi_credentials_dir());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return err("创建 credentials 目录失败: " + AppError::io_message(ec));
  ::chmod(dir.c_str(), 0700);
  TRY_ASSIGN(auto doc, parse_snapshot(snapshot));
  for (auto& [name, path] : kimi_list_credential_files_in(dir)) stdfs::remove(path, ec);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!safe_member(it.key()) || !it.value().is_string()) continue;
    auto w = write_private_file(dir / it.key(), it.value().get<std::string>(), it.key());
    if (!w.ok()) return err("写入凭据文件 " + it.key() + " 失败: " + w.error().text());
  }
  TRY(kimi_remove_managed_block());
  kimi_autofill_default_model_local();
  return ok_unit();
}

Result<std::vector<db::ApiProfile>> list_kimi_api_profiles(const db::Database& db,
                                                           const std::optional<std::string>& ws) {
  return ap::list_profiles_for_tool(db, remote::workspace_or_local(ws), std::string(agents::kKimiCode.id));
}

Result<std::string> create_kimi_api_profile(const db::Database& db, const std::string& name,
                                            const std::string& base_url, const std::string& api_key,
                                            const std::string& model, const std::optional<std::string>& ws) {
  db::ApiProfile p;
  p.id = uuid::new_v4();
  p.name = trimmed(name);
  p.provider = "kimi";
  p.api_key = trimmed(api_key);
  p.base_url = trim_base_url(base_url);
  p.tool_id = agents::kKimiCode.id;
  p.model = trimmed(model);
  p.workspace_id = remote::workspace_or_local(ws);
  TRY(db::insert_api_profile_row(db, p));
  return p.id;
}

Status<> update_kimi_api_profile(const db::Database& db, const std::string& id, const std::string& name,
                                 const std::string& base_url, const std::string& api_key, const std::string& model) {
  db::ApiProfile p;
  p.id = id;
  p.name = trimmed(name);
  p.provider = "kimi";
  p.api_key = trimmed(api_key);
  p.base_url = trim_base_url(base_url);
  p.model = trimmed(model);
  TRY(ap::update_profile_fields_row(db, p));
  TRY_ASSIGN(auto active, ap::find_active_profile(db, "local", std::string(agents::kKimiCode.id)));
  if (active && active->id == id) {
    TRY(kimi_write_managed_block(trimmed(base_url), trimmed(api_key), trimmed(model)));
  }
  return ok_unit();
}

Status<> delete_kimi_api_profile(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto active, ap::find_active_profile(db, "local", std::string(agents::kKimiCode.id)));
  TRY(ap::delete_api_profile_row(db, id));
  if (active && active->id == id) {
    TRY(ap::set_active_api_profile(db, "local", std::string(agents::kKimiCode.id), std::nullopt));
    TRY(kimi_remove_managed_block());
  }
  return ok_unit();
}

Status<> switch_kimi_api_profile(const db::Database& db, const remote::RemoteShells* hosts,
                                 const std::optional<std::string>& id, const std::optional<std::string>& ws) {
  std::string workspace = remote::workspace_or_local(ws);
  if (is_remote_workspace(workspace)) return switch_kimi_remote(db, hosts, id, workspace);
  TRY(ap::set_active_api_profile(db, workspace, std::string(agents::kKimiCode.id), id));
  if (!id) return kimi_remove_managed_block();
  TRY_ASSIGN(auto found, ap::get_api_profile_by_id(db, *id));
  if (!found) return err("档案不存在: " + *id);
  if (found->auth_type != "oauth") return kimi_write_managed_block(found->base_url, found->api_key, found->model);
  TRY_ASSIGN(auto snapshot, snapshot_of(*found));
  return restore_kimi_snapshot_local(snapshot);
}

}  // namespace brinvel::agent_config
