import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { BATCH_EVENT, type QueuedSubmission } from "../src/codex/api";
import { CodexChatView } from "../src/codex/CodexChatView";
import { RulesPanel } from "../src/codex/RulesPanel";
import { I18nProvider, LANGUAGE_STORAGE_KEY } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeBridge, type FakeHandler } from "../src/ipc/bridge";

const flush = () => act(async () => {});

const text = (t: string) => ({ type: "text", text: t, text_elements: [] });
const queued = (id: string, t: string): QueuedSubmission => ({ id, input: [text(t)], clientUserMessageId: `c-${id}` });

function setup(handlers: Record<string, FakeHandler> = {}) {
  localStorage.setItem(LANGUAGE_STORAGE_KEY, "en");
  let queue: QueuedSubmission[] = [];
  const fake = createFakeBridge("main", {
    codex_thread_list: () => ({ data: [{ id: "th-1", preview: "fix the build", cwd: "/w/app" }] }),
    codex_thread_resume: ({ threadId }) => ({ thread: { id: threadId, cwd: "/w/app" } }),
    codex_thread_start: () => ({ thread: { id: "th-new" } }),
    codex_thread_send: () => ({ turn: { id: "tu-1" } }),
    codex_model_list: () => ({
      data: [
        { id: "m1", model: "swift-1", displayName: "Swift 1", isDefault: true },
        { id: "m2", model: "deep-2", displayName: "Deep 2" },
        { id: "m3", model: "secret-3", displayName: "Secret 3", hidden: true },
      ],
      nextCursor: null,
    }),
    codex_account_rate_limits_read: () => ({
      rateLimits: { primary: { usedPercent: 30, windowDurationMins: 300, resetsAt: null }, secondary: null },
    }),
    codex_account_usage_read: () => ({ summary: { lifetimeTokens: 1200, peakDailyTokens: null, currentStreakDays: null } }),
    codex_thread_queue_list: () => ({ data: queue, nextCursor: null }),
    codex_thread_queue_add: ({ params }) => {
      const p = params as { input: { text: string }[] };
      const q = queued(`q${queue.length + 1}`, p.input[0]!.text);
      queue = [...queue, q];
      return { queuedSubmission: q };
    },
    codex_thread_queue_reorder: ({ queuedSubmissionIds }) => {
      const ids = queuedSubmissionIds as string[];
      queue = ids.map((id) => queue.find((q) => q.id === id)!);
      return {};
    },
    codex_thread_queue_delete: ({ queuedSubmissionId }) => {
      queue = queue.filter((q) => q.id !== queuedSubmissionId);
      return { deleted: true };
    },
    codex_thread_queue_update: ({ queuedSubmissionId, params }) => {
      const p = params as { input: { text: string }[] };
      queue = queue.map((q) => (q.id === queuedSubmissionId ? queued(q.id, p.input[0]!.text) : q));
      return { queuedSubmission: queue[0] };
    },
    codex_approval_decide: () => ({ status: "sent", method: "execCommandApproval" }),
    codex_approval_rule_create: ({ commandPrefix }) => ({ id: 1, commandPrefix }),
    codex_approval_rules_list: () => [],
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider>
      <CodexChatView />
    </I18nProvider>,
  );
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return {
    fake,
    calls,
    setQueue: (q: QueuedSubmission[]) => {
      queue = q;
    },
  };
}

async function openThread() {
  await flush();
  fireEvent.click(screen.getByRole("button", { name: "fix the build" }));
  await flush();
}

const batch = (fake: FakeBridge, items: unknown[]) => act(() => fake.emit(BATCH_EVENT, { generation: 1, seq: 1, items }));

const approvalRequest = (id: number | string, command: string) => ({
  type: "request",
  id,
  method: "item/commandExecution/requestApproval",
  approvalKind: "commandExecution",
  params: { threadId: "th-1", command, cwd: "/w/app" },
});

describe("codex approval dialog", () => {
  it.each([
    ["Allow once", "allow"],
    ["Allow for this session", "allowForSession"],
    ["Deny", "deny"],
  ])("%s answers the request with %s and closes", async (label, decision) => {
    const { fake, calls } = setup();
    await openThread();
    await batch(fake, [approvalRequest(7, "npm test")]);
    const dialog = screen.getByTestId("codex-approval");
    expect(within(dialog).getByText("npm test")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: label }));
    await flush();
    expect(calls("codex_approval_decide")).toEqual([{ id: 7, decision, rejection: null }]);
    expect(calls("codex_approval_rule_create")).toEqual([]);
    expect(screen.queryByTestId("codex-approval")).toBeNull();
  });

  it("denies on Escape and shows the next waiting request", async () => {
    const { fake, calls } = setup();
    await openThread();
    await batch(fake, [approvalRequest("a", "make"), approvalRequest("b", "make install")]);
    fireEvent.keyDown(screen.getByTestId("codex-approval"), { key: "Escape" });
    await flush();
    expect(calls("codex_approval_decide")).toEqual([{ id: "a", decision: "deny", rejection: null }]);
    expect(within(screen.getByTestId("codex-approval")).getByText("make install")).toBeTruthy();
  });

  it("saves a rule with the edited prefix before allowing, and refuses a shell on its own", async () => {
    const { fake, calls } = setup();
    await openThread();
    await batch(fake, [approvalRequest(3, "bash -lc 'npm test'")]);
    const dialog = screen.getByTestId("codex-approval");
    const prefix = within(dialog).getByLabelText("Command prefix the rule allows") as HTMLInputElement;
    const always = within(dialog).getByRole("button", { name: "Always allow (save as rule)" }) as HTMLButtonElement;
    expect(prefix.value).toBe("bash -lc 'npm test'");
    fireEvent.change(prefix, { target: { value: "bash -lc" } });
    expect(always.disabled).toBe(true);
    expect(within(dialog).getByText(/cannot be a rule/)).toBeTruthy();
    fireEvent.change(prefix, { target: { value: "bash -lc 'npm" } });
    fireEvent.click(always);
    await flush();
    expect(calls("codex_approval_rule_create")).toEqual([{ id: 3, decision: "allow", commandPrefix: "bash -lc 'npm", anyDirectory: false }]);
    expect(calls("codex_approval_decide")).toEqual([{ id: 3, decision: "allow", rejection: null }]);
    const order = fake.calls.map((c) => c.cmd).filter((c) => c.startsWith("codex_approval_"));
    expect(order).toEqual(["codex_approval_rule_create", "codex_approval_decide"]);
  });

  it("keeps the request open and shows the back end's text when the answer fails", async () => {
    const { fake } = setup({
      codex_approval_decide: () => {
        throw "应用服务器未运行";
      },
    });
    await openThread();
    await batch(fake, [approvalRequest(9, "ls")]);
    fireEvent.click(screen.getByRole("button", { name: "Allow once" }));
    await flush();
    expect(screen.getByTestId("codex-approval")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("应用服务器未运行");
  });
});

describe("codex approval rules panel", () => {
  const rule = (id: number, prefix: string, enabled: boolean) => ({
    id,
    commandPrefix: prefix,
    cwd: id === 1 ? "/w/app" : "",
    decision: "allow",
    sample: prefix,
    enabled,
    hitCount: id,
    lastHitAt: null,
    createdAt: "",
    updatedAt: "",
  });

  function renderPanel() {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, "en");
    let rules = [rule(1, "npm test", true), rule(2, "cargo build", false)];
    const fake = createFakeBridge("main", {
      codex_approval_rules_list: () => rules,
      codex_approval_rule_set_enabled: ({ id, enabled }) => {
        rules = rules.map((r) => (r.id === id ? { ...r, enabled: enabled as boolean } : r));
        return true;
      },
      codex_approval_rule_delete: ({ id }) => {
        rules = rules.filter((r) => r.id !== id);
        return true;
      },
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <RulesPanel onClose={() => {}} />
      </I18nProvider>,
    );
    return (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  const rows = () => within(screen.getByRole("list", { name: "Approval rules" })).getAllByRole("listitem");

  it("lists rules with their directory and switches one off", async () => {
    const calls = renderPanel();
    await flush();
    expect(rows().map((r) => r.textContent)).toEqual([
      expect.stringContaining("npm test /w/app used 1 times"),
      expect.stringContaining("cargo build any directory"),
    ]);
    const boxes = rows().map((r) => within(r).getByRole("checkbox") as HTMLInputElement);
    expect(boxes.map((b) => b.checked)).toEqual([true, false]);
    fireEvent.click(boxes[0]!);
    await flush();
    expect(calls("codex_approval_rule_set_enabled")).toEqual([{ id: 1, enabled: false }]);
    expect((within(rows()[0]!).getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
  });

  it("removes a rule only after the question, and Keep leaves it", async () => {
    const calls = renderPanel();
    await flush();
    fireEvent.click(within(rows()[1]!).getByRole("button", { name: "Remove" }));
    const question = screen.getByText(/Remove the rule for "cargo build"/);
    expect(document.activeElement?.textContent).toBe("Keep");
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    expect(calls("codex_approval_rule_delete")).toEqual([]);
    expect(question.isConnected).toBe(false);
    fireEvent.click(within(rows()[1]!).getByRole("button", { name: "Remove" }));
    const confirm = screen.getByText(/Remove the rule for/).closest("[role=dialog]") as HTMLElement;
    fireEvent.click(within(confirm).getByRole("button", { name: "Remove" }));
    await flush();
    expect(calls("codex_approval_rule_delete")).toEqual([{ id: 2 }]);
    expect(rows().length).toBe(1);
  });
});

describe("codex queue, model and meters", () => {
  it("queues a message while a turn runs and reorders, edits and removes entries", async () => {
    const { fake, calls } = setup();
    await openThread();
    const box = screen.getByLabelText("Message");
    fireEvent.change(box, { target: { value: "first" } });
    fireEvent.keyDown(box, { key: "Enter", ctrlKey: true });
    await flush();
    expect(calls("codex_thread_send").length).toBe(1);
    // The turn runs now: Ctrl+Enter queues instead of sending.
    for (const m of ["second", "third"]) {
      fireEvent.change(box, { target: { value: m } });
      fireEvent.keyDown(box, { key: "Enter", ctrlKey: true });
      await flush();
    }
    expect(calls("codex_thread_send").length).toBe(1);
    expect(calls("codex_thread_queue_add").map((a) => [a.threadId, (a.params as { input: { text: string }[] }).input[0]!.text])).toEqual([
      ["th-1", "second"],
      ["th-1", "third"],
    ]);
    const ids = calls("codex_thread_queue_add").map((a) => (a.params as { clientUserMessageId: string }).clientUserMessageId);
    expect(new Set(ids).size).toBe(2);
    const entries = () => screen.getAllByTestId("codex-queued").map((e) => e.querySelector(".codex-queue-text")!.textContent);
    expect(entries()).toEqual(["second", "third"]);

    fireEvent.keyDown(screen.getAllByTestId("codex-queued")[1]!, { key: "ArrowUp", altKey: true });
    await flush();
    expect(calls("codex_thread_queue_reorder")).toEqual([{ threadId: "th-1", queuedSubmissionIds: ["q2", "q1"] }]);
    expect(entries()).toEqual(["third", "second"]);
    // Focus follows the moved entry, so holding Alt and pressing again keeps moving it.
    await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    expect(document.activeElement).toBe(screen.getAllByTestId("codex-queued")[0]);

    fireEvent.keyDown(screen.getAllByTestId("codex-queued")[0]!, { key: "Enter" });
    const edit = screen.getByTestId("codex-queue-edit");
    fireEvent.change(within(edit).getByLabelText("Message"), { target: { value: "third, reworded" } });
    fireEvent.click(within(edit).getByRole("button", { name: "Save" }));
    await flush();
    expect(calls("codex_thread_queue_update")).toEqual([
      { threadId: "th-1", queuedSubmissionId: "q2", params: { input: [text("third, reworded")] } },
    ]);
    expect(entries()).toEqual(["third, reworded", "second"]);

    fireEvent.keyDown(screen.getAllByTestId("codex-queued")[1]!, { key: "Delete" });
    fireEvent.click(within(screen.getByText(/Remove this queued message/).closest("[role=dialog]") as HTMLElement).getByRole("button", { name: "Remove" }));
    await flush();
    expect(calls("codex_thread_queue_delete")).toEqual([{ threadId: "th-1", queuedSubmissionId: "q1" }]);
    expect(entries()).toEqual(["third, reworded"]);

    // "Start next" waits for the running turn to end.
    const startNext = screen.getByRole("button", { name: "Start next" }) as HTMLButtonElement;
    expect(startNext.disabled).toBe(true);
    await batch(fake, [{ type: "notification", method: "turn/completed", params: { threadId: "th-1" } }]);
    expect(startNext.disabled).toBe(false);
  });

  it("reads the queue again when the app-server says it changed", async () => {
    const { fake, calls, setQueue } = setup();
    await openThread();
    const reads = calls("codex_thread_queue_list").length;
    setQueue([queued("q9", "from elsewhere")]);
    await batch(fake, [{ type: "notification", method: "thread/queue/changed", params: { threadId: "th-1" } }]);
    await flush();
    expect(calls("codex_thread_queue_list").length).toBe(reads + 1);
    expect(screen.getByTestId("codex-queued").textContent).toContain("from elsewhere");
  });

  it("offers the visible models and sends the chosen one with new threads and turns", async () => {
    const { calls } = setup();
    await flush();
    const picker = screen.getByTestId("codex-model");
    expect(picker.textContent).toBe("As configured for Codex");
    fireEvent.click(picker);
    expect(screen.getAllByRole("option").map((o) => [o.dataset.value, o.textContent])).toEqual([
      ["", "As configured for Codex"],
      ["swift-1", "Swift 1 (default)"],
      ["deep-2", "Deep 2"],
    ]);
    fireEvent.click(picker);
    fireEvent.click(screen.getByRole("button", { name: "fix the build" }));
    await flush();
    const box = screen.getByLabelText("Message");
    fireEvent.change(box, { target: { value: "as configured" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await flush();
    // Picked by keyboard: the first arrow opens the list, two more reach the third entry.
    for (const key of ["ArrowDown", "ArrowDown", "ArrowDown", "Enter"]) fireEvent.keyDown(picker, { key });
    expect(picker.textContent).toBe("Deep 2");
    fireEvent.change(box, { target: { value: "go deeper" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await flush();
    expect(calls("codex_thread_send").map((a) => a.params)).toEqual([
      { input: [text("as configured")] },
      { input: [text("go deeper")], model: "deep-2" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "New thread" }));
    await flush();
    expect(calls("codex_thread_start").map((a) => a.params)).toEqual([{ model: "deep-2" }]);
  });

  it("shows the rate limits read at start and moves the meters with the notices", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2025, 2, 14, 10, 0));
    const { fake } = setup();
    await openThread();
    const meter = () => screen.getByTestId("codex-meter-primary").querySelector("[role=meter]")!;
    expect(meter().getAttribute("aria-valuenow")).toBe("30");
    expect(screen.getByTestId("codex-meter-primary").textContent).toContain("5-hour window");
    const resetsAt = new Date(2025, 2, 14, 13, 0).getTime() / 1000;
    await batch(fake, [
      { type: "notification", method: "account/rateLimits/updated", params: { rateLimits: { primary: { usedPercent: 92, windowDurationMins: 300, resetsAt }, secondary: null } } },
      {
        type: "notification",
        method: "thread/tokenUsage/updated",
        params: {
          threadId: "th-1",
          turnId: "tu",
          tokenUsage: {
            total: { totalTokens: 50000, inputTokens: 0, cachedInputTokens: 0, outputTokens: 0, reasoningOutputTokens: 0 },
            last: { totalTokens: 32000, inputTokens: 0, cachedInputTokens: 0, outputTokens: 0, reasoningOutputTokens: 0 },
            modelContextWindow: 128000,
          },
        },
      },
    ]);
    expect(meter().getAttribute("aria-valuenow")).toBe("92");
    expect(screen.getByTestId("codex-meter-primary").dataset.level).toBe("warn");
    expect(screen.getByTestId("codex-meter-primary").textContent).toContain("Resets in 3 h · 13:00");
    expect(screen.getByTestId("codex-meter-context").querySelector("[role=meter]")!.getAttribute("aria-valuenow")).toBe("25");
  });

  it("says plainly when there are no limits to read", async () => {
    setup({
      codex_account_rate_limits_read: () => {
        throw "codex account authentication required to read rate limits";
      },
    });
    await flush();
    expect(screen.queryByTestId("codex-meter-primary")).toBeNull();
    expect(screen.getByLabelText("Usage and limits").textContent).toContain("authentication required");
  });

  it.each([
    ["an API key", "api_key", "this Codex signs in with an API key"],
    ["no sign-in", "none", "No Codex account is signed in"],
  ])("with %s says why there are no limits, without asking for them", async (_case, mode, words) => {
    const { calls } = setup({
      get_codex_auth_status: () => ({ mode, hasValidAuth: mode !== "none", authFileExists: true, authFilePath: "/h/.codex/auth.json", envApiKeyConflict: false }),
      codex_account_rate_limits_read: () => {
        throw '{"code":"OTHER","message":"请求 account/rateLimits/read 失败: [-32600] chatgpt authentication required to read rate limits"}';
      },
    });
    await flush();
    await flush();
    const usage = screen.getByLabelText("Usage and limits").textContent ?? "";
    expect(usage).toContain(words);
    expect(usage).not.toContain("-32600");
    expect(calls("codex_account_rate_limits_read")).toEqual([]);
  });
});

describe("codex skills and MCP", () => {
  it("lists skills and servers, with a start-up notice winning over the listed state", async () => {
    const { fake, calls } = setup({
      codex_skills_list: () => ({
        data: [
          {
            cwd: "/w/app",
            skills: [{ name: "release", description: "Cut a release", path: "/w/app/.codex/skills/release", scope: "repo", enabled: true }],
            errors: [{ path: "/w/app/.codex/skills/bad/SKILL.md", message: "missing name" }],
          },
        ],
      }),
      codex_mcp_server_status_list: () => ({
        data: [
          { name: "docs", runtimeStatus: "connected", tools: { search: {}, fetch: {} }, toolsError: null },
          { name: "git", runtimeStatus: "starting", tools: {}, toolsError: null },
        ],
        nextCursor: null,
      }),
    });
    await openThread();
    await batch(fake, [{ type: "notification", method: "mcpServer/startupStatus/updated", params: { name: "git", status: "failed", error: "exited with 127" } }]);
    fireEvent.click(screen.getByRole("button", { name: "Skills and MCP" }));
    await flush();
    expect(calls("codex_skills_list")).toEqual([{ params: { cwds: ["/w/app"] } }]);
    expect(calls("codex_mcp_server_status_list")).toEqual([{ params: { detail: "toolsAndAuthOnly", threadId: "th-1" } }]);
    const panel = screen.getByTestId("codex-tools");
    expect(within(panel).getByText("release")).toBeTruthy();
    expect(within(panel).getByText(/Could not read .*bad\/SKILL.md: missing name/)).toBeTruthy();
    expect(screen.getAllByTestId("codex-mcp-server").map((s) => s.textContent)).toEqual([
      "docs connected Tools: 2",
      "git failed Tools: 0exited with 127",
    ]);
    await batch(fake, [{ type: "notification", method: "skills/changed", params: {} }]);
    await flush();
    expect(calls("codex_skills_list").length).toBe(2);
  });
});

describe("codex threads and turns as a person sees them", () => {
  it("a new thread in \"~/app\" starts in the home folder's app, and is listed while Codex has not recorded it", async () => {
    const { calls } = setup({
      codex_thread_list: () => ({ data: [] }),
      "plugin:path|resolve_directory": () => "/home/ana",
    });
    await flush();
    expect(screen.getByTestId("codex-thread-list").textContent).toContain("No threads yet");
    fireEvent.change(screen.getByLabelText("Working directory"), { target: { value: "~/app" } });
    fireEvent.click(screen.getByTestId("codex-new-thread"));
    await flush();
    await flush();
    expect(calls("codex_thread_start")).toEqual([{ params: { cwd: "/home/ana/app" }, sessionId: null }]);
    // The list asks for every recorded conversation, not only the current provider's terminal ones.
    expect(calls("codex_thread_list")[0]).toEqual({
      params: { modelProviders: [], sourceKinds: ["cli", "vscode", "exec", "appServer"] },
    });
    const list = screen.getByTestId("codex-thread-list");
    expect(list.textContent).not.toContain("No threads yet");
    expect(within(list).getByRole("button").getAttribute("aria-current")).toBe("true");
  });

  it("a thread started here enters the session list with its first message, once", async () => {
    const { calls } = setup({
      codex_thread_start: () => ({ thread: { id: "th-new", cwd: "/w/new" } }),
      create_session: ({ input }) => ({ id: "s1", ...(input as object) }),
    });
    await flush();
    fireEvent.click(screen.getByTestId("codex-new-thread"));
    await flush();
    for (const message of ["add a health check\nwith details", "and tests"]) {
      fireEvent.change(screen.getByLabelText("Message"), { target: { value: message } });
      fireEvent.click(screen.getByRole("button", { name: "Send" }));
      await flush();
    }
    expect(calls("create_session")).toEqual([
      { input: { title: "add a health check", project_path: "/w/new", claude_session_id: "th-new", provider_id: "codex", model: null } },
    ]);
    // A thread resumed from the list is Codex's own record: nothing is entered for it.
    await openThread();
    fireEvent.change(screen.getByLabelText("Message"), { target: { value: "more" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await flush();
    expect(calls("create_session")).toHaveLength(1);
  });

  it("an existing thread opens with its earlier turns, and a streamed answer continues after them", async () => {
    const { fake } = setup({
      codex_thread_resume: ({ threadId }) => ({
        thread: {
          id: threadId,
          cwd: "/w/app",
          turns: [
            {
              id: "tu-0",
              status: "completed",
              items: [
                { type: "userMessage", id: "u0", clientId: null, content: [text("why does the build fail?"), { type: "localImage", path: "/w/shot.png" }] },
                { type: "reasoning", id: "r0", summary: [], content: ["hidden"] },
                { type: "commandExecution", id: "c0", command: "npm run build", aggregatedOutput: "error TS2304", exitCode: 2 },
                { type: "fileChange", id: "f0", changes: [{ path: "src/a.ts", kind: { type: "update", move_path: null }, diff: "" }] },
                { type: "agentMessage", id: "a0", text: "A missing import; fixed." },
                { type: "webSearch", id: "w0" },
              ],
            },
          ],
        },
      }),
    });
    await openThread();
    const shown = () => [...document.querySelectorAll(".codex-entries li")].map((li) => [li.getAttribute("data-kind"), li.textContent]);
    expect(shown()).toEqual([
      ["user", "why does the build fail?\n/w/shot.png"],
      ["commandOutput", "$ npm run build\nerror TS2304"],
      ["fileChangeOutput", "update src/a.ts"],
      ["agentMessage", "A missing import; fixed."],
    ]);
    await batch(fake, [{ type: "delta", chunk: { threadId: "th-1", itemId: "a1", kind: "agentMessage", index: null, text: "Next." } }]);
    expect(shown().at(-1)).toEqual(["agentMessage", "Next."]);
    expect(shown().length).toBe(5);
  });

  it("a turn shows progress, then the agent's error in words when it cannot reach its model", async () => {
    const { fake } = setup();
    await openThread();
    fireEvent.change(screen.getByLabelText("Message"), { target: { value: "hello" } });
    fireEvent.click(screen.getByText("Send"));
    await flush();
    expect(screen.getByTestId("codex-progress").textContent).toContain("Codex is working");
    await batch(fake, [
      { type: "notification", method: "error", params: { threadId: "th-1", error: { message: "Missing environment variable: `STAND_IN_KEY`." }, willRetry: false } },
      { type: "notification", method: "turn/completed", params: { threadId: "th-1", turn: { id: "tu-1", status: "failed", error: null } } },
    ]);
    expect(screen.queryByTestId("codex-progress")).toBeNull();
    expect(screen.getByTestId("codex-turn-error").textContent).toContain("Missing environment variable: `STAND_IN_KEY`.");
  });
});
