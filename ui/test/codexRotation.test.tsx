import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { BATCH_EVENT } from "../src/codex/api";
import { CodexChatView } from "../src/codex/CodexChatView";
import { I18nProvider, LANGUAGE_STORAGE_KEY } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";

const flush = () => act(async () => {});
const settle = async () => {
  for (let i = 0; i < 10; i += 1) await flush();
};

type Config = { enabled: boolean; preflight_check: boolean; proactive_enabled?: boolean; proactive_threshold?: number };

function setup(config: Config, extra: Record<string, FakeHandler> = {}) {
  localStorage.setItem(LANGUAGE_STORAGE_KEY, "en");
  const fake = createFakeBridge("main", {
    codex_thread_list: () => ({ data: [{ id: "th-1", preview: "fix the build", cwd: "/w/app" }] }),
    codex_thread_resume: ({ threadId }) => ({ thread: { id: threadId, cwd: "/w/app" } }),
    codex_thread_send: () => ({ turn: { id: "tu-1" } }),
    codex_model_list: () => ({ data: [], nextCursor: null }),
    codex_account_rate_limits_read: () => ({ rateLimits: null }),
    codex_account_usage_read: () => ({ summary: { lifetimeTokens: null, peakDailyTokens: null, currentStreakDays: null } }),
    codex_thread_queue_list: () => ({ data: [], nextCursor: null }),
    codex_appserver_restart: () => ({ running: true }),
    get_rotation_config: () => ({ workspace_id: "local", tool_id: "codex", max_switches_per_hour: 3, resume_prompt: "", proactive_enabled: false, proactive_threshold: 95, ...config }),
    list_api_profiles_in_workspace: () => [{ id: "p-a", name: "A", is_active: true }, { id: "p-b", name: "B", is_active: false }],
    quota_mark_exhausted: () => ({ registered: true, monitorEnabled: true }),
    pick_next_rotation_profile: () => ({ profileId: "p-b", profileName: "B", reason: "ok", switchesLastHour: 0 }),
    preflight_rotation_profile: () => true,
    mark_profile_cooling: () => null,
    switch_codex_api_profile: () => null,
    log_rotation: () => null,
    get_default_resume_prompt: () => "继续。",
    ...extra,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider>
      <CodexChatView />
    </I18nProvider>,
  );
  return fake;
}

/** Opens the thread, sends a message and ends the turn with the given notifications. */
async function runTurn(fake: ReturnType<typeof setup>, ending: unknown[]) {
  await flush();
  fireEvent.click(screen.getByRole("button", { name: "fix the build" }));
  await flush();
  fireEvent.change(screen.getByLabelText("Message"), { target: { value: "hello" } });
  fireEvent.click(screen.getByText("Send"));
  await flush();
  act(() => fake.emit(BATCH_EVENT, { generation: 1, seq: 1, items: ending }));
  await settle();
}

const failedOn = (message: string) => [
  { type: "notification", method: "error", params: { threadId: "th-1", error: { message }, willRetry: false } },
  { type: "notification", method: "turn/completed", params: { threadId: "th-1", turn: { id: "tu-1", status: "failed", error: null } } },
];
const USAGE_LIMIT = "You've hit your usage limit. Try again later.";
const finished = [{ type: "notification", method: "turn/completed", params: { threadId: "th-1", turn: { id: "tu-1", status: "completed" } } }];
const cmds = (fake: ReturnType<typeof setup>, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("rotation of a Codex thread", () => {
  it("a turn refused for a used-up quota switches Codex's profile, restarts the app-server and resumes the thread with the resume prompt", async () => {
    const fake = setup({ enabled: true, preflight_check: true });
    await runTurn(fake, failedOn(USAGE_LIMIT));
    expect(cmds(fake, "quota_mark_exhausted")).toEqual([{ toolId: "codex" }]);
    expect(cmds(fake, "pick_next_rotation_profile")[0]).toMatchObject({ toolId: "codex", currentProfileId: "p-a" });
    expect(cmds(fake, "preflight_rotation_profile")).toEqual([{ profileId: "p-b" }]);
    expect(cmds(fake, "mark_profile_cooling")[0]).toMatchObject({ profileId: "p-a" });
    expect(cmds(fake, "switch_codex_api_profile")).toEqual([{ id: "p-b" }]);
    expect(cmds(fake, "switch_api_profile")).toEqual([]);
    expect(cmds(fake, "log_rotation")).toEqual([
      expect.objectContaining({ toolId: "codex", sessionId: "th-1", fromProfile: "p-a", toProfile: "p-b", trigger: "quota", outcome: "switched" }),
    ]);
    // The restart comes after the switch (the new process reads the new key), the resume after the restart.
    const order = fake.calls.map((c) => c.cmd).filter((c) => ["switch_codex_api_profile", "codex_appserver_restart", "codex_thread_resume", "codex_thread_send"].includes(c));
    expect(order).toEqual(["codex_thread_resume", "codex_thread_send", "switch_codex_api_profile", "codex_appserver_restart", "codex_thread_resume", "codex_thread_send"]);
    expect(cmds(fake, "codex_thread_send")[1]).toEqual({ threadId: "th-1", params: { input: [{ type: "text", text: "继续。", text_elements: [] }] } });
    expect(screen.getByTestId("codex-rotation").textContent).toContain("“B”");
    expect(screen.getByTestId("codex-progress")).toBeTruthy();
  });

  it.each([
    ["rotation off", { enabled: false, preflight_check: true }, {}, "disabled", 0],
    ["every candidate used up", { enabled: true, preflight_check: true },
      { pick_next_rotation_profile: () => ({ profileId: null, profileName: null, reason: "exhausted", switchesLastHour: 0 }) }, "exhausted", 1],
    ["the only candidate fails its preflight", { enabled: true, preflight_check: true },
      { preflight_rotation_profile: () => false }, "preflight_failed", 3],
  ] as const)("%s: no switch, no restart, the reason is shown", async (_n, config, extra, reason, logs) => {
    const fake = setup(config, extra as Record<string, FakeHandler>);
    await runTurn(fake, failedOn(USAGE_LIMIT));
    expect(cmds(fake, "switch_codex_api_profile")).toEqual([]);
    expect(cmds(fake, "codex_appserver_restart")).toEqual([]);
    expect(cmds(fake, "log_rotation")).toHaveLength(logs);
    expect(cmds(fake, "codex_thread_send")).toHaveLength(1);
    expect(screen.getByTestId("codex-rotation").textContent).toContain(reason);
  });

  it("a turn that failed for another reason rotates nothing", async () => {
    const fake = setup({ enabled: true, preflight_check: true });
    await runTurn(fake, failedOn("stream disconnected before completion"));
    expect(cmds(fake, "pick_next_rotation_profile")).toEqual([]);
    expect(cmds(fake, "log_rotation")).toEqual([]);
    expect(screen.queryByTestId("codex-rotation")).toBeNull();
  });

  it("a finished turn over the proactive threshold switches and restarts without a resume prompt", async () => {
    const fake = setup({ enabled: true, preflight_check: false, proactive_enabled: true, proactive_threshold: 90 }, {
      get_profile_quota_usage: () => ({ usedPercent: 96, resetsAt: null, detail: "额度快照已用 96%" }),
    });
    await runTurn(fake, finished);
    expect(cmds(fake, "get_profile_quota_usage")).toEqual([{ toolId: "codex", profileId: "p-a" }]);
    expect(cmds(fake, "log_rotation")[0]).toMatchObject({ trigger: "proactive", outcome: "switched", toProfile: "p-b", detail: "额度快照已用 96%" });
    expect(cmds(fake, "mark_profile_cooling")).toEqual([]);
    expect(cmds(fake, "quota_mark_exhausted")).toEqual([]);
    expect(cmds(fake, "codex_appserver_restart")).toHaveLength(1);
    expect(cmds(fake, "codex_thread_send")).toHaveLength(1);
  });

  it("a finished turn under the threshold stays where it is", async () => {
    const fake = setup({ enabled: true, preflight_check: false, proactive_enabled: true, proactive_threshold: 90 }, {
      get_profile_quota_usage: () => ({ usedPercent: 40, resetsAt: null, detail: "额度快照已用 40%" }),
    });
    await runTurn(fake, finished);
    expect(cmds(fake, "pick_next_rotation_profile")).toEqual([]);
    expect(cmds(fake, "codex_appserver_restart")).toEqual([]);
  });
});
