// The API profiles: their rows, Claude Code's accounts, rotation, the
// connection tester and the outbound proxy. Its managed state is the shells of
// connected remote hosts (filled by the SSH subsystem), the OAuth
// reconciliation the main window runs on focus and the agents' launch
// environment (agents::LaunchEnvironment, by the active profile). The
// start-up's adjustments of the agents' files, which the application core's
// repairs and the profiles' own work interleave, are a module of their own
// here, listed right after the application core's so that they run first.
#include "api_profiles/claude_files.h"
#include "api_profiles/claude_login.h"
#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "agents/launch_env.h"
#include "api_profiles/network_proxy.h"
#include "remote/shell.h"
#include "app/agent_repair.h"
#include "app/instance.h"
#include "app/module.h"
#include "app/oauth_profiles.h"
#include "app/oauth_refresh.h"
#include "base/log.h"
#include "database/settings.h"
#include "platform/logs.h"
#include "platform/settings_store.h"
#include "api_profiles/mcp_tools.h"
#include "api_profiles/module.h"
#include "api_profiles/setting_decls.h"

namespace brinvel::commands {
namespace {

class ProfileOAuthReconciler final : public app::OAuthReconciler {
 public:
  explicit ProfileOAuthReconciler(db::Database db) : db_(std::move(db)) {}
  Status<> reconcile_oauth() override {
    TRY(api_profiles::reconcile_oauth(db_));
    return ok_unit();
  }

 private:
  db::Database db_;
};

// An agent's launch environment, by its active profile.
class ProfileLaunchEnvironment final : public agents::LaunchEnvironment {
 public:
  explicit ProfileLaunchEnvironment(db::Database db) : db_(std::move(db)) {}
  agents::EnvMap for_agent(const agents::Agent& agent) const override {
    return api_profiles::build_agent_cli_env(db_, std::string(agent.id));
  }

 private:
  db::Database db_;
};

// Agent account and configuration adjustments, in their order; none can end the start.
Status<> adjust_agent_files(StartupContext& c) {
  const auto& dirs = c.instance->dirs;
  auto [claude_dir, claude_json] = claude_files(*c.instance);
  // Official-login backup to OAuth profile.
  app::migrate_official_backup(claude_dir, app::make_oauth_migration_services(c.storage->db, claude_json));
  app::rollback_unfinished_account_additions({claude_dir, claude_json, dirs.codex / "auth.json"});
  if (auto r = api_profiles::reconcile_oauth(c.storage->db); !r.ok())
    log::warn("brinvel_lib", "启动 reconcile_oauth 失败: " + r.error().text());
  // A switch killed half-way is finished before anything reads the active profile.
  (void)api_profiles::finish_interrupted_claude_switch(c.storage->db);
  // OAuth profiles against the credential vault.
  app::reconcile_oauth_profiles_with_vault(c.storage->db);
  // Codex login identity refresh: wired by the per-agent configuration subsystem.
  if (auto r = api_profiles::sync_claude_settings_proxy(c.storage->db); !r.ok())
    log::warn("brinvel_lib", "启动同步代理到 settings.json 失败: " + r.error().text());
  if (auto active = api_profiles::active_claude_code_profile(c.storage->db); !active.ok())
    log::warn("brinvel_lib::commands::api_config", "[local] backfill 预批准读取 active 档案失败: " + active.error().text());
  else if (*active)
    api_profiles::preapprove_claude_api_key(**active);
  if (c.instance->instance && app::heal_json_trailing_garbage(claude_json) == app::HealOutcome::Repaired)
    platform::append_startup_log("已自动修复损坏的 " + app::path_text(claude_json) + "（尾部垃圾型）");
  // Preferences in Claude Code's own files change only once the person allowed them.
  auto answer = db::read_setting(c.storage->db.read_conn, app::kAgentChangesSetting);
  if (answer.ok() && *answer == std::optional<std::string>(app::kAgentChangesAllowed)) {
    if (auto store = platform::settings_store(c.app)) apply_agent_changes_recorded(*c.instance, *store);
    else app::apply_agent_file_changes(claude_dir, claude_json);
  }
  return ok_unit();
}

}  // namespace

Module agent_files_module() {
  return Module{
      .name = "agent files",
      .commands = {},
      .steps = {{Place::AgentFiles, "agent files", adjust_agent_files}},
  };
}

Module api_profiles_module() {
  return Module{
      .name = "api profiles",
      .commands =
          [](CommandTable& t) {
            register_api_profile_commands(t);
            register_rotation_commands(t);
          },
      .steps = {{Place::State, "remote shells and oauth reconciler",
                 [](StartupContext& c) -> Status<> {
                   c.app.state().manage(std::make_shared<remote::RemoteShells>());
                   if (c.storage) {
                     c.app.state().manage(std::static_pointer_cast<app::OAuthReconciler>(
                         std::make_shared<ProfileOAuthReconciler>(c.storage->db)));
                     c.app.state().manage(std::static_pointer_cast<agents::LaunchEnvironment>(
                         std::make_shared<ProfileLaunchEnvironment>(c.storage->db)));
                   }
                   return ok_unit();
                 },
                 true}},
      .jobs = {},
      .provides = {service<remote::RemoteShells>()},
      .tools = [](mcp_tool::ToolRegistry& r, StartupContext&) { api_profiles::register_api_profile_tools(r); },
      .settings = {api_profiles::kApiProfilesSettings},
  };
}

}  // namespace brinvel::commands
