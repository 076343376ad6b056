// The Claude proxy (Claude Code on the Codex ChatGPT login), the take-over of
// Claude Code's settings, and the Anthropic-chat proxy that Claude Code API
// profiles of Chat Completions providers go through.
import { invoke } from "../ipc/invoke";

/** Take-over state: the marker, the proxy and the Codex account it borrows. */
export interface ReuseStatus {
  active: boolean;
  proxyRunning: boolean;
  port: number;
  model: string;
  email: string | null;
  plan: string | null;
}

export interface ClaudeProxyStatus {
  running: boolean;
  port: number;
  model: string;
}

export interface AnthropicChatProxyStatus {
  running: boolean;
  port: number;
  upstream: string | null;
  model: string | null;
}

export function getClaudeCodexReuseStatus(): Promise<ReuseStatus> {
  return invoke<ReuseStatus>("get_claude_codex_reuse_status");
}

/** Points Claude Code at the Claude proxy; a blank model takes the proxy's default. */
export function enableClaudeCodexReuse(model?: string): Promise<ReuseStatus> {
  return invoke<ReuseStatus>("enable_claude_codex_reuse", { model });
}

/** Puts Claude Code's settings and active profile back as they were. */
export function disableClaudeCodexReuse(): Promise<ReuseStatus> {
  return invoke<ReuseStatus>("disable_claude_codex_reuse");
}

export function getClaudeProxyStatus(): Promise<ClaudeProxyStatus> {
  return invoke<ClaudeProxyStatus>("get_claude_proxy_status");
}

export function getAnthropicChatProxyStatus(): Promise<AnthropicChatProxyStatus> {
  return invoke<AnthropicChatProxyStatus>("get_anthropic_chat_proxy_status");
}
