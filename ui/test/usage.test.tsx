import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { axisMoney, compactTokens, contextShare, heatmapWeeks, money, monthStarts, projectName } from "../src/usage/logic";
import type { TerminalStore } from "../src/terminals/store";
import { runningSessions, UsageView } from "../src/usage/UsageView";

const flush = () => act(async () => {});

const day = (date: string, cost: number) => ({ date, input_tokens: 100, output_tokens: 10, cost_usd: cost, cache_creation_tokens: 0, cache_read_tokens: 0 });
const overview = (cost: number, model: string) => ({
  total_input_tokens: 1111,
  total_output_tokens: 256,
  total_cache_creation_tokens: 1000,
  total_cache_read_tokens: 2100,
  total_cost_usd: cost,
  total_sessions: 2,
  total_messages: 5,
  daily_stats: [day("2026-03-01", 0.0054), day("2026-03-02", 0.030225)],
  monthly_stats: [{ month: "2026-03", input_tokens: 1111, output_tokens: 256, cost_usd: cost, cache_creation_tokens: 1000, cache_read_tokens: 2100 }],
  project_stats: [{ project: "/home/u/app", input_tokens: 1, output_tokens: 1, cost_usd: cost, session_count: 2 }],
  session_stats: [{ session_id: "s1", title: "kiwi one", project: "/home/u/app", input_tokens: 1, output_tokens: 1, cache_creation_tokens: 0, cache_read_tokens: 0, total_cost_usd: cost, message_count: 3, last_modified: "", model }],
  model_stats: [{ model, input_tokens: 1, output_tokens: 1, cost_usd: cost, session_count: 1 }],
});
const live = {
  provider_id: "codex",
  turn_input_tokens: 10, turn_output_tokens: 4, turn_cache_creation_tokens: 0, turn_cache_read_tokens: 0, turn_cost_usd: 0.000085,
  session_input_tokens: 10, session_output_tokens: 4, session_cache_creation_tokens: 0, session_cache_read_tokens: 0, session_cost_usd: 0.000085,
  context_tokens: 10, context_window: 100, model: "gpt-5.4", today_cost_usd: 0.000085, cost_is_estimate: true, cost_available: true, turn_count: 1,
};
const session = (id: string, provider: string, ref: string | null, status = "active") => ({
  id, title: `Session ${id}`, project_path: "/home/u/app", status, claude_session_id: ref, provider_id: provider,
});

describe("usage logic", () => {
  it("fills the heat map by weeks from Monday and grades the busiest days", () => {
    const today = new Date(2026, 2, 4); // a Wednesday
    const weeks = heatmapWeeks([{ date: "2026-03-02", count: 4 }, { date: "2026-03-03", count: 1 }], 7, today);
    expect(weeks.every((w) => w.length === 7)).toBe(true);
    expect(weeks[0]![0]!.date).toBe("2026-02-23");
    const cells = weeks.flat();
    expect(cells.find((c) => c.date === "2026-03-02")!.level).toBe(4);
    expect(cells.find((c) => c.date === "2026-03-03")!.level).toBe(1);
    expect(cells.find((c) => c.date === "2026-03-01")!.level).toBe(0);
    expect(cells.find((c) => c.date === "2026-03-05")!.future).toBe(true);
    expect(weeks.at(-1)!.at(-1)!.date).toBe("2026-03-08");
    // A month's name over the first column and over each column whose Monday starts another month.
    expect(monthStarts(weeks)).toEqual([1, 2]);
    const year = heatmapWeeks([], 365, today);
    const labels = monthStarts(year).filter((m) => m !== null);
    expect(labels).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2]);
  });

  it("writes counts, money and names the way the cards show them", () => {
    for (const [n, text] of [[999, "999"], [1000, "1.0K"], [2_500_000, "2.5M"], [3e9, "3.0B"]] as const) expect(compactTokens(n)).toBe(text);
    expect(money(0)).toBe("$0.00");
    expect(money(0.000185)).toBe("$0.0002");
    expect(money(12.345)).toBe("$12.35");
    expect([0, 0.00015, 0.0002, 1.5].map(axisMoney)).toEqual(["$0", "$0.00015", "$0.0002", "$1.50"]);
    expect(projectName("/home/u/app/")).toBe("app");
    expect(projectName("C:\\work\\b")).toBe("b");
    expect(contextShare(50, 0)).toBeNull();
    expect(contextShare(50, 200)).toBe(25);
  });
});

describe("the Usage view", () => {
  beforeEach(() => {
    localStorage.setItem("app-language", "en");
    // jsdom draws nothing; the charts step aside and the tables carry the figures.
    HTMLCanvasElement.prototype.getContext = (() => null) as unknown as HTMLCanvasElement["getContext"];
  });

  function setup(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const fake = createFakeBridge("main", {
      get_token_stats: () => overview(0.035625, "Claude Opus 4"),
      get_codex_token_stats: () => overview(1.523855, "gpt-5.4"),
      get_dashboard_stats: () => ({ today_sessions: 1, week_sessions: 2, month_sessions: 3, total_sessions: 4, active_sessions: 1, streak_days: 5, total_snippets: 0, top_snippet_title: null, top_projects: [] }),
      get_activity_heatmap: () => [],
      list_sessions: () => [session("a", "codex", "abc"), session("b", "claude-code", "s9", "closed"), session("c", "gemini", null)],
      get_live_session_usage: () => live,
      claude_chat_status: () => [],
      ...handlers,
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <UsageView />
      </I18nProvider>,
    );
    return fake;
  }

  it("shows the totals of each agent and counts afresh on request", async () => {
    const fake = setup();
    await flush();
    const stats = screen.getByTestId("usage-stats");
    expect(stats.textContent).toContain("$0.04");
    expect(stats.textContent).toContain("1.1K");
    // Totals from two sources: each card says which one it counts.
    const source = (label: string) =>
      [...stats.querySelectorAll<HTMLElement>(".usage-card")].find((c) => c.querySelector("dt")!.textContent === label)!.dataset.source;
    expect([source("Total cost"), source("Input tokens"), source("Sessions"), source("Messages")]).toEqual(["kept", "kept", "disk", "disk"]);
    expect(screen.getByTestId("usage-sources").textContent).toMatch(/including transcripts deleted since; sessions, messages and the daily chart count the transcripts on disk/);
    expect(within(screen.getByTestId("usage-models")).getByText(/Claude Opus 4/)).toBeTruthy();
    // A session is named by its listing's title, its id kept beside it.
    expect(within(screen.getByTestId("usage-sessions")).getByText("kiwi one").getAttribute("title")).toBe("s1");
    fireEvent.click(screen.getByRole("radio", { name: "Codex" }));
    await flush();
    expect(screen.getByTestId("usage-stats").textContent).toContain("$1.52");
    expect(screen.getByTestId("usage-stats").textContent).toContain("estimates");
    fireEvent.click(screen.getByText("Count again"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "get_codex_token_stats").map((c) => c.args.forceRefresh)).toEqual([false, true]);
  });

  it("says what to do when there is nothing to count, and shows a back-end error as it is", async () => {
    setup({
      get_token_stats: () => ({ ...overview(0, "x"), total_sessions: 0, monthly_stats: [] }),
      get_codex_token_stats: () => {
        throw "未找到 /h/.codex 目录，请确认已安装 Claude Code CLI";
      },
    });
    await flush();
    expect(screen.getByTestId("usage-empty").textContent).toContain("Claude Code");
    fireEvent.click(screen.getByRole("radio", { name: "Codex" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("The /h/.codex folder was not found; check that the Claude Code CLI is installed");
  });

  const chat = (key: string, phase: string, ref: string | null) => ({ sessionKey: key, phase, claudeSessionId: ref, cwd: "/home/u/app" });

  it("counts as running only the sessions whose process runs, and asks their live usage with the agent's own id", async () => {
    // Three library rows say "active" (imported, or left from a chat); only one chat's process runs.
    const fake = setup({
      list_sessions: () => [session("a", "codex", "abc"), session("b", "claude-code", "s9"), session("c", "gemini", null)],
      claude_chat_status: () => [chat("k1", "ready", "s9"), chat("k2", "exited", "s8"), chat("k3", "hibernated", "s7")],
    });
    await flush();
    const calls = fake.calls.filter((c) => c.cmd === "get_live_session_usage");
    expect(calls.map((c) => c.args)).toEqual([{ providerId: "claude-code", sessionRef: "s9", projectPath: "/home/u/app" }]);
    const panel = screen.getByTestId("usage-live");
    expect(panel.textContent).toContain("Session b");
    expect(panel.textContent).not.toContain("Session a");
    expect(panel.textContent).toContain("≈$0.0001");
    expect(panel.textContent).toContain("(10%)");
    const activity = screen.getByTestId("usage-activity");
    expect(activity.textContent).toContain("5 days");
    // The dashboard's count of running sessions is the live one.
    const card = within(activity).getByText("Running").parentElement!;
    expect(card.textContent).toBe("Running1");
  });

  it("a terminal's agent runs its resumed conversation, or the folder's newest until it names one", async () => {
    const fake = createFakeBridge("main", {
      list_sessions: () => [session("r", "claude-code", "res-1")],
      claude_chat_status: () => [],
      list_provider_sessions: ({ providerId }) => (providerId === "codex" ? [{ id: "newest" }, { id: "older" }] : []),
    });
    setFallbackBridge(fake);
    const terminals = {
      runningAgents: () => [
        { providerId: "claude-code", projectPath: "/w/a", sessionRef: "res-1", title: "Claude Code · a" },
        { providerId: "codex", projectPath: "/w/b", sessionRef: null, title: "Codex · b" },
        { providerId: "gemini", projectPath: "/w/c", sessionRef: null, title: "Gemini · c" },
      ],
    } as unknown as TerminalStore;
    const running = await runningSessions(terminals);
    expect(running.map((r) => [r.title, r.providerId, r.ref, r.project])).toEqual([
      ["Session r", "claude-code", "res-1", "/w/a"],
      ["Codex · b", "codex", "newest", "/w/b"],
      ["Gemini · c", "gemini", null, "/w/c"],
    ]);
  });

  it("lists a conversation two processes report once", async () => {
    setFallbackBridge(
      createFakeBridge("main", {
        list_sessions: () => [session("c", "claude-code", "s1")],
        // The chat resumed beside its old process: both report the same conversation.
        claude_chat_status: () => [chat("k1", "ready", "s1"), chat("k2", "responding", "s1")],
        list_provider_sessions: () => [{ id: "s1" }, { id: "s0" }],
      }),
    );
    const terminals = {
      // A Claude Code tab in the chat's folder that has not named its conversation yet.
      runningAgents: () => [{ providerId: "claude-code", projectPath: "/home/u/app", sessionRef: null, title: "Claude Code · app" }],
    } as unknown as TerminalStore;
    const running = await runningSessions(terminals);
    expect(running.map((r) => [r.title, r.ref])).toEqual([
      ["Session c", "s1"],
      ["Claude Code · app", "s0"],
    ]);
  });

  it("draws only the running rows in view", async () => {
    const many = Array.from({ length: 400 }, (_, i) => chat(`k${i}`, "responding", `s${i}`));
    setup({ list_sessions: () => [], claude_chat_status: () => many });
    await flush();
    await flush();
    const list = screen.getByTestId("usage-live-rows");
    const drawn = list.querySelectorAll("li.virtual-row").length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(40);
    expect(within(screen.getByTestId("usage-activity")).getByText("Running").parentElement!.textContent).toBe("Running400");
  });

  it("previews the report, copies it and saves it where the user chose", async () => {
    let copied = "";
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void (copied = t) }, configurable: true });
    const fake = setup({
      preview_report: () => "# AI 使用报告\n\n| 指标 | 数值 |\n|------|------|\n| 活跃天数 | 2 天 |\n",
      "plugin:dialog|save": () => "/tmp/report.md",
      generate_report: () => null,
    });
    await flush();
    const report = screen.getByTestId("usage-report");
    fireEvent.change(within(report).getByLabelText("From"), { target: { value: "2026-03-01" } });
    fireEvent.change(within(report).getByLabelText("To"), { target: { value: "2026-03-05" } });
    fireEvent.click(within(report).getByText("Preview"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "preview_report")!.args).toEqual({ startDate: "2026-03-01", endDate: "2026-03-05" });
    // The Markdown renderer is fetched with the first report shown.
    await waitFor(() => expect(report.querySelector("table")).toBeTruthy());
    fireEvent.click(within(report).getByText("Copy"));
    await flush();
    expect(copied).toContain("# AI 使用报告");
    fireEvent.click(within(report).getByText("Save as a file…"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "generate_report")!.args).toEqual({ startDate: "2026-03-01", endDate: "2026-03-05", savePath: "/tmp/report.md" });
    expect(within(report).getByRole("status").textContent).toContain("/tmp/report.md");
  });
});
