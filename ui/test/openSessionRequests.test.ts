import { afterEach, describe, expect, it } from "vitest";
import { resetCapabilities } from "../src/api/capabilities";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { openLibrarySession } from "../src/mcp/openSessionRequests";
import type { TerminalStore } from "../src/terminals/store";
import { commandList } from "./helpers/commands";

const base = { title: "t", status: "closed", is_favorite: false, provider_id: "claude-code", workspace_id: "local" };

// The few store operations the request uses, recorded.
function stubStore() {
  const opened: { title: string; file: string; args: string[]; cwd?: string }[] = [];
  const live = new Set<string>();
  let active = "";
  const store = {
    session: (k: string) => (live.has(k) ? {} : undefined),
    activate: (k: string) => {
      active = k;
    },
    open: (r: { title: string; file: string; args: string[]; cwd?: string }) => {
      opened.push(r);
      const key = `t${opened.length}`;
      live.add(key);
      return key;
    },
    openShell: async (cwd: string) => store.open({ title: cwd, file: "/bin/sh", args: [], cwd }),
    markAgent: () => undefined,
  };
  return { store: store as unknown as TerminalStore, opened, live, active: () => active };
}

afterEach(() => setFallbackBridge(createFakeBridge()));

describe("open_session requests of agents", () => {
  it("resumes the session's agent in a new tab, then switches to that tab", async () => {
    resetCapabilities();
    const fake = createFakeBridge("main", {
      list_commands: () => commandList(["list_sessions", "get_spawn_config", "get_pty_env"]),
      list_sessions: () => [
        { ...base, id: "s1", project_path: "/p/a", claude_session_id: "c-1" },
        { ...base, id: "s2", project_path: "/p/b", claude_session_id: null },
        { ...base, id: "s3", project_path: null, claude_session_id: null },
        { ...base, id: "s4", project_path: "/p/r", claude_session_id: "c-4", workspace_id: "remote:h1" },
      ],
      get_spawn_config: ({ opts }) => ({ command: "claude", args: ["--resume", (opts as { resume_session_id: string }).resume_session_id], env: {}, cwd: "/p/a" }),
      get_pty_env: () => ({ TERM: "xterm-256color" }),
    });
    setFallbackBridge(fake);
    const s = stubStore();
    const tabs = new Map<string, string>();
    const key = await openLibrarySession(s.store, tabs, "s1");
    expect(s.opened[0]!.args).toEqual(["--resume", "c-1"]);
    expect(fake.calls.find((c) => c.cmd === "get_spawn_config")!.args).toMatchObject({
      providerId: "claude-code",
      opts: { project_path: "/p/a", mode: "resume", resume_session_id: "c-1" },
    });
    expect(await openLibrarySession(s.store, tabs, "s1")).toBe(key);
    expect(s.opened).toHaveLength(1);
    expect(s.active()).toBe(key);
    // Without a conversation to resume: a shell in the project.
    await openLibrarySession(s.store, tabs, "s2");
    expect(s.opened[1]!.cwd).toBe("/p/b");
    // Nothing to run here: no project, another machine's session, an unknown id.
    for (const id of ["s3", "s4", "nope"]) expect(await openLibrarySession(s.store, tabs, id)).toBeUndefined();
    expect(s.opened).toHaveLength(2);
    // A tab closed meanwhile is opened anew.
    s.live.delete(key!);
    await openLibrarySession(s.store, tabs, "s1");
    expect(s.opened).toHaveLength(3);
  });
});
