// The raw text editors of OpenCode's auth.json and of Kimi Code's and Grok
// CLI's config.toml, locally or on a remote workspace's host.
#include "agent_config/raw_files.h"
#include "agent_config/module.h"

namespace brinvel::commands {

void register_agent_raw_file_commands(CommandTable& t) {
  namespace ac = agent_config;
    using OptText = std::optional<std::string>;
  struct Row {
    const char* read;
    const char* write;
    ac::RawFile file;
  };
  for (const Row& r : {Row{"read_opencode_auth", "write_opencode_auth", ac::RawFile::OpenCodeAuth},
                       Row{"read_kimi_config", "write_kimi_config", ac::RawFile::KimiConfig},
                       Row{"read_grok_config", "write_grok_config", ac::RawFile::GrokConfig}}) {
    const auto file = r.file;
    t.add(r.read, Kind::Task, params(State<remote::RemoteShells>{"pool"}, Arg<OptText>{"workspaceId"}),
          [file](remote::RemoteShells& hosts, OptText ws) { return ac::read_raw_agent_file(file, &hosts, ws); });
    t.add(r.write, Kind::Task,
          params(State<remote::RemoteShells>{"pool"}, Arg<OptText>{"workspaceId"}, Arg<std::string>{"content"}),
          [file](remote::RemoteShells& hosts, OptText ws, std::string content) {
            return ac::write_raw_agent_file(file, &hosts, ws, content);
          });
  }
}

}  // namespace brinvel::commands
