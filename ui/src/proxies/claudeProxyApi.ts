// The Claude proxy (Claude Code on the Codex ChatGPT login), the take-over of
// Claude Code's settings, and the Anthropic-chat proxy that Claude Code API
// profiles of Chat Completions providers go through.
import { call } from "../api/call";
import type * as gen from "../api/generated";

/** Take-over state: the marker, the proxy and the Codex account it borrows. */
export type ReuseStatus = gen.ReuseStatus;

export type ClaudeProxyStatus = gen.ClaudeProxyStatus;

export type AnthropicChatProxyStatus = gen.AnthropicChatProxyStatus;

export function getClaudeCodexReuseStatus(): Promise<ReuseStatus> {
  return call("get_claude_codex_reuse_status");
}

/** Points Claude Code at the Claude proxy; a blank model takes the proxy's default. */
export function enableClaudeCodexReuse(model?: string): Promise<ReuseStatus> {
  return call("enable_claude_codex_reuse", { model });
}

/** Puts Claude Code's settings and active profile back as they were. */
export function disableClaudeCodexReuse(): Promise<ReuseStatus> {
  return call("disable_claude_codex_reuse");
}

export function getClaudeProxyStatus(): Promise<ClaudeProxyStatus> {
  return call("get_claude_proxy_status");
}

export function getAnthropicChatProxyStatus(): Promise<AnthropicChatProxyStatus> {
  return call("get_anthropic_chat_proxy_status");
}
