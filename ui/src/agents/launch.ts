// Starting an agent in a terminal tab: the back end builds the command line,
// the tab gets the terminal's variables, the tool's proxy and the agent's own.
import { getSpawnConfig, type SpawnOptions } from "../api/agents";
import { hasCommand } from "../api/capabilities";
import { getProxyEnv } from "../api/proxies";
import { baseName, terminalEnv, type TerminalStore } from "../terminals/store";

/**
 * The network-proxy variables of the tool's terminals. A back end without the
 * proxy settings (the command is not in its list) means no proxy: the launch
 * goes on. A failure of the call stops the launch and is shown.
 */
async function proxyEnv(toolId: string): Promise<Record<string, string>> {
  if (!(await hasCommand("get_proxy_env"))) return {};
  return getProxyEnv(toolId);
}

/** Opens a tab running the agent in `projectPath`, a new session or the one given; rejects with the back end's failure. */
export async function startAgent(
  terminals: TerminalStore,
  agent: { id: string; name: string },
  projectPath: string,
  resumeSessionId?: string,
): Promise<string> {
  const opts: SpawnOptions = { project_path: projectPath, mode: resumeSessionId ? "resume" : "new" };
  if (resumeSessionId) opts.resume_session_id = resumeSessionId;
  const config = await getSpawnConfig(agent.id, opts);
  const [base, proxy] = await Promise.all([terminalEnv(), proxyEnv(agent.id)]);
  const cwd = config.cwd || projectPath;
  return terminals.open({
    title: `${agent.name} · ${baseName(cwd)}`,
    file: config.command,
    args: config.args ?? [],
    env: { ...base, ...proxy, ...config.env },
    cwd,
  });
}
