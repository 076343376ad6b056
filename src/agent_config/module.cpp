// The agents' own configuration files beyond Claude Code and Codex: Gemini
// CLI, OpenCode, Pi, Grok, Kimi Code and Antigravity, and the raw editors of
// their files. The rows read the profile store and the remote shells that
// other modules register; this module keeps no state of its own.
#include "agent_config/module.h"
#include "agent_config/setting_decls.h"

namespace brinvel::commands {

namespace {

void register_agent_config_commands(CommandTable& t) {
  register_gemini_config_commands(t);
  register_opencode_config_commands(t);
  register_pi_config_commands(t);
  register_agent_raw_file_commands(t);
  register_grok_config_commands(t);
  register_kimi_config_commands(t);
  register_antigravity_config_commands(t);
}

}  // namespace

Module agent_config_module() {
  return Module{
      .name = "agent config",
      .commands = register_agent_config_commands,
      .steps = {},
      .jobs = {},
      .settings = {agent_config::kAgentConfigSettings},
  };
}

}  // namespace brinvel::commands
