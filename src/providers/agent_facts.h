#pragma once
// The constant facts of each agent: who it is, which program runs it, how it
// is installed, how it can be launched, its models and what the interface may
// offer for it. One record per agent; its provider reads it.
#include <string_view>
#include <vector>

#include "providers/provider.h"

namespace brinvel::providers {

const AgentFacts& claude_code_facts();
const AgentFacts& codex_facts();
const AgentFacts& grok_facts();
const AgentFacts& kimi_code_facts();
const AgentFacts& codebuddy_facts();
const AgentFacts& pi_facts();
const AgentFacts& gemini_facts();
const AgentFacts& antigravity_facts();
const AgentFacts& opencode_facts();

// Every agent's facts, in the agents' order.
const std::vector<const AgentFacts*>& all_facts();
// The facts of the agent with this id; none for an id no agent has.
const AgentFacts* facts_of(std::string_view id);

}  // namespace brinvel::providers
