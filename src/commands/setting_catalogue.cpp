// The store's catalogue of settings: each subsystem's typed constants as its
// module lists them (module/module.h `settings`), in module order. Only the
// data of the declarations is gathered here, no module is built, so that a
// program taking a few rows (the front of brinvel-invoke) reads the catalogue
// without linking the other subsystems' code; test_commands holds this list
// to the modules' own lists.
#include <vector>

#include "agent_config/setting_decls.h"
#include "api_profiles/setting_decls.h"
#include "app/setting_decls.h"
#include "browser/setting_decls.h"
#include "claude_chat/setting_decls.h"
#include "client_integration/setting_decls.h"
#include "database/setting_catalogue.h"
#include "desktop/setting_decls.h"
#include "gateway/setting_decls.h"
#include "mcp_tool/tool.h"
#include "pet/setting_decls.h"
#include "project_broker/setting_decls.h"
#include "providers/setting_decls.h"
#include "proxies/setting_decls.h"
#include "quota/setting_decls.h"
#include "ssh/setting_decls.h"
#include "statusline/setting_decls.h"
#include "sync/setting_decls.h"
#include "updates/setting_decls.h"
#include "voice/setting_decls.h"
#include "workspace/setting_decls.h"

namespace brinvel::db {

std::span<const SettingDecl> setting_catalogue() {
  static const std::vector<SettingDecl> declared = [] {
    std::vector<SettingDecl> all;
    for (std::span<const SettingDecl> list : {
             std::span<const SettingDecl>(app::kAppSettings),
             std::span<const SettingDecl>(providers::kProvidersSettings),
             std::span<const SettingDecl>(desktop::kDesktopSettings),
             std::span<const SettingDecl>(api_profiles::kApiProfilesSettings),
             std::span<const SettingDecl>(ssh::kSshSettings),
             std::span<const SettingDecl>(claude_chat::kClaudeChatSettings),
             std::span<const SettingDecl>(sync::kSyncSettings),
             std::span<const SettingDecl>(agent_config::kAgentConfigSettings),
             std::span<const SettingDecl>(proxies::kProxiesSettings),
             std::span<const SettingDecl>(statusline::kStatuslineSettings),
             std::span<const SettingDecl>(client_integration::kClientIntegrationSettings),
             std::span<const SettingDecl>(mcp_tool::kMcpToolSettings),
             std::span<const SettingDecl>(updates::kUpdatesSettings),
             std::span<const SettingDecl>(pet::kPetSettings),
             std::span<const SettingDecl>(browser::kBrowserSettings),
             std::span<const SettingDecl>(quota::kQuotaSettings),
             std::span<const SettingDecl>(workspace::kWorkspaceSettings),
             std::span<const SettingDecl>(gateway::kGatewaySettings),
             std::span<const SettingDecl>(voice::kVoiceSettings),
             std::span<const SettingDecl>(project_broker::kProjectBrokerSettings),
         })
      all.insert(all.end(), list.begin(), list.end());
    return all;
  }();
  return declared;
}

}  // namespace brinvel::db
