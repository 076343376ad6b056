// Network proxy settings of the agents' terminals.
import { call, callVoid } from "./call";
import type * as gen from "./generated";

/** The proxy variables a terminal of the tool gets (empty when no proxy is set). */
export function getProxyEnv(toolId: string): Promise<Record<string, string>> {
  return call("get_proxy_env", { toolId });
}

/** One local translation proxy as the back end reports it. */
export type ProxyStatus = gen.CodexProxyStatus;

/** The commands the proxies page needs. */
export const PROXY_COMMANDS = ["get_codex_proxy_status", "start_codex_proxy", "stop_codex_proxy", "get_proxy_errors"];

export function codexProxyStatus(): Promise<ProxyStatus> {
  return call("get_codex_proxy_status");
}

/** Starts the Codex proxy (nothing happens when it runs); answers its port. */
export function startCodexProxy(): Promise<number> {
  return call("start_codex_proxy");
}

export function stopCodexProxy(): Promise<void> {
  return callVoid("stop_codex_proxy");
}

/** Per proxy ("codex", ...), its latest failed requests, oldest first. */
export function proxyErrors(): Promise<Record<string, string[]>> {
  return call("get_proxy_errors") as Promise<Record<string, string[]>>;
}
