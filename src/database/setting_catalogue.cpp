#include "database/setting_catalogue.h"

#include <array>

namespace brinvel::db {
namespace {

using T = SettingType;
constexpr auto Local = SettingTravel::MachineLocal;
constexpr auto Synced = SettingTravel::Synced;
constexpr auto Share = SettingTravel::Shareable;

// Grouped by the subsystem that reads them. A key that says where a
// credential, a prompt or code goes is machine-local; a credential is sealed.
constexpr std::array kCatalogue = std::to_array<SettingDecl>({
    // The window and the interface.
    {"app.language", "app", T::Text, "", Share},
    {"app.closeBehavior", "platform", T::Text, "", Share},
    {"app.mainWindowState", "app", T::Json, "", Local},
    {"guidance.notice_dismissed_signature", "app", T::Text, "", Local},
    {"notifications_enabled", "desktop", T::Bool, "true", Share},
    {"notifications_desktop", "desktop", T::Bool, "true", Share},
    {"pet.", "pet", T::Text, "", Share, false, true},

    // The agents' files and the leave to change them.
    {"agents.settingsChanges", "app", T::Text, "", Local},
    {"agents.settingsChanges.undo", "app", T::Json, "", Local},
    {"agents.antigravityInstallScriptUrl", "providers", T::Text, "", Local},
    {"agents.grokInstallScriptUrl", "providers", T::Text, "", Local},
    {"agents.googleUserinfoBaseUrl", "agent_config", T::Text, "", Local},
    {"agents.grokBillingBaseUrl", "agent_config", T::Text, "", Local},
    {"agents.kimiAccountBaseUrl", "agent_config", T::Text, "", Local},
    {"claude.pendingSwitch", "api_profiles", T::Text, "", Local},
    {"codex.pendingSwitch", "api_profiles", T::Text, "", Local},
    {"claude.settingsProxyManaged", "api_profiles", T::Bool, "false", Local},
    {"claudeBehaviorNotice.dismissedVersion", "client_integration", T::Text, "", Local},
    {"claudeReplyLanguage.defaultSettled", "claude_chat", T::Bool, "false", Local},
    {"claude.chat.idleHibernateMinutes", "claude_chat", T::Number, "", Share},
    {"claude.chat.maxLiveSessions", "claude_chat", T::Number, "", Share},

    // Agents started by agents: a leave given on this machine only.
    {"mcp.allowApprovalBypass", "mcp_tool", T::Bool, "false", Local},
    {"mcp.askProjectEnabled", "project_broker", T::Bool, "true", Synced},

    // The outbound proxy: where every request goes.
    {"network.proxyHost", "api_profiles", T::Text, "", Synced},
    {"network.proxyPort", "api_profiles", T::Number, "", Synced},
    {"network.proxyUsername", "api_profiles", T::Text, "", Synced},
    {"network.proxyPassword", "api_profiles", T::Text, "", Synced, true},
    {"network.proxyNoProxy", "api_profiles", T::Text, "", Synced},
    {"network.proxy.", "api_profiles", T::Bool, "false", Synced, false, true},
    {"browser.proxyMode", "browser", T::Text, "", Synced},
    {"browser.proxyPrefs", "browser", T::Json, "{}", Synced},
    {"browser.deviceModePrefs", "browser", T::Json, "", Synced},
    {"proxies.claudeProxyUpstreamBase", "proxies", T::Text, "", Local},

    // Quota: the addresses its probes send the user's tokens to.
    {"quota.claudeApiBaseUrl", "quota", T::Text, "", Local},
    {"quota.claudeTokenUrl", "quota", T::Text, "", Local},
    {"quota.claudeTokenFallbackUrl", "quota", T::Text, "", Local},
    {"quota.claudeOAuthClientId", "quota", T::Text, "", Local},
    {"quota.minimaxBaseUrl", "quota", T::Text, "", Local},
    {"quota.opencodeBaseUrl", "quota", T::Text, "", Local},
    {"quota.monitorEnabled", "quota", T::Bool, "false", Synced},
    {"quota.monitor.", "quota", T::Bool, "true", Synced, false, true},
    {"quota.lowThreshold", "quota", T::Number, "", Share},
    {"quota.notifyLow", "quota", T::Bool, "true", Share},
    {"quota.notifyRecovered", "quota", T::Bool, "true", Share},
    {"quota.notifyCredential", "quota", T::Bool, "true", Share},

    // Pairing of phones with the gateway.
    {"remote.pairPayloadKey", "gateway", T::Text, "", Local},

    // Remote hosts: what is fetched and run there.
    {"ssh.nodeSetupScriptBaseUrl", "ssh", T::Text, "", Local},
    {"ssh.remoteNpmRegistry", "ssh", T::Text, "", Local},

    // The status line.
    {"statusline.display", "statusline", T::Json, "", Share},
    {"statusline.quotaEnabled", "statusline", T::Bool, "true", Share},
    {"statusline.openrouterQuotaKey", "statusline", T::Text, "", Local, true},

    // Prompt suggestions: a model service and its key.
    {"suggestion.enabled", "workspace", T::Bool, "false", Synced},
    {"suggestion.baseUrl", "workspace", T::Text, "", Local},
    {"suggestion.apiKey", "workspace", T::Text, "", Synced, true},
    {"suggestion.model", "workspace", T::Text, "", Synced},
    {"suggestion.count", "workspace", T::Number, "", Synced},
    {"suggestion.extraInstructions", "workspace", T::Text, "", Synced},
    // A program the workbench starts.
    {"idea_path", "workspace", T::Text, "", Local},

    // The sync target: where the sync password goes.
    {"sync.webdavUrl", "sync", T::Text, "", Local},
    {"sync.webdavUsername", "sync", T::Text, "", Local},
    {"sync.webdavPassword", "sync", T::Text, "", Local, true},
    {"sync.webdavAcceptInvalidCerts", "sync", T::Bool, "false", Local},
    {"sync.webdavAllowPlainHttp", "sync", T::Bool, "false", Local},

    // Updates: the feeds and the key their packages are checked with.
    {"updater.", "updates", T::Text, "", Local, false, true},

    // Speech: the dictation and polish services and their keys.
    {"asr.enabled", "voice", T::Bool, "false", Synced},
    {"asr.provider", "voice", T::Text, "", Synced},
    {"asr.baseUrl", "voice", T::Text, "", Local},
    {"asr.apiKey", "voice", T::Text, "", Synced, true},
    {"asr.model", "voice", T::Text, "", Synced},
    {"asr.region", "voice", T::Text, "", Synced},
    {"asr.micDeviceId", "voice", T::Text, "", Local},
    {"voicePolish.enabled", "voice", T::Bool, "false", Synced},
    {"voicePolish.baseUrl", "voice", T::Text, "", Local},
    {"voicePolish.apiKey", "voice", T::Text, "", Synced, true},
    {"voicePolish.model", "voice", T::Text, "", Synced},
    {"voicePolish.skillId", "voice", T::Text, "", Synced},
    {"voicePolish.userMemory", "voice", T::Text, "", Synced},
    {"voice.shortcut.normal", "voice", T::Text, "", Synced},
    {"voice.shortcut.assistant", "voice", T::Text, "", Synced},
    {"voice.shortcut.history", "voice", T::Text, "", Synced},
    {"voiceHistory.enabled", "voice", T::Bool, "true", Share},
    {"voiceHistory.keepCount", "voice", T::Number, "", Share},
});

}  // namespace

std::span<const SettingDecl> setting_catalogue() { return kCatalogue; }

const SettingDecl* find_setting_decl(std::string_view key) {
  const SettingDecl* best = nullptr;
  for (const auto& d : kCatalogue) {
    if (!d.family) {
      if (d.key == key) return &d;
      continue;
    }
    if (key.size() > d.key.size() && key.starts_with(d.key) && (!best || d.key.size() > best->key.size())) best = &d;
  }
  return best;
}

bool is_sealed_setting(std::string_view key) {
  const auto* d = find_setting_decl(key);
  return d && d->sealed;
}

bool is_machine_local_setting(std::string_view key) {
  const auto* d = find_setting_decl(key);
  return d && d->travel == SettingTravel::MachineLocal;
}

bool is_shareable_setting(std::string_view key) {
  const auto* d = find_setting_decl(key);
  return d && d->travel == SettingTravel::Shareable;
}

std::vector<std::string_view> sealed_setting_keys() {
  std::vector<std::string_view> out;
  for (const auto& d : kCatalogue)
    if (d.sealed && !d.family) out.push_back(d.key);
  return out;
}

std::string_view setting_type_name(SettingType t) {
  switch (t) {
    case SettingType::Text: return "text";
    case SettingType::Bool: return "bool";
    case SettingType::Number: return "number";
    case SettingType::Json: return "json";
  }
  return "text";
}

std::string_view setting_travel_name(SettingTravel t) {
  switch (t) {
    case SettingTravel::MachineLocal: return "machine-local";
    case SettingTravel::Synced: return "synced";
    case SettingTravel::Shareable: return "shareable";
  }
  return "synced";
}

}  // namespace brinvel::db
