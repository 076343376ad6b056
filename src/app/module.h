#pragma once
// What the application core contributes to the program: the rows of its own
// code, which the application core's module (commands/modules/app_core.cpp)
// registers in the order of the table, and the consent to the agents' file
// changes its start-up applies.
#include <filesystem>
#include <utility>

#include "app/instance.h"
#include "module/command_table.h"

namespace brinvel::platform {
class SettingsStore;
}

namespace brinvel::commands {

void register_window_native_commands(CommandTable& t);
void register_app_local_env_commands(CommandTable& t);
void register_app_diagnostics_commands(CommandTable& t);
void register_app_instance_commands(CommandTable& t);
void register_app_window_commands(CommandTable& t);
void register_app_guidance_commands(CommandTable& t);
void register_app_agent_changes_commands(CommandTable& t);

// Claude Code's configuration directory and .claude.json for this instance.
// Claude Code reads its directory from CLAUDE_CONFIG_DIR when the user (or
// an instance's overlay) set it; files written elsewhere it never sees.
std::pair<std::filesystem::path, std::filesystem::path> claude_files(const app::InstanceState& s);
// Makes the allowed changes in Claude Code's files and keeps the record that takes them back.
void apply_agent_changes_recorded(const app::InstanceState& s, platform::SettingsStore& store);

}  // namespace brinvel::commands
