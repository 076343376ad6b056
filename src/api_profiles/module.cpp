// The API profiles: their rows, Claude Code's accounts, rotation, the
// connection tester and the outbound proxy. Its managed state is the shells of
// connected remote hosts (filled by the SSH subsystem) and the OAuth
// reconciliation the main window runs on focus; its start-up work on Claude
// Code's files runs inside the application core's ordered adjustments.
#include "api_profiles/claude_login.h"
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
                   if (c.storage)
                     c.app.state().manage(std::static_pointer_cast<app::OAuthReconciler>(
                         std::make_shared<ProfileOAuthReconciler>(c.storage->db)));
                   return ok_unit();
                 },
                 true}},
      .jobs = {},
      .provides = {service<remote::RemoteShells>()},
      .tools = [](mcp_tool::ToolRegistry& r, StartupContext&) { api_profiles::register_api_profile_tools(r); },
  };
}

}  // namespace brinvel::commands
