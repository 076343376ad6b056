// The proxies folder's texts in English, with the keys of texts.zh.ts; tools/gen_ui_features.py
// joins them to the interface's table (i18n/en.ts).
import type { zh } from "./texts.zh";

export const en: Record<keyof typeof zh, string> = {
  "view.proxies.title": "Proxies",
  "view.proxies.description": "Run local API translation proxies so an agent can reach a provider that speaks another model API.",
  "proxies.codex": "Codex proxy (Responses → Chat Completions)",
  "proxies.codexHint": "Lets Codex use providers that only offer the Chat Completions API. Applying such a Codex profile starts it.",
  "proxies.state": "State",
  "proxies.running": "Running",
  "proxies.stopped": "Stopped",
  "proxies.address": "Address",
  "proxies.upstream": "Upstream",
  "proxies.noUpstream": "None set yet",
  "proxies.start": "Start",
  "proxies.stop": "Stop",
  "proxies.lastErrors": "Recent failures",
  "proxies.noErrors": "No failed requests.",
  "claudeProxy.heading": "Claude Code on the Codex login",
  "claudeProxy.description": "Claude Code sends its requests to a local proxy that answers them with the ChatGPT login Codex keeps. Switching it off puts Claude Code's settings back as they were.",
  "claudeProxy.active": "Take-over on",
  "claudeProxy.inactive": "Take-over off",
  "claudeProxy.running": "proxy on 127.0.0.1:{port}",
  "claudeProxy.stopped": "proxy stopped",
  "claudeProxy.account": "Codex login: {email} ({plan})",
  "claudeProxy.noLogin": "No Codex ChatGPT login found",
  "claudeProxy.model": "Upstream model",
  "claudeProxy.enable": "Take over Claude Code",
  "claudeProxy.disable": "Give Claude Code back",
  "claudeProxy.chatRunning": "Anthropic-chat proxy on 127.0.0.1:{port} → {upstream}",
  "claudeProxy.chatStopped": "Anthropic-chat proxy stopped",
};
