// Network proxy settings of the agents' terminals.
import { invoke } from "../ipc/invoke";

/** The proxy variables a terminal of the tool gets (empty when no proxy is set). */
export function getProxyEnv(toolId: string): Promise<Record<string, string>> {
  return invoke<Record<string, string>>("get_proxy_env", { toolId });
}
