// Network proxy settings of the agents' terminals.
import { invoke } from "../ipc/invoke";

/** The proxy variables a terminal of the tool gets (empty when no proxy is set). */
export function getProxyEnv(toolId: string): Promise<Record<string, string>> {
  return invoke<Record<string, string>>("get_proxy_env", { toolId });
}

/** One local translation proxy as the back end reports it. */
export interface ProxyStatus {
  running: boolean;
  port: number;
  upstream: string | null;
}

/** The commands the proxies page needs. */
export const PROXY_COMMANDS = ["get_codex_proxy_status", "start_codex_proxy", "stop_codex_proxy", "get_proxy_errors"];

export function codexProxyStatus(): Promise<ProxyStatus> {
  return invoke<ProxyStatus>("get_codex_proxy_status");
}

/** Starts the Codex proxy (nothing happens when it runs); answers its port. */
export function startCodexProxy(): Promise<number> {
  return invoke<number>("start_codex_proxy");
}

export function stopCodexProxy(): Promise<void> {
  return invoke<void>("stop_codex_proxy");
}

/** Per proxy ("codex", ...), its latest failed requests, oldest first. */
export function proxyErrors(): Promise<Record<string, string[]>> {
  return invoke<Record<string, string[]>>("get_proxy_errors");
}
