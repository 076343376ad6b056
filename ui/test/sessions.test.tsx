import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { pick } from "./helpers/picker";
import { afterEach, describe, expect, it, vi } from "vitest";
import { formatAge, formatDateTime } from "../src/format";
import { I18nProvider, type Language } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { launchedHere, SessionsView } from "../src/sessions/SessionsView";
import { highlightParts, type Candidate, type ChatMessage, type Session } from "../src/sessions/types";

const flush = () => act(async () => {});

function session(id: string, over: Partial<Session> = {}): Session {
  return {
    id,
    title: `title ${id}`,
    project_path: "/work/app",
    is_favorite: false,
    is_locked: false,
    status: "closed",
    last_message: null,
    claude_session_id: `cli-${id}`,
    color: "#22c55e",
    provider_id: "claude-code",
    cli_args: null,
    has_memory: false,
    model: "",
    effort: null,
    forked_from_cli_session_id: null,
    workspace_id: "local",
    created_at: "2025-06-01 10:00:00",
    updated_at: "2025-06-01 10:00:00",
    deleted_at: null,
    binding_state: null,
    title_source: "user",
    ...over,
  };
}

const HISTORY: ChatMessage[] = [
  { role: "human", timestamp: "2025-06-01T10:00:00Z", blocks: [{ type: "text", text: "fix the parser" }] },
  {
    role: "assistant",
    timestamp: null,
    blocks: [
      { type: "thinking", text: "the tokenizer drops quotes" },
      { type: "toolUse", id: "t1", name: "Edit", input: { file_path: "/a.ts" } },
    ],
  },
  { role: "system", timestamp: null, blocks: [{ type: "text", text: "── /clear 分界线（会话 2） ──" }] },
  {
    role: "human",
    timestamp: null,
    blocks: [{ type: "text", text: "[Image #1]" }],
    parts: [{ kind: "image", path: "/tmp/brinvel-chat-images-0/ab.png", media_type: "image/png" }],
  },
];

function setup(handlers: Record<string, FakeHandler> = {}, language?: Language) {
  let sessions = [
    session("a", { title: "Parser fix", is_favorite: true }),
    session("b", { title: "Codex refactor", provider_id: "codex", project_path: "/work/lib" }),
  ];
  const fake = createFakeBridge("main", {
    list_sessions: () => sessions,
    toggle_favorite: ({ id }) => {
      sessions = sessions.map((s) => (s.id === id ? { ...s, is_favorite: !s.is_favorite } : s));
      return true;
    },
    read_chat_history_blocks: () => HISTORY,
    read_provider_messages: () => [{ role: "human", content: "codex prompt", timestamp: null }],
    list_checkpoints: () => [],
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage={language}>
      <SessionsView />
    </I18nProvider>,
  );
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { fake, calls };
}

const rows = () => screen.queryAllByTestId("session-row");

afterEach(() => vi.restoreAllMocks());

describe("highlightParts", () => {
  it.each([
    ["Find the NEEDLE", "needle", ["Find the ", "[NEEDLE]"]],
    ["aXa xa", "xa", ["a", "[Xa]", " ", "[xa]"]],
    ["nothing", "zz", ["nothing"]],
    ["text", "  ", ["text"]],
  ])("%s / %s", (text, query, expected) => {
    const out = highlightParts(text, query).map((p) => (p.hit ? `[${p.text}]` : p.text));
    expect(out).toEqual(expected);
  });
});

describe("sessions view: list", () => {
  it("lists sessions, filters by project and agent, and toggles favourites", async () => {
    const { calls } = setup();
    await flush();
    expect(rows().map((r) => r.textContent)).toEqual([
      expect.stringContaining("Parser fix"),
      expect.stringContaining("Codex refactor"),
    ]);
    pick(screen.getByLabelText("按智能体筛选"), "codex");
    expect(rows()).toHaveLength(1);
    pick(screen.getByLabelText("按智能体筛选"), "");
    pick(screen.getByLabelText("按项目筛选"), "/work/app");
    expect(rows()).toHaveLength(1);

    const star = within(rows()[0]!).getByTestId("session-favorite");
    expect(star.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(star);
    await flush();
    expect(calls("toggle_favorite")).toEqual([{ id: "a" }]);
    expect(within(rows()[0]!).getByTestId("session-favorite").getAttribute("aria-pressed")).toBe("false");
    // The star does not open the session.
    expect(screen.queryByTestId("session-reader")).toBeNull();
  });

  it("shows what to do when there are no sessions", async () => {
    setup({ list_sessions: () => [] });
    await flush();
    expect(screen.getByTestId("sessions-view").textContent).toContain("还没有会话");
  });

  it("searches the conversations and marks the hits", async () => {
    const { calls } = setup({
      search_sessions_content: () => [
        { project: "-work-app", session_id: "cli-a", role: "human", snippet: "...please fix the Parser now...", line_number: 3 },
      ],
    });
    await flush();
    const box = screen.getByTestId("sessions-search");
    fireEvent.change(box, { target: { value: "parser" } });
    // Titles are filtered while typing; Enter searches every conversation.
    expect(rows()).toHaveLength(1);
    fireEvent.submit(box.closest("form")!);
    await flush();
    expect(calls("search_sessions_content")).toEqual([{ query: "parser", maxResults: 50 }]);
    expect(screen.queryByTestId("search-capped")).toBeNull();
    const hit = screen.getByTestId("search-hit");
    expect(within(hit).getByText("Parser").tagName).toBe("MARK");
    fireEvent.click(within(hit).getByRole("button"));
    await flush();
    expect(screen.getByTestId("session-reader").textContent).toContain("Parser fix");
  });

  it("a search that filled its page says so and fetches more on request", async () => {
    const hit = (n: number) => ({ project: "-w", session_id: `s${n}`, role: "human", snippet: `word ${n}`, line_number: n });
    const { calls } = setup({
      search_sessions_content: ({ maxResults }) => Array.from({ length: Math.min(Number(maxResults), 120) }, (_, i) => hit(i)),
    });
    await flush();
    const box = screen.getByTestId("sessions-search");
    fireEvent.change(box, { target: { value: "word" } });
    fireEvent.submit(box.closest("form")!);
    await flush();
    expect(screen.getAllByTestId("search-hit")).toHaveLength(50);
    expect(screen.getByTestId("search-capped").textContent).toContain("每处最多显示 50 条结果");
    fireEvent.click(screen.getByTestId("search-more"));
    await flush();
    expect(calls("search_sessions_content").map((a) => a.maxResults)).toEqual([50, 200]);
    expect(screen.getAllByTestId("search-hit")).toHaveLength(120);
    expect(screen.queryByTestId("search-capped")).toBeNull();
  });

  it("a session a phone starts appears in the open list", async () => {
    const { fake, calls } = setup();
    await flush();
    const before = calls("list_sessions").length;
    act(() => fake.emit("remote:session-created", "phone-1"));
    await flush();
    expect(calls("list_sessions").length).toBe(before + 1);
  });

  it("under search hits, the title filter that matches nothing stays quiet", async () => {
    setup({
      search_sessions_content: () => [
        { project: "-work-app", session_id: "cli-a", role: "human", snippet: "the checkout total rounds", line_number: 3 },
      ],
    });
    await flush();
    const box = screen.getByTestId("sessions-search");
    fireEvent.change(box, { target: { value: "rounds" } });
    expect(screen.getByTestId("sessions-view").textContent).toContain("没有符合筛选条件的会话。");
    fireEvent.submit(box.closest("form")!);
    await flush();
    expect(screen.getByTestId("search-hit")).toBeTruthy();
    expect(screen.getByTestId("sessions-view").textContent).not.toContain("没有符合筛选条件的会话。");
  });

  it("moves a session to the trash after one question, and not without", async () => {
    const { calls } = setup({ delete_session: () => null });
    await flush();
    const browserBox = vi.spyOn(window, "confirm");
    fireEvent.click(within(rows()[0]!).getByTestId("session-delete"));
    // The question is asked in the window, naming the session.
    expect(screen.getByTestId("confirm-dialog").textContent).toContain("Parser fix");
    fireEvent.click(screen.getByTestId("confirm-cancel"));
    await flush();
    expect(screen.queryByTestId("confirm-dialog")).toBeNull();
    expect(calls("delete_session")).toEqual([]);
    fireEvent.click(within(rows()[0]!).getByTestId("session-delete"));
    fireEvent.keyDown(screen.getByTestId("confirm-dialog"), { key: "Escape" });
    await flush();
    expect(calls("delete_session")).toEqual([]);
    fireEvent.click(within(rows()[0]!).getByTestId("session-delete"));
    fireEvent.click(screen.getByTestId("confirm-ok"));
    await flush();
    expect(calls("delete_session")).toEqual([{ id: "a" }]);
    expect(browserBox).not.toHaveBeenCalled();
  });
});

describe("sessions view: reader", () => {
  it("shows messages, folds thinking and tool calls, marks /clear and lists images", async () => {
    const { calls } = setup();
    await flush();
    fireEvent.click(rows()[0]!);
    await flush();
    expect(calls("read_chat_history_blocks")).toEqual([
      { workspaceId: "local", projectPath: "/work/app", claudeSessionId: "cli-a" },
    ]);
    expect(screen.getAllByTestId("chat-message")).toHaveLength(3);
    const thinking = screen.getByTestId("thinking") as HTMLDetailsElement;
    expect(thinking.open).toBe(false);
    expect(thinking.textContent).toContain("the tokenizer drops quotes");
    expect(screen.getByTestId("tool-use").textContent).toContain("Edit");
    expect(screen.getByTestId("chat-divider").textContent).toBe("── /clear 分界线（会话 2） ──");
    expect(screen.getByTestId("chat-image").textContent).toContain("/tmp/brinvel-chat-images-0/ab.png");
  });

  // The back end writes its notes in a chain (a compaction, a /clear, lines
  // too long to read) in its own words; the reader shows them in the
  // interface's language.
  it.each([
    ["en", "── 对话已压缩 /compact ──", "── Conversation compacted (/compact) ──"],
    ["en", "── /clear 分界线（会话 3） ──", "── /clear boundary (session 3) ──"],
    ["en", "── 跳过了 2 行过长的记录 ──", "── Lines skipped as too long to read: 2 ──"],
    ["zh-CN", "── 跳过了 2 行过长的记录 ──", "── 跳过了 2 行过长的记录 ──"],
    ["en", "── 未读的记录 3 条（hologram ×2, system/weather ×1） ──", "── Records of kinds not read: 3 (hologram ×2, system/weather ×1) ──"],
  ] as const)("words a note of the chain in %s: %s", async (language, note, shown) => {
    setup(
      { read_chat_history_blocks: () => [{ role: "system", timestamp: null, blocks: [{ type: "text", text: note }] }] },
      language,
    );
    await flush();
    fireEvent.click(rows()[0]!);
    await flush();
    expect(screen.getByTestId("chat-divider").textContent).toBe(shown);
  });

  // A request the agent could not make is its failure, not its reply.
  it.each([
    ["en", "Failure"],
    ["zh-CN", "出错"],
  ] as const)("shows the agent's failure as one in %s", async (language, label) => {
    setup(
      {
        read_chat_history_blocks: () => [
          { role: "human", timestamp: null, blocks: [{ type: "text", text: "mango fails" }] },
          { role: "error", timestamp: null, blocks: [{ type: "text", text: "API Error: Connection refused" }] },
        ],
      },
      language,
    );
    await flush();
    fireEvent.click(rows()[0]!);
    await flush();
    const [, failure] = screen.getAllByTestId("chat-message");
    expect(failure!.className).toContain("chat-error");
    expect(failure!.querySelector("strong")!.textContent).toBe(label);
    expect(failure!.textContent).toContain("API Error: Connection refused");
  });

  it("reads another agent's session through its provider", async () => {
    const { calls } = setup();
    await flush();
    fireEvent.click(rows()[1]!);
    await flush();
    expect(calls("read_provider_messages")).toEqual([{ providerId: "codex", sessionRef: "cli-b", projectPath: "/work/lib" }]);
    expect(screen.getByTestId("session-reader").textContent).toContain("codex prompt");
  });

  it("shows the back end's error text as it is", async () => {
    setup({ read_chat_history_blocks: () => Promise.reject("未找到 /home/x/.claude 目录，请确认已安装 Claude Code CLI") });
    await flush();
    fireEvent.click(rows()[0]!);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("未找到 /home/x/.claude 目录，请确认已安装 Claude Code CLI");
  });

  it("exports to the path the user picks, and does nothing when the dialog is cancelled", async () => {
    let picked: string | null = null;
    const { calls } = setup({
      "plugin:dialog|save": () => picked,
      export_session_html: () => null,
      export_session_markdown_full: () => ({ source: "合并 1 个会话（JSONL 原始文件）", message_count: 2 }),
    });
    await flush();
    fireEvent.click(rows()[0]!);
    await flush();
    fireEvent.click(screen.getByTestId("export-html"));
    await flush();
    expect(calls("export_session_html")).toEqual([]);
    picked = "/home/ada/out.html";
    fireEvent.click(screen.getByTestId("export-html"));
    await flush();
    expect(calls("export_session_html")).toEqual([
      { projectPath: "/work/app", sessionTitle: "Parser fix", savePath: "/home/ada/out.html", claudeSessionId: "cli-a" },
    ]);
    expect(screen.getByRole("status").textContent).toContain("/home/ada/out.html");
    picked = "/home/ada/out.md";
    fireEvent.click(screen.getByTestId("export-markdown"));
    await flush();
    expect(calls("export_session_markdown_full")[0]).toMatchObject({ savePath: "/home/ada/out.md" });
  });

  it("creates, lists and restores checkpoints", async () => {
    let list: unknown[] = [];
    const { calls } = setup({
      list_checkpoints: () => list,
      create_checkpoint: ({ input }) => {
        list = [{ id: "cp1", name: "检查点 2025-06-01 10:00", message_count: 4, created_at: "2025-06-01 10:00:00", ...(input as object) }];
        return list[0];
      },
      restore_checkpoint: () => null,
    });
    await flush();
    fireEvent.click(rows()[0]!);
    await flush();
    expect(screen.getByTestId("session-reader").textContent).toContain("还没有检查点");
    fireEvent.click(screen.getByTestId("checkpoint-create"));
    await flush();
    expect(calls("create_checkpoint")).toEqual([
      { input: { session_id: "a", claude_session_id: "cli-a", project_path: "/work/app", provider_id: "claude-code" } },
    ]);
    const cp = screen.getByTestId("checkpoint");
    fireEvent.click(within(cp).getByText("恢复"));
    await flush();
    expect(calls("restore_checkpoint")).toEqual([]);
    fireEvent.click(screen.getByTestId("confirm-ok"));
    await flush();
    expect(calls("restore_checkpoint")).toEqual([{ checkpointId: "cp1" }]);
    expect(screen.getByRole("status").textContent).toContain("已恢复");
  });
});

describe("sessions view: trash and import", () => {
  it("restores from the trash and empties it after a question", async () => {
    let trash = [session("t1", { title: "old one", deleted_at: "2025-06-01 09:00:00" })];
    const { calls } = setup({
      get_trash_sessions: () => trash,
      restore_session: () => {
        trash = [];
        return null;
      },
      empty_trash: () => 0,
    });
    await flush();
    fireEvent.click(screen.getByTestId("sessions-tab-trash"));
    await flush();
    const row = screen.getByTestId("trash-row");
    expect(row.textContent).toContain("old one");
    fireEvent.click(within(row).getByText("恢复"));
    await flush();
    expect(calls("restore_session")).toEqual([{ id: "t1" }]);
    expect(screen.queryByTestId("trash-row")).toBeNull();
    // The list of sessions is read again after the restore.
    expect(calls("list_sessions").length).toBeGreaterThanOrEqual(2);
    expect(screen.getByText("回收站是空的。")).toBeTruthy();
  });

  // A conversation the scan found, as discover_external_sessions answers it.
  const candidate = (id: string, fields: object = {}) => ({
    provider_id: "codex",
    cli_session_id: id,
    project_path: "/work/app",
    title: `ext ${id}`,
    created_at: "2025-06-01 09:00:00",
    updated_at: "2025-06-01 09:30:00",
    message_count: 3,
    file_path: "",
    status: { kind: "importable" },
    ...fields,
  });

  it("scans for external sessions and imports the importable ones", async () => {
    const { calls } = setup({
      discover_external_sessions: () => ({
        candidates: [
          candidate("n1"),
          candidate("e1", { status: { kind: "exists", local_id: "a", local_title: "Parser fix" } }),
          candidate("g1", { provider_id: "gemini", status: { kind: "unsupported", reason: "gemini_not_latest" } }),
        ],
        providers: [{ provider_id: "grok", scanned: 0, error: "IO 错误: denied" }],
      }),
      import_external_sessions: () => ({ added: 1, skipped: 0, failed: [], imported_ids: ["x"] }),
    });
    await flush();
    fireEvent.click(screen.getByTestId("sessions-tab-import"));
    fireEvent.click(screen.getByTestId("import-scan"));
    await flush();
    const importRows = screen.getAllByTestId("import-row");
    expect(importRows).toHaveLength(3);
    expect(importRows[1]!.textContent).toContain("已在列表中：Parser fix");
    expect(importRows[2]!.textContent).toContain("不是该项目最新的 Gemini 会话");
    expect((within(importRows[2]!).getByRole("checkbox") as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByTestId("sessions-view").textContent).toContain("Grok CLI 扫描失败：IO 错误: denied");
    fireEvent.click(screen.getByTestId("import-run"));
    await flush();
    expect(calls("import_external_sessions")).toEqual([
      {
        items: [
          {
            provider_id: "codex",
            cli_session_id: "n1",
            project_path: "/work/app",
            title: "ext n1",
            created_at: "2025-06-01 09:00:00",
            updated_at: "2025-06-01 09:30:00",
          },
        ],
      },
    ]);
    expect(screen.getByRole("status").textContent).toBe("已导入 1 个，跳过 0 个，失败 0 个。");
  });

  it.each([
    ["zh-CN", "跳过了 2 行过长的记录", "跳过了 1 行过长的记录"],
    ["en", "2 lines too long to read were skipped", "1 line too long to read was skipped"],
  ] as const)(
    "says on a found conversation's row how many lines were too long to read (%s), nothing when none",
    async (language, two, one) => {
      const claude = (id: string, skipped: number) => candidate(id, { provider_id: "claude-code", skipped_lines: skipped });
      setup(
        {
          discover_external_sessions: () => ({
            candidates: [claude("long", 2), claude("plain", 0), claude("one", 1)],
            providers: [],
          }),
        },
        language,
      );
      await flush();
      fireEvent.click(screen.getByTestId("sessions-tab-import"));
      fireEvent.click(screen.getByTestId("import-scan"));
      await flush();
      const [long, plain, single] = screen.getAllByTestId("import-row");
      expect(within(long!).getByTestId("skipped-lines").textContent).toBe(two);
      expect(within(plain!).queryByTestId("skipped-lines")).toBeNull();
      expect(within(single!).getByTestId("skipped-lines").textContent).toBe(one);
    },
  );
});

describe("sessions view: conversations outside the library", () => {
  const outsideCandidate = (id: string, status: object = { kind: "importable" }) => ({
    provider_id: "claude-code",
    cli_session_id: id,
    project_path: "/work/app",
    title: `outside ${id}`,
    created_at: "2025-06-01T09:00:00Z",
    updated_at: "2025-06-01T09:30:00Z",
    message_count: 2,
    file_path: "",
    status,
  });

  // A library that gains the imported conversations, as the back end does.
  function withStore(found: ReturnType<typeof outsideCandidate>[], handlers: Record<string, FakeHandler> = {}) {
    let listed = [session("a", { title: "Parser fix" })];
    let importable = found;
    return setup({
      list_sessions: () => listed,
      discover_external_sessions: () => ({ candidates: importable, providers: [] }),
      import_external_sessions: ({ items }) => {
        const ids = (items as Array<{ cli_session_id: string; title: string }>).map((i) => i.cli_session_id);
        listed = [
          ...listed,
          ...(items as Array<{ cli_session_id: string; title: string }>).map((i) =>
            session(i.cli_session_id, { title: i.title, claude_session_id: i.cli_session_id }),
          ),
        ];
        importable = importable.filter((c) => !ids.includes(c.cli_session_id));
        return { added: ids.length, skipped: 0, failed: [], imported_ids: ids };
      },
      ...handlers,
    });
  }

  it("takes a conversation an agent launched here began as the program's own, not one from outside", () => {
    const started = Date.parse("2025-06-01T09:00:00Z");
    const run = { providerId: "claude-code", projectPath: "/work/app/", sessionRef: null, title: "Claude Code · app", startedAt: started };
    const at = (id: string, created: string, over: object = {}) => ({ ...outsideCandidate(id), created_at: created, ...over }) as Candidate;
    const cases: Array<[string, ReturnType<typeof at>, boolean]> = [
      ["begun after the launch, in its folder", at("n1", "2025-06-01T09:00:05Z"), true],
      ["begun a moment before the launch was marked", at("n2", "2025-06-01T08:59:40Z"), true],
      ["begun long before the launch", at("old", "2025-05-30T09:00:00Z"), false],
      ["in another folder", at("n3", "2025-06-01T09:00:05Z", { project_path: "/work/other" }), false],
      ["of another agent", at("n4", "2025-06-01T09:00:05Z", { provider_id: "codex" }), false],
    ];
    for (const [name, candidate, own] of cases) expect([name, launchedHere(candidate, [run])]).toEqual([name, own]);
    // A resumed conversation is the launch's by its id, however old.
    expect(launchedHere(at("old", "2025-05-30T09:00:00Z"), [{ ...run, sessionRef: "old", startedAt: undefined }])).toBe(true);
    expect(launchedHere(at("n1", "2025-06-01T09:00:05Z"), [])).toBe(false);
  });

  it("says at the top of the list how many the agents hold and imports them with one click", async () => {
    const { calls } = withStore([
      outsideCandidate("o1"),
      outsideCandidate("o2"),
      outsideCandidate("o3", { kind: "exists", local_id: "a", local_title: "Parser fix" }),
    ]);
    await flush();
    expect(screen.getByTestId("outside-banner").textContent).toContain("还有 2 个会话不在此列表中");
    fireEvent.click(screen.getByTestId("outside-import"));
    await flush();
    expect((calls("import_external_sessions")[0] as { items: Array<{ cli_session_id: string }> }).items.map((i) => i.cli_session_id)).toEqual([
      "o1",
      "o2",
    ]);
    expect(rows().map((r) => r.textContent)).toEqual([
      expect.stringContaining("Parser fix"),
      expect.stringContaining("outside o1"),
      expect.stringContaining("outside o2"),
    ]);
    expect(screen.queryByTestId("outside-banner")).toBeNull();
    expect(screen.getByTestId("sessions-notice").textContent).toBe("已导入 2 个会话。");
  });

  it("dates the conversations by their first and last messages: a local start and the age of the last one", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2025-06-03T12:00:00Z"));
    try {
      const older = { ...outsideCandidate("o1"), created_at: "2025-05-20T08:00:00Z", updated_at: "2025-05-21T08:00:00Z" };
      const newer = { ...outsideCandidate("o2"), created_at: "2025-06-01T07:00:00Z", updated_at: "2025-06-03T09:00:00Z" };
      withStore([older, newer]);
      await flush();
      // The offer tells how recent the newest conversation is, whatever the order it came in.
      const threeHours = formatAge(newer.updated_at, "zh-CN")!;
      expect(threeHours).toMatch(/3/);
      expect(screen.getByTestId("outside-banner").textContent).toContain(`最新一段对话的最后一条消息是${threeHours}。`);

      fireEvent.click(screen.getByTestId("sessions-tab-import"));
      fireEvent.click(screen.getByTestId("import-scan"));
      await flush();
      const times = screen.getAllByTestId("import-row-times");
      expect(times.map((e) => e.textContent)).toEqual([
        `开始于 ${formatDateTime(older.created_at, "zh-CN")} · 最后一条消息 ${formatAge(older.updated_at, "zh-CN")}`,
        `开始于 ${formatDateTime(newer.created_at, "zh-CN")} · 最后一条消息 ${threeHours}`,
      ]);
      // The machine-readable times are the back end's own, the tooltip the local reading.
      const [start, last] = Array.from(times[1]!.querySelectorAll("time"));
      expect(start!.getAttribute("dateTime")).toBe(newer.created_at);
      expect(last!.getAttribute("dateTime")).toBe(newer.updated_at);
      expect(last!.getAttribute("title")).toBe(formatDateTime(newer.updated_at, "zh-CN"));
    } finally {
      vi.useRealTimers();
    }
  });

  it("no banner when every conversation is listed, or when the scan fails", async () => {
    withStore([], {
      discover_external_sessions: () => {
        throw "IO 错误: denied";
      },
    });
    await flush();
    expect(screen.queryByTestId("outside-banner")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a search hit on an outside conversation imports it and opens it at the hit; an old error goes", async () => {
    const { calls } = withStore([outsideCandidate("o1")], {
      search_sessions_content: () => [
        { project: "-work-app", session_id: "gone", role: "human", snippet: "deleted one", line_number: 1 },
        { project: "-work-app", session_id: "o1", role: "assistant", snippet: "...the tokenizer drops quotes...", line_number: 4 },
      ],
      read_chat_history_blocks: () => [
        { role: "human", timestamp: "2025-06-01T10:00:00Z", blocks: [{ type: "text", text: "why do quotes vanish?" }] },
        { role: "assistant", timestamp: null, blocks: [{ type: "text", text: "Because **the tokenizer drops quotes** here." }] },
      ],
    });
    await flush();
    fireEvent.change(screen.getByTestId("sessions-search"), { target: { value: "quotes" } });
    fireEvent.submit(screen.getByTestId("sessions-search").closest("form")!);
    await flush();
    const [gone, outside] = screen.getAllByTestId("search-hit");
    // Titles before ids: the outside conversation's title, and that opening imports it.
    expect(outside!.textContent).toContain("outside o1");
    expect(outside!.textContent).toContain("打开时会自动导入");
    fireEvent.click(within(gone!).getByRole("button"));
    await flush();
    expect(screen.getByTestId("sessions-error").textContent).toContain("gone");

    fireEvent.click(within(outside!).getByRole("button"));
    await flush();
    expect(calls("import_external_sessions")).toHaveLength(1);
    expect(screen.queryByTestId("sessions-error")).toBeNull();
    const reader = screen.getByTestId("session-reader");
    expect(reader.textContent).toContain("outside o1");
    const hit = within(reader).getByTestId("chat-hit");
    expect(hit.textContent).toContain("the tokenizer drops quotes");
    await waitFor(() => expect(within(hit).getByTestId("markdown").querySelector("strong")?.textContent).toBe("the tokenizer drops quotes"));
  });
});

describe("sessions view: readable rows and messages", () => {
  it("shows agent names and relative ages instead of ids and raw times", async () => {
    const now = Date.now();
    setup({
      list_sessions: () => [
        session("a", { title: "Parser fix", updated_at: String(Math.floor(now / 1000) - 3 * 3600) }),
        session("b", { title: "Codex refactor", provider_id: "codex", updated_at: new Date(now - 2 * 86400000).toISOString() }),
      ],
    });
    await flush();
    const [first, second] = rows();
    expect(first!.textContent).toContain("Claude Code · app · 3小时前");
    expect(second!.textContent).toContain("Codex · app · 前天");
    expect(first!.textContent).not.toMatch(/\d{9,}/);
    expect(second!.textContent).not.toContain("Z");
  });

  it("renders Markdown with highlighted code and strips what could run", async () => {
    setup({
      read_chat_history_blocks: () => [
        {
          role: "assistant",
          timestamp: "2025-06-01T10:00:00Z",
          blocks: [
            {
              type: "text",
              text: "# Plan\n\n- one\n- two\n\n```ts\nconst x: number = 1;\n```\n\n<img src=x onerror=\"alert(1)\"><script>alert(2)</script>[site](javascript:alert(3))",
            },
          ],
        },
      ],
    });
    await flush();
    fireEvent.click(rows()[0]!);
    await flush();
    // Until the renderer has arrived the text shows as plain text.
    const md = within(screen.getByTestId("session-reader")).getByTestId("markdown");
    await waitFor(() => expect(md.querySelector("h1")?.textContent).toBe("Plan"));
    expect([...md.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["one", "two"]);
    const code = md.querySelector("pre code.language-ts")!;
    expect(code.querySelector(".hljs-keyword")?.textContent).toBe("const");
    expect(md.querySelector("script")).toBeNull();
    expect(md.innerHTML).not.toContain("onerror");
    expect(md.innerHTML).not.toContain("javascript:");
    // The time reads as local time, not the raw text.
    expect(screen.getByTestId("session-reader").querySelector("time")?.textContent).not.toContain("T10:00:00Z");
  });
});

describe("sessions view: connected hosts", () => {
  it("adds a connected host's sessions beside the local ones, marks them with the host and reads them there", async () => {
    let synced = false;
    const { calls } = setup({
      list_remote_hosts: () => [
        { id: "h1", alias: "build box" },
        { id: "h2", alias: "offline" },
      ],
      is_remote_host_connected: ({ hostId }) => hostId === "h1",
      sync_remote_sessions: () => {
        synced = true;
        return 1;
      },
      list_sessions: () => [
        session("a", { title: "Parser fix" }),
        ...(synced ? [session("r", { title: "On the host", workspace_id: "remote:h1", project_path: "/srv/app" })] : []),
      ],
    });
    await flush();
    await flush();
    expect(calls("sync_remote_sessions")).toEqual([{ hostId: "h1" }]);
    expect(rows().map((r) => r.textContent)).toEqual([expect.stringContaining("Parser fix"), expect.stringContaining("On the host")]);
    expect(within(rows()[1]!).getByTestId("session-host").textContent).toContain("build box");
    expect(within(rows()[0]!).queryByTestId("session-host")).toBeNull();
    fireEvent.click(rows()[1]!);
    await flush();
    expect(calls("read_chat_history_blocks")).toEqual([
      { workspaceId: "remote:h1", projectPath: "/srv/app", claudeSessionId: "cli-r" },
    ]);
  });
});

describe("sessions view: searching and exporting on a host", () => {
  const hostSetup = (over: Record<string, FakeHandler> = {}) =>
    setup({
      list_remote_hosts: () => [{ id: "h1", alias: "build box" }],
      is_remote_host_connected: () => false,
      list_sessions: () => [
        session("a", { title: "Parser fix" }),
        session("r", { title: "On the host", workspace_id: "remote:h1", project_path: "/srv/app" }),
      ],
      "plugin:dialog|save": () => "/home/ada/host.html",
      export_session_html: () => null,
      ...over,
    });

  it("searches the hosts of the listed sessions too and opens a host's hit on that host", async () => {
    const { calls } = hostSetup({
      search_sessions_content: ({ workspaceId }) =>
        workspaceId === "remote:h1"
          ? [{ project: "-srv-app", session_id: "cli-r", role: "assistant", snippet: "the host's parser", line_number: 7 }]
          : [{ project: "-work-app", session_id: "cli-a", role: "human", snippet: "the local parser", line_number: 3 }],
    });
    await flush();
    const box = screen.getByTestId("sessions-search");
    fireEvent.change(box, { target: { value: "parser" } });
    fireEvent.submit(box.closest("form")!);
    await flush();
    expect(calls("search_sessions_content")).toEqual([
      { query: "parser", maxResults: 50 },
      { query: "parser", workspaceId: "remote:h1", maxResults: 50 },
    ]);
    const hits = screen.getAllByTestId("search-hit");
    expect(hits.map((h) => h.textContent)).toEqual([
      expect.not.stringContaining("build box"),
      expect.stringContaining("build box"),
    ]);
    fireEvent.click(within(hits[1]!).getByRole("button"));
    await flush();
    expect(calls("read_chat_history_blocks").at(-1)).toEqual({
      workspaceId: "remote:h1",
      projectPath: "/srv/app",
      claudeSessionId: "cli-r",
    });
  });

  it("keeps this machine's hits when a host cannot be searched", async () => {
    hostSetup({
      search_sessions_content: ({ workspaceId }) => {
        if (workspaceId) throw new Error("远程主机未连接");
        return [{ project: "-work-app", session_id: "cli-a", role: "human", snippet: "the local parser", line_number: 3 }];
      },
    });
    await flush();
    const box = screen.getByTestId("sessions-search");
    fireEvent.change(box, { target: { value: "parser" } });
    fireEvent.submit(box.closest("form")!);
    await flush();
    expect(screen.getAllByTestId("search-hit")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reads and exports another agent's conversation on its host", async () => {
    const { calls } = hostSetup({
      list_sessions: () => [
        session("g", { title: "Grok on the host", provider_id: "grok", workspace_id: "remote:h1", project_path: "/srv/app" }),
      ],
      read_provider_messages: () => [{ role: "human", content: "grok on the host", timestamp: null }],
      export_provider_html: () => null,
    });
    await flush();
    fireEvent.click(rows()[0]!);
    await flush();
    expect(calls("read_provider_messages")).toEqual([
      { providerId: "grok", sessionRef: "cli-g", projectPath: "/srv/app", workspaceId: "remote:h1" },
    ]);
    expect(screen.getByTestId("session-reader").textContent).toContain("grok on the host");
    fireEvent.click(screen.getByTestId("export-html"));
    await flush();
    expect(calls("export_provider_html")).toEqual([
      {
        projectPath: "/srv/app",
        sessionTitle: "Grok on the host",
        savePath: "/home/ada/host.html",
        providerId: "grok",
        sessionRef: "cli-g",
        workspaceId: "remote:h1",
      },
    ]);
  });

  it("exports a host's conversation from that host", async () => {
    const { calls } = hostSetup();
    await flush();
    fireEvent.click(rows()[1]!);
    await flush();
    fireEvent.click(screen.getByTestId("export-html"));
    await flush();
    expect(calls("export_session_html")).toEqual([
      {
        projectPath: "/srv/app",
        sessionTitle: "On the host",
        savePath: "/home/ada/host.html",
        claudeSessionId: "cli-r",
        workspaceId: "remote:h1",
      },
    ]);
  });
});

describe("sessions view: importing from a connected host", () => {
  it("scans the chosen host and imports into its workspace", async () => {
    const found = {
      providers: [{ provider_id: "codex", count: 1, error: null }],
      candidates: [
        {
          provider_id: "codex",
          cli_session_id: "cx-1",
          project_path: "/srv/app",
          title: "On the host",
          created_at: "2025-06-01 10:00:00",
          updated_at: "2025-06-01 10:00:00",
          status: { kind: "importable" },
        },
      ],
    };
    const { calls } = setup({
      list_remote_hosts: () => [{ id: "h1", alias: "build box" }],
      is_remote_host_connected: () => true,
      sync_remote_sessions: () => 0,
      discover_external_sessions: (args) => (args.workspaceId ? found : { providers: [], candidates: [] }),
      import_external_sessions: () => ({ added: 1, skipped: 0, failed: [] }),
    });
    await flush();
    fireEvent.click(screen.getByTestId("sessions-tab-import"));
    await flush();
    await flush();
    fireEvent.change(screen.getByTestId("import-where"), { target: { value: "h1" } });
    fireEvent.click(screen.getByTestId("import-scan"));
    await flush();
    expect(calls("discover_external_sessions").at(-1)).toEqual({ workspaceId: "remote:h1" });
    expect(screen.getAllByTestId("import-row")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("import-run"));
    await flush();
    expect(calls("import_external_sessions")).toEqual([
      expect.objectContaining({ workspaceId: "remote:h1", items: [expect.objectContaining({ cli_session_id: "cx-1" })] }),
    ]);
  });
});
