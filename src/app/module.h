#pragma once
// What the application core contributes to the program: its module (listed
// first in commands/modules.cpp), the rows of its own code, which the module
// registers in the order of the table, and the consent to the agents' file
// changes the start-up applies.
#include <filesystem>
#include <utility>

#include "app/instance.h"
#include "module/module.h"

namespace brinvel::platform {
class SettingsStore;
}

namespace brinvel::commands {

Module app_core_module();
// Every row of the application core but the window's own and the process's.
void register_app_commands(CommandTable& t);
void register_window_native_commands(CommandTable& t);
// The process itself: heartbeat, restart, GPU switch, the memory view's forced close.
void register_system_commands(CommandTable& t);
void register_app_local_env_commands(CommandTable& t);
void register_app_diagnostics_commands(CommandTable& t);
void register_app_instance_commands(CommandTable& t);
void register_app_window_commands(CommandTable& t);
void register_app_guidance_commands(CommandTable& t);
void register_app_agent_changes_commands(CommandTable& t);
// The images pasted or dropped into the window (clipboard_commands.cpp).
void register_app_clipboard_commands(CommandTable& t);

// Claude Code's configuration directory and .claude.json for this instance.
// Claude Code reads its directory from CLAUDE_CONFIG_DIR when the user (or
// an instance's overlay) set it; files written elsewhere it never sees.
std::pair<std::filesystem::path, std::filesystem::path> claude_files(const app::InstanceState& s);
// Makes the allowed changes in Claude Code's files and keeps the record that takes them back.
void apply_agent_changes_recorded(const app::InstanceState& s, platform::SettingsStore& store);

}  // namespace brinvel::commands
