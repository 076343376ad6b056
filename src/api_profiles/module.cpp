// The API profiles: their rows, Claude Code's accounts, rotation, the
// connection tester and the outbound proxy. Its managed state is the shells of
// connected remote hosts (filled by the SSH subsystem), the OAuth
// reconciliation the main window runs on focus and the agents' launch
// environment (agents::LaunchEnvironment, by the active profile); its start-up work on Claude
// Code's files runs inside the application core's ordered adjustments.
#include "api_profiles/claude_login.h"
#include "agents/launch_env.h"
#include "api_profiles/network_proxy.h"
#include "remote/shell.h"
#include "app/oauth_refresh.h"
#include "api_profiles/mcp_tools.h"
#include "api_profiles/module.h"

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

}  // namespace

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
  };
}

}  // namespace brinvel::commands
