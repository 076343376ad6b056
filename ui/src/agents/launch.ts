// Starting an agent in a terminal tab: the back end builds the command line,
// the tab gets the terminal's variables, the tool's proxy and the agent's own.
// The tab of an agent whose profiles rotate watches for the agent's quota
// error; on one it switches to the next profile and starts the agent again
// in a new tab, resuming the same session with the resume prompt.
import { getSpawnConfig, listProviderSessions, type SpawnOptions } from "../api/agents";
import { hasCommand } from "../api/capabilities";
import { getProxyEnv } from "../api/proxies";
import { describeError, type ErrorDescription } from "../errors/errorText";
import { describeRotation, rotateAfterQuotaLimit, rotateAfterTurn, type RotatingTool } from "../rotation/rotation";
import { TerminalQuotaWatch } from "../rotation/terminalQuota";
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

const ROTATING: readonly string[] = ["claude-code", "codex"] satisfies RotatingTool[];
function rotatingTool(id: string): RotatingTool | null {
  return ROTATING.includes(id) ? (id as RotatingTool) : null;
}

/** How a launch goes on from an earlier tab of the agent. */
interface Continuation {
  /** Sent as the agent's first message (the resume prompt after a switch), placed by the back end's launch. */
  prompt?: string;
  /** Shown in the new tab (the switch that led to it). */
  note?: ErrorDescription;
  /** Further arguments of the agent, one word each (an orchestrated session's), after the launch's own. */
  extraArgs?: readonly string[];
  /** The model the agent is started with. */
  model?: string;
  /** Variables of the agent's terminal beyond the launch's own (the library session it runs for). */
  env?: Readonly<Record<string, string>>;
  /** Told when a quota hit starts a switch of the agent's profile and how it ended (the new tab's key after a switch). */
  rotation?: RotationObserver;
}

export interface RotationObserver {
  started(): void;
  ended(switched: boolean, newKey?: string): void;
}

/** The agent's session ids in the project now, to tell later which one a new tab's agent started. */
async function sessionIdsNow(toolId: string, projectPath: string): Promise<Set<string> | null> {
  try {
    return new Set((await listProviderSessions(toolId, projectPath)).map((s) => s.id));
  } catch {
    return null;
  }
}

/** The session a new tab's agent started: the newest of the project not there before (else the newest). */
async function startedSession(toolId: string, projectPath: string, before: Set<string> | null): Promise<string | null> {
  try {
    const sessions = await listProviderSessions(toolId, projectPath);
    return (sessions.find((s) => before === null || !before.has(s.id)) ?? (before === null ? sessions[0] : undefined))?.id ?? null;
  } catch {
    return null;
  }
}

/** Opens a tab running the agent in `projectPath`, a new session or the one given; rejects with the back end's failure. */
export async function startAgent(
  terminals: TerminalStore,
  agent: { id: string; name: string },
  projectPath: string,
  resumeSessionId?: string,
  continuation: Continuation = {},
): Promise<string> {
  const tool = rotatingTool(agent.id);
  let note = continuation.note;
  // Before the quota runs out: over the proactive threshold the agent starts on the next profile.
  if (tool && continuation.note === undefined) {
    const outcome = await rotateAfterTurn(tool, resumeSessionId ?? null, null).catch(() => null);
    if (outcome) {
      const [key, vars] = describeRotation(outcome);
      note = { key, vars };
    }
  }
  const opts: SpawnOptions = { project_path: projectPath, mode: resumeSessionId ? "resume" : "new" };
  if (resumeSessionId) opts.resume_session_id = resumeSessionId;
  if (continuation.model) opts.model = continuation.model;
  // The first message is the back end's to place, as every other word of the command line is.
  if (continuation.prompt) opts.initial_prompt = continuation.prompt;
  const config = await getSpawnConfig(agent.id, opts);
  const [base, proxy] = await Promise.all([terminalEnv(), proxyEnv(agent.id)]);
  const cwd = config.cwd || projectPath;
  const args = [...(config.args ?? []), ...(continuation.extraArgs ?? [])];
  const before = tool && !resumeSessionId ? await sessionIdsNow(agent.id, projectPath) : null;
  let key = "";
  const watch = tool
    ? new TerminalQuotaWatch(tool, (line) => {
        void rotateTerminal(terminals, key, agent, projectPath, tool, line, resumeSessionId ?? null, before, continuation);
      })
    : undefined;
  key = terminals.open({
    title: `${agent.name} · ${baseName(cwd)}`,
    file: config.command,
    args,
    env: { ...base, ...proxy, ...config.env, ...continuation.env },
    cwd,
    watch,
  });
  terminals.markAgent(key, {
    providerId: agent.id,
    projectPath: cwd,
    sessionRef: resumeSessionId ?? null,
    title: `${agent.name} · ${baseName(cwd)}`,
    startedAt: Date.now(),
  });
  if (note) terminals.note(key, note);
  return key;
}

/**
 * The agent in tab `key` hit its quota (`line` is its error): the rotation
 * picks, switches and logs; after a switch the session goes on in a new tab
 * under the new profile, with the resume prompt, and the old tab closes.
 * Without a switch the tab says why.
 */
async function rotateTerminal(
  terminals: TerminalStore,
  key: string,
  agent: { id: string; name: string },
  projectPath: string,
  tool: RotatingTool,
  line: string,
  resumed: string | null,
  before: Set<string> | null,
  launch: Continuation,
): Promise<void> {
  const { rotation, extraArgs, model, env } = launch;
  rotation?.started();
  try {
    const session = resumed ?? (await startedSession(agent.id, projectPath, before));
    const outcome = await rotateAfterQuotaLimit(tool, session ?? terminals.session(key)?.sessionId ?? null, line);
    const [noteKey, vars] = describeRotation(outcome);
    if (outcome.kind === "none") {
      terminals.note(key, { key: noteKey, vars });
      rotation?.ended(false);
      return;
    }
    // A session to resume gets the resume prompt; without one the agent starts afresh on the new profile.
    // The new tab starts the agent as the old one was started.
    const next = await startAgent(terminals, agent, projectPath, session ?? undefined, {
      prompt: session ? outcome.resumePrompt : undefined,
      note: { key: noteKey, vars },
      extraArgs,
      model,
      env,
      rotation,
    });
    rotation?.ended(true, next);
    await terminals.close(key);
  } catch (e) {
    terminals.note(key, describeError(e));
    rotation?.ended(false);
  }
}
