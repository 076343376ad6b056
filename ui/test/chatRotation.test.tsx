import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { StreamItem } from "../src/api/claudeChat";
import { ChatView } from "../src/chat/ChatView";
import { isQuotaLimitText } from "../src/rotation/rotation";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";

const flush = () => act(async () => {});
const ev = (event: Record<string, unknown>): StreamItem => ({ kind: "event", event });
const quotaEnd = ev({ type: "result", subtype: "success", is_error: true, result: "Claude AI usage limit reached|1767225600", session_id: "s-1" });

function setup(config: { enabled: boolean; preflight_check: boolean; proactive_enabled?: boolean; proactive_threshold?: number }, extra: Record<string, FakeHandler> = {}) {
  const fake = createFakeBridge("main", {
    claude_chat_start: ({ req }) => ({ ...(req as object), phase: "ready", generation: 1, pid: 7, claudeSessionId: null, model: null, permissionMode: "default", lastError: null, lastExit: null }),
    claude_chat_send_content: () => null,
    claude_chat_close: () => null,
    get_rotation_config: () => ({ workspace_id: "local", tool_id: "claude-code", max_switches_per_hour: 3, resume_prompt: "", proactive_enabled: false, proactive_threshold: 95, ...config }),
    list_api_profiles_in_workspace: () => [{ id: "p-a", name: "A", is_active: true }, { id: "p-b", name: "B", is_active: false }],
    quota_mark_exhausted: () => ({ registered: true, monitorEnabled: true }),
    pick_next_rotation_profile: () => ({ profileId: "p-b", profileName: "B", reason: "ok", switchesLastHour: 0 }),
    preflight_rotation_profile: () => true,
    mark_profile_cooling: () => null,
    switch_api_profile: () => null,
    log_rotation: () => null,
    get_default_resume_prompt: () => "继续。",
    ...extra,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage="en">
      <ChatView />
    </I18nProvider>,
  );
  return fake;
}

async function startAndHitTheLimit(fake: ReturnType<typeof setup>) {
  fireEvent.change(document.getElementById("chat-project")!, { target: { value: "/work/app" } });
  fireEvent.click(screen.getByTestId("chat-start"));
  await flush();
  const key = (fake.calls.find((c) => c.cmd === "claude_chat_start")!.args.req as { sessionKey: string }).sessionKey;
  act(() => fake.emit("claude-stream:batch", { sessionKey: key, generation: 1, seq: 1, items: [ev({ type: "system", subtype: "init", session_id: "s-1" }), quotaEnd] }));
  for (let i = 0; i < 6; i += 1) await flush();
  return key;
}

describe("rotation after a used-up quota", () => {
  it("switches to the next profile, logs it and resumes the session with the resume prompt", async () => {
    const fake = setup({ enabled: true, preflight_check: true });
    const first = await startAndHitTheLimit(fake);
    const cmds = fake.calls.map((c) => c.cmd);
    expect(cmds).toContain("quota_mark_exhausted");
    expect(fake.calls.find((c) => c.cmd === "preflight_rotation_profile")?.args).toEqual({ profileId: "p-b" });
    expect(fake.calls.find((c) => c.cmd === "mark_profile_cooling")?.args).toMatchObject({ profileId: "p-a" });
    expect(fake.calls.find((c) => c.cmd === "switch_api_profile")?.args).toEqual({ id: "p-b" });
    expect(fake.calls.find((c) => c.cmd === "log_rotation")?.args).toMatchObject({
      toolId: "claude-code", sessionId: "s-1", fromProfile: "p-a", toProfile: "p-b", trigger: "quota", outcome: "switched",
    });
    expect(fake.calls.find((c) => c.cmd === "claude_chat_close")?.args).toEqual({ sessionKey: first, forget: false });
    const starts = fake.calls.filter((c) => c.cmd === "claude_chat_start");
    expect(starts).toHaveLength(2);
    const resumed = starts[1]!.args.req as { sessionKey: string; resumeSessionId?: string };
    expect(resumed.resumeSessionId).toBe("s-1");
    expect(fake.calls.filter((c) => c.cmd === "claude_chat_send_content").map((c) => c.args)).toEqual([
      { sessionKey: resumed.sessionKey, parts: [{ kind: "text", text: "继续。" }] },
    ]);
    expect(screen.getByTestId("chat-rotation").textContent).toContain("“B”");
  });

  it.each([
    ["rotation off", { enabled: false, preflight_check: true }, {}, "disabled", 0],
    ["every candidate used up", { enabled: true, preflight_check: true },
      { pick_next_rotation_profile: () => ({ profileId: null, profileName: null, reason: "exhausted", switchesLastHour: 0 }) }, "exhausted", 1],
  ] as const)("%s: no switch, the reason is shown", async (_n, config, extra, reason, logs) => {
    const fake = setup(config, extra as Record<string, FakeHandler>);
    await startAndHitTheLimit(fake);
    expect(fake.calls.filter((c) => c.cmd === "switch_api_profile")).toEqual([]);
    expect(fake.calls.filter((c) => c.cmd === "log_rotation")).toHaveLength(logs);
    expect(screen.getByTestId("chat-rotation").textContent).toContain(reason);
  });

  it("a finished turn over the proactive threshold switches without a resume prompt", async () => {
    const fake = setup({ enabled: true, preflight_check: false, proactive_enabled: true, proactive_threshold: 90 }, {
      get_profile_quota_usage: () => ({ usedPercent: 96, resetsAt: null, detail: "额度快照已用 96%" }),
    });
    fireEvent.change(document.getElementById("chat-project")!, { target: { value: "/work/app" } });
    fireEvent.click(screen.getByTestId("chat-start"));
    await flush();
    const key = (fake.calls.find((c) => c.cmd === "claude_chat_start")!.args.req as { sessionKey: string }).sessionKey;
    const done = ev({ type: "result", subtype: "success", is_error: false, result: "ok", session_id: "s-1" });
    act(() => fake.emit("claude-stream:batch", { sessionKey: key, generation: 1, seq: 1, items: [ev({ type: "assistant", message: { id: "m", content: [{ type: "text", text: "ok" }] } }), done] }));
    for (let i = 0; i < 8; i += 1) await flush();
    expect(fake.calls.find((c) => c.cmd === "log_rotation")?.args).toMatchObject({ trigger: "proactive", outcome: "switched", toProfile: "p-b" });
    expect(fake.calls.filter((c) => c.cmd === "mark_profile_cooling")).toEqual([]);
    expect(fake.calls.filter((c) => c.cmd === "quota_mark_exhausted")).toEqual([]);
    expect(fake.calls.filter((c) => c.cmd === "claude_chat_start")).toHaveLength(2);
    expect(fake.calls.filter((c) => c.cmd === "claude_chat_send_content")).toEqual([]);
  });

  it("tells quota texts from other failures", () => {
    for (const t of ["Claude AI usage limit reached|1767225600", "API Error: 429 rate_limit_error", "额度已用完"]) expect(isQuotaLimitText(t)).toBe(true);
    for (const t of ["API Error: 500 overloaded", "permission denied", null]) expect(isQuotaLimitText(t)).toBe(false);
  });
});
