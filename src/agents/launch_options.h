#pragma once
// What an agent started for an agent may be given in `cli_args` without the
// user's leave to skip approvals, per agent: options that pick the model or
// how hard it thinks, never what runs without asking. Anything else is
// refused by name (agent_sessions/tools.h): a list of the flags that skip
// approvals would miss the next spelling, a list of what is allowed cannot.
#include <span>
#include <string_view>

#include "agents/agent.h"

namespace brinvel::agents {

// `value`: it takes one (the next word, or after "=" for a long name);
// `config`: the value is "key=value" with the key one of the agent's
// `config_keys`; `session`: the value is a session id of the agent's form.
struct LaunchOption {
  std::string_view name;
  bool value = false;
  bool config = false;
  bool session = false;
};

struct LaunchOptions {
  std::span<const LaunchOption> options;
  std::span<const std::string_view> config_keys;
};

inline constexpr LaunchOption kClaudeLaunchOptions[] = {
    {"--model", true}, {"--fallback-model", true}, {"--verbose"}, {"--continue"}, {"-c"}, {"--resume", true, false, true},
    {"-r", true, false, true}};
inline constexpr LaunchOption kCodexLaunchOptions[] = {
    {"--model", true}, {"-m", true}, {"-c", true, true}, {"--config", true, true}};
inline constexpr std::string_view kCodexConfigKeys[] = {"model", "model_reasoning_effort", "model_reasoning_summary",
                                                        "model_verbosity"};
inline constexpr LaunchOption kModelLaunchOptions[] = {{"--model", true}, {"-m", true}};
inline constexpr LaunchOption kLongModelLaunchOptions[] = {{"--model", true}};
inline constexpr LaunchOption kPiLaunchOptions[] = {{"--model", true}, {"--thinking", true}};

// The agent's options; none for an id no agent has.
constexpr LaunchOptions launch_options_of(std::string_view id) {
  if (id == kClaude.id) return {kClaudeLaunchOptions, {}};
  if (id == kCodex.id) return {kCodexLaunchOptions, kCodexConfigKeys};
  if (id == kCodeBuddy.id || id == kAntigravity.id) return {kLongModelLaunchOptions, {}};
  if (id == kPi.id) return {kPiLaunchOptions, {}};
  if (id == kGrok.id || id == kKimiCode.id || id == kGemini.id || id == kOpenCodeData.id)
    return {kModelLaunchOptions, {}};
  return {};
}

}  // namespace brinvel::agents
