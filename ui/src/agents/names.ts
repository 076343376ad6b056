// The agents' own product names, for lists that hold only their ids.
const NAMES: Readonly<Record<string, string>> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  grok: "Grok CLI",
  "kimi-code": "Kimi Code",
  codebuddy: "CodeBuddy",
  pi: "Pi",
  gemini: "Gemini CLI",
  antigravity: "Antigravity",
  opencode: "OpenCode",
};

/** The agent's name; an id this list does not know is shown as it is. */
export function agentName(id: string): string {
  return NAMES[id] ?? id;
}
