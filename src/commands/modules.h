#pragma once
// The modules of the program, in order, and the command table they make.
#include <vector>

#include "module/command_table.h"
#include "module/module.h"

namespace brinvel::commands {

// One function per command module; a module's declaration calls its own.
void register_system_commands(CommandTable& t);
void register_window_native_commands(CommandTable& t);
void register_database_commands(CommandTable& t);
void register_app_commands(CommandTable& t);
void register_provider_commands(CommandTable& t);
void register_pty_commands(CommandTable& t);
void register_session_library_commands(CommandTable& t);
void register_codex_app_server_commands(CommandTable& t);
void register_api_profile_commands(CommandTable& t);
void register_claude_chat_commands(CommandTable& t);
void register_sync_commands(CommandTable& t);
void register_rotation_commands(CommandTable& t);
void register_codex_config_commands(CommandTable& t);
void register_desktop_commands(CommandTable& t);
void register_proxies_commands(CommandTable& t);
void register_proxies_claude_commands(CommandTable& t);
Status<> register_claude_proxy_states(StartupContext& c);
Status<> warm_up_claude_proxies(StartupContext& c);
void register_mcp_servers_commands(CommandTable& t);
void register_remote_mcp_commands(CommandTable& t);
void register_ssh_commands(CommandTable& t);
void register_remote_terminal_commands(CommandTable& t);
void register_usage_commands(CommandTable& t);
void register_git_commands(CommandTable& t);
void register_commit_message_commands(CommandTable& t);
void register_updates_commands(CommandTable& t);
void register_pet_commands(CommandTable& t);
void register_browser_commands(CommandTable& t);
void register_quota_commands(CommandTable& t);
void register_workspace_commands(CommandTable& t);
void register_gateway_commands(CommandTable& t);
void register_voice_commands(CommandTable& t);
void register_tasks_commands(CommandTable& t);
void register_memories_commands(CommandTable& t);
void register_agent_sessions_commands(CommandTable& t);

// Each subsystem's declaration (commands/modules/*.cpp).
Module app_core_module();
Module database_module();
Module providers_module();
Module terminals_module();
Module sessions_module();
Module codex_app_server_module();
Module api_profiles_module();
Module claude_chat_module();
Module sync_module();
Module codex_config_module();
Module desktop_module();
Module mcp_servers_module();
Module agent_config_module();
Module proxies_module();
Module ssh_module();
Module git_module();
Module mcp_host_module();
Module usage_module();
Module updates_module();
Module pet_module();
Module browser_module();
Module quota_module();
Module workspace_module();
Module gateway_module();
Module voice_module();
Module tasks_module();
Module memories_module();
Module project_broker_module();
Module agent_sessions_module();

// Every module of the program in start-up order.
const std::vector<Module>& all_modules();

// Every module's tools into the registry the state holds; none without one.
void add_module_tools(const std::vector<Module>& modules, StartupContext& ctx);

// The whole command table of the program: the rows of all modules, in module order.
const CommandTable& command_table();

}  // namespace brinvel::commands
