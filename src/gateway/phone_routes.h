#pragma once
// The phone's routes that act through the workbench's own owners: the chat
// bridge to the main window, the API-profile switch and the agents' list,
// folders on this machine and on connected hosts, uploads and speech. Each
// handler takes its input already decoded and gives the reply's status and
// body; the server decodes requests and writes the replies.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "gateway/bridge.h"
#include "gateway/store.h"
#include "gateway/uploads.h"

namespace brinvel::remote {
class RemoteShells;
}
namespace brinvel::providers {
class ProviderRegistry;
class ToolStore;
}  // namespace brinvel::providers

namespace brinvel::gateway {

struct Answer {
  int status = 200;
  Json body;
};

// One request's reach: the database, the events to the interface and the
// client's address for the audit rows (which carry no device id).
struct PhoneCall {
  const db::Database& db;
  const Emit& emit;
  std::string peer;
  void audit(const std::string& action, std::optional<std::string> target, const std::string& status,
             std::optional<FailureText> detail) const;
};

// What a phone may do with each agent's API profiles: list them, switch them
// (a switch back to the agent's default is the desktop's where a text says so).
struct PhoneProfileAgent {
  const agents::Agent* agent;
  bool switchable;
  const char* default_is_desktops;  // the refusal of a switch to the default; none: a phone may
};
inline constexpr PhoneProfileAgent kPhoneProfileAgents[] = {
    {&agents::kClaude, true, nullptr},
    {&agents::kCodex, true, "Codex 切回默认请在桌面端操作"},
    {&agents::kGrok, false, nullptr},
    {&agents::kKimiCode, false, nullptr},
    {&agents::kGemini, true, "Gemini 切回默认请在桌面端操作"},
    {&agents::kOpenCodeData, true, "OpenCode 切回默认请在桌面端操作"},
};
// The row of the agent with this id; none for one a phone may not touch.
const PhoneProfileAgent* phone_profile_agent(std::string_view tool);

// Applies a profile (none: the agent's default) to the agent's own files and
// marks it active in the "local" workspace, as the desktop's switch does.
using ProfileSwitch = std::function<Status<>(const std::string& tool, const std::optional<std::string>& id)>;

Answer session_activate(const PhoneCall& call, const std::string& id);
Answer session_prompt(const PhoneCall& call, ChatBridge& bridge, const std::string& id, const std::string& text,
                      bool submit, std::chrono::milliseconds timeout = kPromptAckTimeout);
Answer session_interrupt(const PhoneCall& call, ChatBridge& bridge, const std::string& id,
                         std::chrono::milliseconds timeout = kInterruptAckTimeout);

Answer switch_api_profile(const PhoneCall& call, const ProfileSwitch& apply, const std::string& tool,
                          const std::optional<std::string>& id);
Answer list_providers(const PhoneCall& call, const providers::ProviderRegistry* registry,
                      providers::ToolStore* store);

Answer fs_recent(const PhoneCall& call, const std::optional<std::string>& workspace);
Answer fs_workspaces(const PhoneCall& call, const remote::RemoteShells* shells);
Answer fs_list(const PhoneCall& call, const remote::RemoteShells* shells, const std::optional<std::string>& workspace,
               const std::string& path);
Answer fs_mkdir(const PhoneCall& call, const remote::RemoteShells* shells, const std::string& parent,
                const std::string& name, const std::optional<std::string>& workspace);

inline constexpr std::size_t kUploadLimit = 12 * 1024 * 1024;
// A request body big enough for the JSON of a file at the limit (its base64
// is 16 MiB) and its name; every other route keeps the server's usual limit.
inline constexpr std::size_t kUploadBodyLimit = 17 * 1024 * 1024;

Answer upload(const PhoneCall& call, const std::filesystem::path& data_dir, const std::string& filename,
              const std::string& mime, const std::string& content_base64);
Answer transcribe(const PhoneCall& call, const std::string& audio_base64, const std::string& mime,
                  const std::optional<std::string>& language);

}  // namespace brinvel::gateway
