import { act } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { startAgent } from "../src/agents/launch";
import { resetCapabilities } from "../src/api/capabilities";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { TerminalQuotaWatch, terminalQuotaLine } from "../src/rotation/terminalQuota";
import { TerminalStore } from "../src/terminals/store";
import { bytes, callQueue } from "./helpers/deferred";
import { fakeScreens } from "./helpers/fakeScreen";
import { commandList } from "./helpers/commands";

const flush = () => act(async () => {});
const never = () => new Promise<never>(() => {});

// What the real agents draw on a refused request, escape sequences and all.
const CLAUDE_REFUSAL = "\x1b[?2026h\x1b[38;5;174m⎿\x1b[1C\x1b[39mAPI\x1b[1CError:\x1b[1C400 usage limit reached for this key\x1b[K\r\n\x1b[?2026l";
const CODEX_REFUSAL = "\x1b]0;hello there | proj\x07\x1b[31m■ You’ve hit your usage limit. Try again later.\x1b[0m\x1b[18;1H";

describe("a used-up quota in an agent's terminal", () => {
  it.each([
    ["claude-code", "API Error: 429 {\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\"}}", true],
    ["claude-code", "Claude AI usage limit reached|1767225600", true],
    ["claude-code", "5-hour limit reached ∙ resets 3pm", true],
    ["claude-code", "Credit balance is too low · Add funds", true],
    ["claude-code", "API Error: 500 overloaded_error", false],
    // The user's own words and files mentioning quotas are not the agent's error.
    ["claude-code", "> why does the quota page show a rate limit?", false],
    ["claude-code", "stream error: exceeded retry limit, last status: 429 Too Many Requests", false],
    ["codex", "■ You’ve hit your usage limit. Try again later.", true],
    ["codex", "stream error: exceeded retry limit, last status: 429 Too Many Requests", true],
    ["codex", "Quota exceeded. Check your plan and billing details.", true],
    ["codex", "API Error: 400 usage limit reached", false],
    ["codex", "$ grep -r usage_limit src/", false],
  ] as const)("%s: %s → %s", (tool, line, hit) => {
    expect(terminalQuotaLine(tool, [line]) !== null).toBe(hit);
  });

  it("reads the error through escape sequences and chunk cuts, once per request", () => {
    const hits: string[] = [];
    const watch = new TerminalQuotaWatch("claude-code", (line) => hits.push(line));
    const raw = bytes(CLAUDE_REFUSAL);
    // Cut inside an escape sequence, inside a word and inside a UTF-8 character.
    for (const at of [[0, 9], [9, 30], [30, 41], [41, raw.length]] as const) watch.output(raw.subarray(...at));
    expect(hits).toEqual(["API Error: 400 usage limit reached for this key"]);
    // The screen redrawn, or the agent saying it again: the same limit hit.
    watch.output(raw);
    watch.input("abc");
    watch.output(raw);
    expect(hits).toHaveLength(1);
    // A new request that is refused again counts again.
    watch.input("go on\r");
    watch.output(raw);
    expect(hits).toHaveLength(2);

    // Colours inside the line leave it one line.
    const coloured: string[] = [];
    new TerminalQuotaWatch("claude-code", (line) => coloured.push(line)).output(
      bytes("\x1b[31mAPI Error:\x1b[39m \x1b[1m400\x1b[22m usage limit reached for this key\r\n"),
    );
    expect(coloured).toEqual(["API Error: 400 usage limit reached for this key"]);

    const codex: string[] = [];
    new TerminalQuotaWatch("codex", (line) => codex.push(line)).output(bytes(CODEX_REFUSAL));
    expect(codex).toEqual(["■ You’ve hit your usage limit. Try again later."]);
  });
});

afterEach(() => setFallbackBridge(createFakeBridge()));

/** A back end whose agent terminals print what `outputs` hands them; rotation to "B" when enabled. */
function setup(tool: "claude-code" | "codex", enabled: boolean, extra: Record<string, FakeHandler> = {}) {
  resetCapabilities();
  const reads = new Map<number, ReturnType<typeof callQueue<Uint8Array>>>();
  let nextPid = 7;
  const fake = createFakeBridge("main", {
    list_commands: () => commandList(["get_spawn_config", "get_pty_env"]),
    get_pty_env: () => ({ TERM: "xterm-256color" }),
    get_spawn_config: ({ providerId, opts }) => {
      const o = opts as { mode: string; resume_session_id?: string; initial_prompt?: string };
      const args = o.mode === "resume" ? (providerId === "codex" ? ["resume", o.resume_session_id!] : ["--resume", o.resume_session_id!]) : [];
      // The row places the first message (written as the agent takes a prompt): marked, so a word the window added shows.
      if (o.initial_prompt !== undefined) args.push(`<prompt ${o.initial_prompt}>`);
      return { command: providerId === "codex" ? "codex" : "claude", args, env: {}, cwd: "/p" };
    },
    pty_list_active: () => [],
    pty_spawn: () => {
      const pid = nextPid++;
      reads.set(pid, callQueue<Uint8Array>());
      return pid;
    },
    pty_read: ({ pid }) => reads.get(pid as number)!.handler(),
    pty_exit_status: never,
    pty_write: () => null,
    pty_resize: () => null,
    pty_kill: () => null,
    get_rotation_config: () => ({ workspace_id: "local", tool_id: tool, enabled, max_switches_per_hour: 3, resume_prompt: "", preflight_check: false, proactive_enabled: false, proactive_threshold: 95 }),
    list_api_profiles_in_workspace: () => [{ id: "p-a", name: "A", is_active: true }, { id: "p-b", name: "B", is_active: false }],
    quota_mark_exhausted: () => ({ registered: true, monitorEnabled: true }),
    pick_next_rotation_profile: () => ({ profileId: "p-b", profileName: "B", reason: "ok", switchesLastHour: 0 }),
    mark_profile_cooling: () => null,
    switch_api_profile: () => null,
    switch_codex_api_profile: () => null,
    log_rotation: () => null,
    get_default_resume_prompt: () => "继续。",
    ...extra,
  });
  setFallbackBridge(fake);
  const { screens, create } = fakeScreens();
  const store = new TerminalStore(create);
  store.start();
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const print = async (pid: number, text: string) => {
    for (let i = 0; i < 5 && reads.get(pid)!.waiting === 0; i += 1) await flush();
    reads.get(pid)!.resolve(bytes(text));
    for (let i = 0; i < 12; i += 1) await flush();
  };
  return { fake, store, screens, calls, print };
}

describe("rotation of an agent's terminal", () => {
  it("switches profile on the agent's quota error, logs it and resumes the session in a new tab with the resume prompt", async () => {
    const t = setup("claude-code", true);
    const first = await startAgent(t.store, { id: "claude-code", name: "Claude Code" }, "/p", "c-1");
    await flush();
    expect(t.calls("pty_spawn")[0]).toMatchObject({ file: "claude", args: ["--resume", "c-1"] });
    await t.print(7, "ordinary output that mentions a quota\r\n");
    expect(t.calls("log_rotation")).toEqual([]);
    await t.print(7, CLAUDE_REFUSAL);
    expect(t.calls("switch_api_profile")).toEqual([{ id: "p-b" }]);
    expect(t.calls("mark_profile_cooling")[0]).toMatchObject({ profileId: "p-a" });
    expect(t.calls("log_rotation")).toEqual([
      expect.objectContaining({ toolId: "claude-code", sessionId: "c-1", fromProfile: "p-a", toProfile: "p-b", trigger: "quota", outcome: "switched", detail: "API Error: 400 usage limit reached for this key" }),
    ]);
    expect(t.calls("get_spawn_config")[1]).toMatchObject({ opts: { mode: "resume", resume_session_id: "c-1", initial_prompt: "继续。" } });
    expect(t.calls("pty_spawn")[1]).toMatchObject({ file: "claude", args: ["--resume", "c-1", "<prompt 继续。>"] });
    expect(t.calls("pty_kill")).toEqual([{ pid: 7 }]);
    const tabs = t.store.getSnapshot().tabs;
    expect(tabs.map((tab) => tab.key)).not.toContain(first);
    expect(tabs).toHaveLength(1);
    expect(tabs[0]!.note).toEqual({ key: "rotation.switched", vars: { name: "B" } });
    // The resumed agent is watched too: its own refusal rotates again.
    await t.print(8, CLAUDE_REFUSAL);
    expect(t.calls("log_rotation")).toHaveLength(2);
    t.store.stop();
  });

  it("a new session of Codex: the session the tab started is found and resumed", async () => {
    let listed = [{ id: "old" }];
    const t = setup("codex", true, { list_provider_sessions: () => listed });
    await startAgent(t.store, { id: "codex", name: "Codex" }, "/p");
    await flush();
    expect(t.calls("pty_spawn")[0]).toMatchObject({ file: "codex", args: [] });
    listed = [{ id: "new" }, { id: "old" }];
    await t.print(7, CODEX_REFUSAL);
    expect(t.calls("switch_codex_api_profile")).toEqual([{ id: "p-b" }]);
    expect(t.calls("log_rotation")[0]).toMatchObject({ toolId: "codex", sessionId: "new", outcome: "switched" });
    expect(t.calls("pty_spawn")[1]).toMatchObject({ file: "codex", args: ["resume", "new", "<prompt 继续。>"] });
    t.store.stop();
  });

  it.each(["-y --mdns", "!rm x", "/clear\n!rm x"])("the resume prompt %j reaches the agent only as the row wrote it", async (prompt) => {
    const t = setup("claude-code", true, {
      get_rotation_config: () => ({ workspace_id: "local", tool_id: "claude-code", enabled: true, max_switches_per_hour: 3, resume_prompt: prompt, preflight_check: false, proactive_enabled: false, proactive_threshold: 95 }),
    });
    await startAgent(t.store, { id: "claude-code", name: "Claude Code" }, "/p", "c-1");
    await flush();
    await t.print(7, CLAUDE_REFUSAL);
    expect(t.calls("get_spawn_config")[1]).toMatchObject({ opts: { initial_prompt: prompt } });
    // No "--" and no word of the prompt's own: the window runs exactly the row's command line.
    expect(t.calls("pty_spawn")[1]).toMatchObject({ args: ["--resume", "c-1", `<prompt ${prompt}>`] });
    t.store.stop();
  });

  it("a resume prompt the row refuses starts nothing and the tab says why", async () => {
    const refusal = "启动参数的取值「--version」以 - 开头，Claude Code 会把它当成选项，未启动";
    const t = setup("claude-code", true, {
      get_rotation_config: () => ({ workspace_id: "local", tool_id: "claude-code", enabled: true, max_switches_per_hour: 3, resume_prompt: "--version", preflight_check: false, proactive_enabled: false, proactive_threshold: 95 }),
      get_spawn_config: ({ opts }) => {
        if ((opts as { initial_prompt?: string }).initial_prompt !== undefined) throw refusal;
        return { command: "claude", args: ["--resume", "c-1"], env: {}, cwd: "/p" };
      },
    });
    const key = await startAgent(t.store, { id: "claude-code", name: "Claude Code" }, "/p", "c-1");
    await flush();
    await t.print(7, CLAUDE_REFUSAL);
    // The window does not start the agent another way: the old tab stays, saying why.
    expect(t.calls("pty_spawn")).toHaveLength(1);
    expect(JSON.stringify(t.store.getSnapshot().tabs.find((tab) => tab.key === key)!.note)).toContain("--version");
    t.store.stop();
  });

  it("without rotation the tab stays and says why", async () => {
    const t = setup("claude-code", false);
    const key = await startAgent(t.store, { id: "claude-code", name: "Claude Code" }, "/p", "c-1");
    await flush();
    await t.print(7, CLAUDE_REFUSAL);
    expect(t.calls("switch_api_profile")).toEqual([]);
    expect(t.calls("pty_spawn")).toHaveLength(1);
    expect(t.store.getSnapshot().tabs.find((tab) => tab.key === key)!.note).toEqual({ key: "rotation.none", vars: { reason: "disabled" } });
    t.store.stop();
  });

  it("over the proactive threshold the agent starts on the next profile", async () => {
    const t = setup("claude-code", true, {
      get_rotation_config: () => ({ workspace_id: "local", tool_id: "claude-code", enabled: true, max_switches_per_hour: 3, resume_prompt: "", preflight_check: false, proactive_enabled: true, proactive_threshold: 90 }),
      get_profile_quota_usage: () => ({ usedPercent: 97, resetsAt: null, detail: "额度快照已用 97%" }),
    });
    await startAgent(t.store, { id: "claude-code", name: "Claude Code" }, "/p", "c-1");
    await flush();
    expect(t.calls("log_rotation")[0]).toMatchObject({ trigger: "proactive", outcome: "switched", toProfile: "p-b" });
    // Switched before the start: the agent runs once, resumed without a prompt.
    expect(t.calls("pty_spawn")).toEqual([expect.objectContaining({ args: ["--resume", "c-1"] })]);
    expect(t.calls("mark_profile_cooling")).toEqual([]);
    t.store.stop();
  });
});
