#pragma once
// The constant facts of each agent: who it is, which program runs it, how it
// is installed, how it can be launched, its models and what the interface may
// offer for it. One record per agent; its provider reads it.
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

}  // namespace brinvel::providers
