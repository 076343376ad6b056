// The integrations folder's texts in English, with the keys of texts.zh.ts; tools/gen_ui_features.py
// joins them to the interface's table (i18n/en.ts).
import type { zh } from "./texts.zh";

export const en: Record<keyof typeof zh, string> = {
  "view.integrations.title": "Integrations",
  "view.integrations.description": "Give agents and editors the workbench's MCP tools, and see which ones have them.",
  "integrations.connect": "Connect",
  "integrations.disconnect": "Disconnect",
  "integrations.state.connected": "Connected ({transport})",
  "integrations.state.notConnected": "Not connected",
  "integrations.token.missing": "Its entry carries no token.",
  "integrations.token.invalid": "Its token is no longer stored; connect again.",
  "integrations.token.unknown": "Its token could not be checked.",
  "integrations.connected": "Written to {path} with the token “{name}”.",
  "integrations.disconnected": "Removed from {path}.",
  "integrations.nothingRemoved": "{path} held no entry; its tokens were deleted.",
  "integrations.noSidecar": "The MCP companion executable was not found beside the program, so no client can be connected.",
  "integrations.client.claude_code": "Claude Code",
  "integrations.client.codex": "Codex",
  "integrations.client.cursor": "Cursor",
  "integrations.client.cline": "Cline",
  "integrations.client.zed": "Zed",
  "integrations.client.opencode": "OpenCode",
  "integrations.client.grok": "Grok CLI",
  "integrations.client.kimi": "Kimi Code",
  "integrations.client.codebuddy": "CodeBuddy",
  "integrations.client.pi": "Pi",
  "integrations.clients": "Other programs",
  "integrations.clients.help": "Once connected, these programs can use this program's tools over MCP; disconnecting removes this program's entry from their configuration file.",
};
