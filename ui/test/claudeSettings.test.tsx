import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it } from "vitest";
import {
  applyReplyLanguageDefault,
  getClaudeHooks,
  getReplyLanguage,
  readClaudeMd,
  setClaudeHooks,
  setReplyLanguage,
  writeClaudeMd,
} from "../src/api/claudeChat";
import {
  CLAUDE_POLICY_COMMANDS,
  dismissBehaviorNotice,
  getArtifactPolicy,
  getBehaviorNotice,
  getConnectorsPolicy,
  installDangerGuard,
  isDangerGuardInstalled,
  setArtifactPolicy,
  setConnectorsPolicy,
  uninstallDangerGuard,
} from "../src/claude/api";
import { resetCapabilities } from "../src/api/capabilities";
import { BehaviorSection } from "../src/claude/BehaviorSection";
import { languageProblem, fileNameProblem, parentDir } from "../src/claude/checks";
import { ClaudeSettingsView } from "../src/claude/ClaudeSettingsView";
import { HooksEditor } from "../src/claude/HooksEditor";
import { forgetKeptEdits } from "../src/claude/keptEdits";
import { parseHooks, serializeHooks, validateHooks, type HooksModel } from "../src/claude/hooks";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { MainView } from "../src/main/MainView";
import type { LazyView } from "../src/main/lazyView";
import { VIEWS } from "../src/main/views";
import { commandList } from "./helpers/commands";
import { fakeScreens } from "./helpers/fakeScreen";
import { pick } from "./helpers/picker";

const flush = () => act(async () => {});

// Unmounting keeps unsaved edits for the page's life: each test starts without them.
afterEach(() => {
  cleanup();
  forgetKeptEdits();
});

const GUARD = 'node "/h/.claude/hooks/dangerous-command-guard.cjs"';
/** A hooks value as Claude Code and this workbench leave it, with members the editor does not show. */
const STORED = {
  PreToolUse: [
    { matcher: "Bash", hooks: [{ type: "command", command: GUARD, timeout: 30 }] },
    { matcher: "Edit|Write", hooks: [{ type: "command", command: "fmt.sh", statusMessage: "formatting" }], note: "mine" },
  ],
  Stop: [{ hooks: [{ type: "prompt", prompt: "Check the work" }] }],
};

const ARTIFACTS = { enabled: true, source: "default", writable: true, settingsPath: "/h/.claude/settings.json" };
const CONNECTORS = { enabled: true, source: "default", envGatePresent: false, settingsPath: "/h/.claude/settings.json" };

const LANGUAGE = { value: "English", settingsPath: "/h/.claude/settings.json", compactHookInstalled: true };

/** Renders the view, or one of its sections alone (less to draw on a busy machine). */
function setup(handlers: Record<string, FakeHandler> = {}, page: ReactNode = <ClaudeSettingsView />) {
  let hooks: unknown = structuredClone(STORED);
  const fake = createFakeBridge("main", {
    get_claude_reply_language: () => LANGUAGE,
    set_claude_reply_language: (a) => ({ ...LANGUAGE, value: (a.value as string | null) ?? null }),
    get_claude_hooks: () => structuredClone(hooks),
    set_claude_hooks: (a) => {
      hooks = a.hooks;
      return null;
    },
    read_claude_md: () => "# Rules\n",
    write_claude_md: () => null,
    get_claude_artifact_policy: () => ARTIFACTS,
    get_claude_connectors_policy: () => CONNECTORS,
    get_claude_behavior_notice: () => ({ shouldPrompt: false, version: "1" }),
    is_danger_guard_installed: () => false,
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider>{page}</I18nProvider>,
  );
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { fake, calls };
}

const hooksSection = () => screen.getByRole("region", { name: "Hooks" });
const alerts = (root: HTMLElement) => within(root).queryAllByRole("alert").map((a) => a.textContent);

describe("the Claude Code api calls", () => {
  it.each([
    ["get_claude_reply_language", () => getReplyLanguage(), {}],
    ["set_claude_reply_language", () => setReplyLanguage(null), { value: null }],
    ["apply_claude_reply_language_default", () => applyReplyLanguageDefault("zh-CN"), { uiLanguage: "zh-CN" }],
    ["get_claude_hooks", () => getClaudeHooks("local"), { workspaceId: "local" }],
    ["set_claude_hooks", () => setClaudeHooks("remote:h1", { Stop: [] }), { workspaceId: "remote:h1", hooks: { Stop: [] } }],
    ["read_claude_md", () => readClaudeMd("/p", "AGENTS.md"), { projectPath: "/p", filename: "AGENTS.md" }],
    ["write_claude_md", () => writeClaudeMd("/p", "CLAUDE.md", "x"), { projectPath: "/p", filename: "CLAUDE.md", content: "x" }],
    ["get_claude_artifact_policy", () => getArtifactPolicy(), {}],
    ["set_claude_artifact_policy", () => setArtifactPolicy(false), { allow: false }],
    ["get_claude_connectors_policy", () => getConnectorsPolicy(), {}],
    ["set_claude_connectors_policy", () => setConnectorsPolicy(true), { allow: true }],
    ["get_claude_behavior_notice", () => getBehaviorNotice(), {}],
    ["dismiss_claude_behavior_notice", () => dismissBehaviorNotice("1"), { version: "1" }],
    ["is_danger_guard_installed", () => isDangerGuardInstalled(), {}],
    ["install_danger_guard", () => installDangerGuard(), {}],
    ["uninstall_danger_guard", () => uninstallDangerGuard(), {}],
  ] as const)("%s gets its argument keys", async (cmd, call, args) => {
    const fake = createFakeBridge("main", { [cmd]: () => null });
    setFallbackBridge(fake);
    await call();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it("the view is registered with the rows it needs", async () => {
    const v = VIEWS.find((x) => x.id === "claudeSettings");
    expect(await (v?.component as LazyView).load()).toBe(ClaudeSettingsView);
    expect(v?.capability).toEqual(expect.arrayContaining(["get_claude_hooks", "set_claude_hooks", "read_claude_md", "write_claude_md"]));
  });
});

describe("a settings file that cannot be read", () => {
  it("is said once at the top, not again by each section that reads it", async () => {
    const broken = () => Promise.reject("/h/.claude/settings.json: JSON 解析失败: 第 3 行第 1 列，意外的字符");
    setup({
      get_claude_reply_language: broken,
      get_claude_hooks: broken,
      get_claude_artifact_policy: broken,
      get_claude_connectors_policy: broken,
    });
    await flush();
    const shown = screen.getAllByRole("alert").map((a) => a.textContent);
    expect(shown).toHaveLength(1);
    expect(shown[0]).toContain("/h/.claude/settings.json");
    // A row that reads the same file and says its fault without naming the file is the same failure.
    cleanup();
    const cause = "不是有效的 JSON：第 5 行第 1 列，内容在这里提前结束；这里应当是 '}'";
    setup({
      get_claude_reply_language: () => Promise.reject(`解析 JSON 失败: /h/.claude/settings.json: ${cause}`),
      get_claude_hooks: () => Promise.reject(`解析 JSON 失败: /h/.claude/settings.json: ${cause}`),
      get_claude_artifact_policy: () => Promise.reject(`解析 JSON 失败: ${cause}`),
      get_claude_connectors_policy: () => Promise.reject(`解析 JSON 失败: ${cause}`),
    });
    await flush();
    const once = screen.getAllByRole("alert").map((a) => a.textContent);
    expect(once).toHaveLength(1);
    expect(once[0]).toContain("/h/.claude/settings.json");
    // A section's own different failure is still shown beside it.
    cleanup();
    setup({
      get_claude_reply_language: broken,
      get_claude_hooks: () => Promise.reject("远程 settings.json 解析失败: 意外的字符"),
    });
    await flush();
    expect(screen.getAllByRole("alert")).toHaveLength(2);
    expect(alerts(hooksSection()).join("")).toContain("远程 settings.json");
  });
});

describe("the hooks model", () => {
  it("gives back what it read, unknown members and other hook types included", () => {
    const model = parseHooks(STORED)!;
    expect(model.events.map((e) => e.name)).toEqual(["PreToolUse", "Stop"]);
    expect(JSON.stringify(serializeHooks(model))).toBe(JSON.stringify(STORED));
    expect(serializeHooks(parseHooks(null)!)).toEqual({});
  });

  it.each([
    ["an array", [{ hooks: [] }]],
    ["an event that is not a list", { Stop: { hooks: [] } }],
    ["an entry without a hooks list", { Stop: [{ matcher: "x" }] }],
    ["a matcher that is not text", { Stop: [{ matcher: 5, hooks: [] }] }],
    ["a command that is not an object", { Stop: [{ hooks: ["echo"] }] }],
  ])("leaves %s to the JSON editor", (_case, value) => {
    expect(parseHooks(value)).toBeNull();
  });

  it.each([
    ["a blank command", { type: "command", command: "  " }, undefined, ["hooks.error.commandEmpty"]],
    ["a timeout that is no number", { type: "command", command: "a", timeout: 1 }, "soon", ["hooks.error.timeout"]],
    ["a zero timeout", { type: "command", command: "a", timeout: 1 }, "0", ["hooks.error.timeout"]],
    ["a good command", { type: "command", command: "a", timeout: 1 }, "15", []],
  ])("validates %s", (_case, command, timeout, expected) => {
    const model = parseHooks({ Stop: [{ hooks: [command] }] })!;
    const c = model.events[0]!.entries[0]!.commands[0]!;
    if (timeout !== undefined && c.kind === "command") c.timeout = timeout;
    expect(validateHooks(model).map((p) => p.message)).toEqual(expected);
  });

  it.each([
    ["", []],
    ["*", []],
    ["Edit|Write", []],
    ["Edit(", ["hooks.error.matcher"]],
  ])("a matcher %j gives %j", (matcher, expected) => {
    const model = parseHooks({ PreToolUse: [{ matcher, hooks: [{ type: "command", command: "a" }] }] })!;
    expect(validateHooks(model).map((p) => p.message)).toEqual(expected);
  });

  it("asks for a command in every entry", () => {
    const model: HooksModel = parseHooks({ Stop: [{ hooks: [] }] })!;
    expect(validateHooks(model).map((p) => p.message)).toEqual(["hooks.error.noCommands"]);
  });
});

describe("the hooks editor", () => {
  it("edits, adds and saves, writing back the members it does not show", async () => {
    const { calls } = setup({}, <HooksEditor />);
    await flush();
    const section = hooksSection();
    const save = within(section).getByRole("button", { name: "保存 hooks" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    const second = within(section).getByRole("group", { name: "PreToolUse 的第 2 条" });
    fireEvent.change(within(second).getByLabelText("命令 1"), { target: { value: "prettier --write" } });
    fireEvent.change(within(second).getByLabelText("超时（秒）"), { target: { value: "20" } });
    pick(within(section).getByTestId("hooks-new-event"), "SessionStart");
    fireEvent.click(within(section).getByRole("button", { name: "添加事件" }));
    const added = within(section).getByRole("group", { name: "SessionStart 的第 1 条" });
    expect(document.activeElement).toBe(within(added).getByLabelText("命令 1"));
    fireEvent.change(within(added).getByLabelText("匹配器"), { target: { value: "startup" } });
    fireEvent.change(within(added).getByLabelText("命令 1"), { target: { value: "echo hi" } });
    expect(within(section).getByText("有未保存的修改")).toBeTruthy();
    fireEvent.click(save);
    await flush();
    expect(calls("set_claude_hooks")).toEqual([
      {
        workspaceId: "local",
        hooks: {
          ...STORED,
          PreToolUse: [
            STORED.PreToolUse[0],
            {
              matcher: "Edit|Write",
              hooks: [{ type: "command", command: "prettier --write", timeout: 20, statusMessage: "formatting" }],
              note: "mine",
            },
          ],
          SessionStart: [{ matcher: "startup", hooks: [{ type: "command", command: "echo hi" }] }],
        },
      },
    ]);
    expect(within(section).getByRole("status").textContent).toBe("hooks 已保存。");
    expect(save.disabled).toBe(true);
  });

  it("shows what is wrong next to the field and saves nothing", async () => {
    const { calls } = setup({}, <HooksEditor />);
    await flush();
    const section = hooksSection();
    const first = within(section).getByRole("group", { name: "PreToolUse 的第 1 条" });
    fireEvent.change(within(first).getByLabelText("匹配器"), { target: { value: "Bash(" } });
    const second = within(section).getByRole("group", { name: "PreToolUse 的第 2 条" });
    const command = within(second).getByLabelText("命令 1");
    fireEvent.change(command, { target: { value: " " } });
    fireEvent.keyDown(command, { key: "s", ctrlKey: true });
    await flush();
    expect(calls("set_claude_hooks")).toEqual([]);
    expect(command.getAttribute("aria-invalid")).toBe("true");
    expect(alerts(second)).toEqual(["命令不能为空。"]);
    expect(alerts(first)[0]).toMatch(/^匹配器不是有效的正则表达式：/);
    expect(alerts(section)).toContain("请先修正标出的问题再保存。");
  });

  it("asks before removing a hook the workbench installed, and before dropping edits", async () => {
    const { calls } = setup({}, <HooksEditor />);
    await flush();
    const section = hooksSection();
    const first = within(section).getByRole("group", { name: "PreToolUse 的第 1 条" });
    expect(within(first).getByText("由岚序管理")).toBeTruthy();
    fireEvent.click(within(first).getByRole("button", { name: "删除此条" }));
    await flush();
    fireEvent.click(screen.getByTestId("confirm-cancel"));
    await flush();
    expect(within(section).getAllByRole("group", { name: / 的第 \d+ 条$/ })).toHaveLength(3);
    fireEvent.click(within(first).getByRole("button", { name: "删除此条" }));
    await flush();
    fireEvent.click(screen.getByTestId("confirm-ok"));
    await flush();
    expect(within(section).getAllByRole("group", { name: / 的第 \d+ 条$/ })).toHaveLength(2);

    // Reading again would drop the removal: asked first, and kept on "no".
    fireEvent.click(within(section).getByRole("button", { name: "重新读取" }));
    await flush();
    expect(screen.getByTestId("confirm-dialog").textContent).toContain("有未保存的修改");
    fireEvent.click(screen.getByTestId("confirm-cancel"));
    await flush();
    expect(calls("get_claude_hooks")).toHaveLength(1);
    fireEvent.click(within(section).getByRole("button", { name: "重新读取" }));
    await flush();
    fireEvent.click(screen.getByTestId("confirm-ok"));
    await flush();
    expect(calls("get_claude_hooks")).toHaveLength(2);
    expect(within(section).getAllByRole("group", { name: / 的第 \d+ 条$/ })).toHaveLength(3);
  });

  it("asks before saving over hooks that changed after they were read", async () => {
    let stored: unknown = structuredClone(STORED);
    const { calls } = setup({ get_claude_hooks: () => structuredClone(stored) }, <HooksEditor />);
    await flush();
    const section = hooksSection();
    const second = within(section).getByRole("group", { name: "PreToolUse 的第 2 条" });
    fireEvent.change(within(second).getByLabelText("命令 1"), { target: { value: "prettier --write" } });
    // Meanwhile the reply language adds its compaction hook.
    stored = { ...STORED, PreCompact: [{ hooks: [{ type: "command", command: "node brinvel-compact-language.cjs", timeout: 10 }] }] };
    fireEvent.click(within(section).getByRole("button", { name: "保存 hooks" }));
    await flush();
    expect(screen.getByTestId("confirm-dialog").textContent).toContain("读取之后 hooks 已被改动");
    fireEvent.click(screen.getByTestId("confirm-cancel"));
    await flush();
    expect(calls("set_claude_hooks")).toEqual([]);
    expect(within(section).getByText("有未保存的修改")).toBeTruthy();
    fireEvent.click(within(section).getByRole("button", { name: "保存 hooks" }));
    await flush();
    fireEvent.click(screen.getByTestId("confirm-ok"));
    await flush();
    expect(calls("set_claude_hooks")).toHaveLength(1);
  });

  it("reads the hooks again after the reply language rewrote them, unless there are edits", async () => {
    const { calls } = setup();
    await flush();
    const apply = () => fireEvent.click(screen.getByRole("button", { name: "应用" }));
    apply();
    await flush();
    expect(calls("get_claude_hooks")).toHaveLength(2);
    const first = within(hooksSection()).getByRole("group", { name: "PreToolUse 的第 1 条" });
    fireEvent.change(within(first).getByLabelText("匹配器"), { target: { value: "Bash|Edit" } });
    apply();
    await flush();
    expect(calls("get_claude_hooks")).toHaveLength(2);
    expect((within(first).getByLabelText("匹配器") as HTMLInputElement).value).toBe("Bash|Edit");
  });

  it("edits a value of unknown shape as JSON and refuses text that does not parse", async () => {
    const { calls } = setup({ get_claude_hooks: () => ["odd"] }, <HooksEditor />);
    await flush();
    const section = hooksSection();
    const text = within(section).getByLabelText("hooks 的 JSON") as HTMLTextAreaElement;
    expect(JSON.parse(text.value)).toEqual(["odd"]);
    fireEvent.change(text, { target: { value: "[\"odd\"," } });
    fireEvent.click(within(section).getByRole("button", { name: "保存 hooks" }));
    await flush();
    expect(calls("set_claude_hooks")).toEqual([]);
    expect(alerts(section)[0]).toMatch(/^JSON 无法解析：/);
    fireEvent.change(text, { target: { value: "{\"Stop\": []}" } });
    fireEvent.click(within(section).getByRole("button", { name: "保存 hooks" }));
    await flush();
    expect(calls("set_claude_hooks")).toEqual([{ workspaceId: "local", hooks: { Stop: [] } }]);
  });

  it("offers the workspaces the back end lists and shows a host's failure as worded", async () => {
    const { calls } = setup({
      list_commands: () => commandList(["list_workspaces"]),
      list_workspaces: () => [
        { id: "local", display_name: "Local", kind: "local", remote_host_id: null, status: "local" },
        { id: "remote:h1", display_name: "build box", kind: "remote", remote_host_id: "h1", status: "idle" },
      ],
      get_claude_hooks: (a) => (a.workspaceId === "local" ? {} : Promise.reject("Remote host h1 未连接")),
    }, <HooksEditor />);
    await flush();
    await flush();
    pick(screen.getByTestId("hooks-workspace"), "remote:h1");
    await flush();
    expect(calls("get_claude_hooks")).toEqual([{ workspaceId: "local" }, { workspaceId: "remote:h1" }]);
    expect(alerts(hooksSection())).toEqual(["Remote host h1 未连接"]);
  });
});

describe("the behaviour switches", () => {
  const behavior = () => screen.getByRole("region", { name: "行为" });

  it("shows the notice until it is dismissed with its version", async () => {
    let dismissed: string | null = null;
    const { calls } = setup(
      {
        get_claude_behavior_notice: () => ({ shouldPrompt: dismissed !== "1", version: "1" }),
        dismiss_claude_behavior_notice: (a) => {
          dismissed = a.version as string;
          return null;
        },
      },
      <BehaviorSection />,
    );
    await flush();
    expect(within(behavior()).getByTestId("claude-behavior-notice").textContent).toContain("claude.ai");
    fireEvent.click(within(behavior()).getByTestId("claude-behavior-dismiss"));
    await flush();
    expect(calls("dismiss_claude_behavior_notice")).toEqual([{ version: "1" }]);
    expect(within(behavior()).queryByTestId("claude-behavior-notice")).toBeNull();
  });

  it("turns each switch off and on through its row, and the notice is asked again", async () => {
    let artifacts = { ...ARTIFACTS };
    let guard = false;
    const { calls } = setup(
      {
        get_claude_behavior_notice: () => ({ shouldPrompt: true, version: "1" }),
        set_claude_artifact_policy: (a) => (artifacts = { ...artifacts, enabled: a.allow as boolean, source: a.allow ? "default" : "userSettings" }),
        set_claude_connectors_policy: (a) => ({ ...CONNECTORS, enabled: a.allow as boolean, source: "userSettings" }),
        install_danger_guard: () => {
          guard = true;
          return null;
        },
        is_danger_guard_installed: () => guard,
      },
      <BehaviorSection />,
    );
    await flush();
    const box = (id: string) => within(behavior()).getByTestId(id) as HTMLInputElement;
    expect([box("claude-artifacts").checked, box("claude-connectors").checked, box("claude-guard").checked]).toEqual([true, true, false]);
    fireEvent.click(box("claude-artifacts"));
    await flush();
    fireEvent.click(box("claude-connectors"));
    await flush();
    fireEvent.click(box("claude-guard"));
    await flush();
    expect(calls("set_claude_artifact_policy")).toEqual([{ allow: false }]);
    expect(calls("set_claude_connectors_policy")).toEqual([{ allow: false }]);
    expect(calls("install_danger_guard")).toEqual([{}]);
    expect([box("claude-artifacts").checked, box("claude-connectors").checked, box("claude-guard").checked]).toEqual([false, false, true]);
    expect(within(behavior()).getAllByText("由 settings.json 设定。")).toHaveLength(2);
    // Once at the start and once after each change: a choice made ends the notice.
    expect(calls("get_claude_behavior_notice")).toHaveLength(4);
  });

  it("explains what the environment decides and shows a refusal as worded", async () => {
    setup(
      {
        get_claude_artifact_policy: () => ({ ...ARTIFACTS, enabled: false, source: "envVar", writable: false }),
        get_claude_connectors_policy: () => ({ ...CONNECTORS, envGatePresent: true }),
        set_claude_connectors_policy: () => Promise.reject("/h/.claude/settings.json 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）"),
      },
      <BehaviorSection />,
    );
    await flush();
    const artifacts = within(behavior()).getByTestId("claude-artifacts") as HTMLInputElement;
    expect(artifacts.disabled).toBe(true);
    expect(behavior().textContent).toContain("CLAUDE_CODE_DISABLE_ARTIFACT");
    expect(behavior().textContent).toContain("ENABLE_CLAUDEAI_MCP_SERVERS");
    fireEvent.click(within(behavior()).getByTestId("claude-connectors"));
    await flush();
    expect(alerts(behavior())).toEqual(["/h/.claude/settings.json 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）"]);
    expect((within(behavior()).getByTestId("claude-connectors") as HTMLInputElement).checked).toBe(true);
  });

  it("is left out by a back end without its rows, and shown in the settings view otherwise", async () => {
    const { calls } = setup({ list_commands: () => commandList(["get_claude_reply_language"]) });
    await flush();
    await flush();
    expect(screen.queryByTestId("claude-behavior")).toBeNull();
    expect(calls("get_claude_artifact_policy")).toEqual([]);
    cleanup();
    resetCapabilities();
    setup({ list_commands: () => commandList([...CLAUDE_POLICY_COMMANDS]) });
    await flush();
    await flush();
    expect(screen.getByTestId("claude-behavior")).toBeTruthy();
  });
});

describe("the hooks editor's hosts", () => {
  it("come from the saved hosts when the back end does not list workspaces", async () => {
    const { calls } = setup(
      {
        list_commands: () => commandList(["list_remote_hosts", "get_claude_hooks", "set_claude_hooks"]),
        list_remote_hosts: () => [{ id: "h1", alias: "build box" }],
      },
      <HooksEditor />,
    );
    await flush();
    await flush();
    pick(screen.getByTestId("hooks-workspace"), "remote:h1");
    await flush();
    expect(calls("get_claude_hooks")).toEqual([{ workspaceId: "local" }, { workspaceId: "remote:h1" }]);
  });
});

describe("the instruction files", () => {
  const md = () => screen.getByRole("region", { name: "指令文件（CLAUDE.md）" });

  it("opens the user's file beside settings.json, saves it and says where", async () => {
    const { calls } = setup();
    await flush();
    fireEvent.click(within(md()).getByRole("button", { name: "打开" }));
    await flush();
    expect(calls("read_claude_md")).toEqual([{ projectPath: "/h/.claude", filename: "CLAUDE.md" }]);
    expect(within(md()).getByTestId("claude-md-path").textContent).toBe("/h/.claude/CLAUDE.md");
    const text = within(md()).getByRole("textbox", { name: /正在编辑/ });
    expect((text as HTMLTextAreaElement).value).toBe("# Rules\n");
    fireEvent.change(text, { target: { value: "# Rules\nBe brief.\n" } });
    fireEvent.keyDown(text, { key: "s", ctrlKey: true });
    await flush();
    expect(calls("write_claude_md")).toEqual([{ projectPath: "/h/.claude", filename: "CLAUDE.md", content: "# Rules\nBe brief.\n" }]);
    expect(within(md()).getByRole("status").textContent).toBe("已保存 /h/.claude/CLAUDE.md");
  });

  it("opens a project's file by name and shows the back end's refusal, the system's error in the view's words", async () => {
    const { calls } = setup({ write_claude_md: () => Promise.reject("写入 AGENTS.md 失败: No such file or directory (os error 2)") });
    await flush();
    pick(within(md()).getByTestId("claude-md-scope"), "project");
    fireEvent.click(within(md()).getByRole("button", { name: "打开" }));
    await flush();
    expect(alerts(md())).toEqual(["请先选择项目目录。"]);
    fireEvent.change(within(md()).getByLabelText("项目目录"), { target: { value: "/srv/app" } });
    fireEvent.change(within(md()).getByLabelText("文件名"), { target: { value: "AGENTS.md" } });
    fireEvent.click(within(md()).getByRole("button", { name: "打开" }));
    await flush();
    expect(calls("read_claude_md")).toEqual([{ projectPath: "/srv/app", filename: "AGENTS.md" }]);
    fireEvent.change(within(md()).getByRole("textbox", { name: /正在编辑/ }), { target: { value: "x" } });
    fireEvent.click(within(md()).getByRole("button", { name: "保存" }));
    await flush();
    expect(alerts(md())).toEqual(["写入 AGENTS.md 失败: 没有那个文件或目录"]);
    expect(within(md()).getByText("有未保存的修改")).toBeTruthy();
  });

  it("asks before opening another file over unsaved edits", async () => {
    const { calls } = setup();
    await flush();
    fireEvent.click(within(md()).getByRole("button", { name: "打开" }));
    await flush();
    fireEvent.change(within(md()).getByRole("textbox", { name: /正在编辑/ }), { target: { value: "draft" } });
    fireEvent.change(within(md()).getByLabelText("文件名"), { target: { value: "CLAUDE.local.md" } });
    fireEvent.click(within(md()).getByRole("button", { name: "打开" }));
    await flush();
    fireEvent.click(screen.getByTestId("confirm-cancel"));
    await flush();
    expect(calls("read_claude_md")).toHaveLength(1);
    expect((within(md()).getByRole("textbox", { name: /正在编辑/ }) as HTMLTextAreaElement).value).toBe("draft");
  });

  it.each([
    ["CLAUDE.md", null],
    ["", "claudeSettings.md.error.nameEmpty"],
    ["..", "claudeSettings.md.error.name"],
    ["docs/CLAUDE.md", "claudeSettings.md.error.name"],
  ])("the file name %j gives %j", (name, expected) => {
    expect(fileNameProblem(name)).toBe(expected);
  });

  it("finds the configuration directory from the settings path", () => {
    expect(parentDir("/h/.claude/settings.json")).toBe("/h/.claude");
    expect(parentDir("/settings.json")).toBe("/");
  });
});

describe("unsaved edits", () => {
  it("come back after the view was switched away, and a clean view reads afresh", async () => {
    const { calls } = setup();
    await flush();
    const first = within(hooksSection()).getByRole("group", { name: "PreToolUse 的第 1 条" });
    fireEvent.change(within(first).getByLabelText("匹配器"), { target: { value: "Bash|Edit" } });
    const md = screen.getByRole("region", { name: "指令文件（CLAUDE.md）" });
    fireEvent.click(within(md).getByRole("button", { name: "打开" }));
    await flush();
    fireEvent.change(within(md).getByRole("textbox", { name: /正在编辑/ }), { target: { value: "draft" } });
    cleanup();

    const again = setup();
    await flush();
    const restored = within(hooksSection()).getByRole("group", { name: "PreToolUse 的第 1 条" });
    expect((within(restored).getByLabelText("匹配器") as HTMLInputElement).value).toBe("Bash|Edit");
    const md2 = screen.getByRole("region", { name: "指令文件（CLAUDE.md）" });
    expect((within(md2).getByRole("textbox", { name: /正在编辑/ }) as HTMLTextAreaElement).value).toBe("draft");
    expect(screen.getAllByText("有未保存的修改")).toHaveLength(2);
    expect([...calls("get_claude_hooks"), ...again.calls("get_claude_hooks")]).toHaveLength(1);

    // Saved edits leave nothing behind.
    fireEvent.click(within(hooksSection()).getByRole("button", { name: "保存 hooks" }));
    await flush();
    fireEvent.click(within(md2).getByRole("button", { name: "保存" }));
    await flush();
    cleanup();
    const third = setup();
    await flush();
    expect(third.calls("get_claude_hooks")).toHaveLength(1);
    expect(screen.queryByRole("textbox", { name: /正在编辑/ })).toBeNull();
  });
});

describe("the reply language", () => {
  const section = () => screen.getByRole("region", { name: "回复语言" });

  it.each([
    ["English", null],
    [" 简体中文 ", null],
    ["中".repeat(40), null],
    ["中".repeat(41), "claudeSettings.language.error.long"],
    ["two\nwords", "claudeSettings.language.error.control"],
    ["two\twords", "claudeSettings.language.error.control"],
    ["trailing\n", null],
  ])("the name %j gives %j", (value, expected) => {
    expect(languageProblem(value)).toBe(expected);
  });

  it("shows the current language and the hook, picks another and clears", async () => {
    const { calls } = setup();
    await flush();
    expect(within(section()).getByTestId("claude-language-choice").getAttribute("data-value")).toBe("English");
    expect(within(section()).getByTestId("claude-compact-hook").textContent).toBe("压缩摘要会跟随这种语言。");
    pick(within(section()).getByTestId("claude-language-choice"), "日本語");
    fireEvent.click(within(section()).getByRole("button", { name: "应用" }));
    await flush();
    pick(within(section()).getByTestId("claude-language-choice"), "");
    fireEvent.click(within(section()).getByRole("button", { name: "应用" }));
    await flush();
    expect(calls("set_claude_reply_language")).toEqual([{ value: "日本語" }, { value: null }]);
    expect(within(section()).getByRole("status").textContent).toBe("已清除回复语言。");
    expect(within(section()).getByTestId("claude-compact-hook").textContent).toBe("未指定语言，压缩摘要不做语言要求。");
  });

  it("takes a typed name, refuses a bad one before asking, and shows the back end's refusal", async () => {
    const { calls } = setup({
      get_claude_reply_language: () => ({ ...LANGUAGE, value: "Klingon", compactHookInstalled: false }),
      set_claude_reply_language: () => Promise.reject("/h/.claude/settings.json 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）"),
    });
    await flush();
    expect(within(section()).getByTestId("claude-compact-hook").textContent).toMatch(/尚未安装/);
    const name = within(section()).getByLabelText("语言名称") as HTMLInputElement;
    expect(name.value).toBe("Klingon");
    fireEvent.change(name, { target: { value: "tlh\u0007" } });
    fireEvent.click(within(section()).getByRole("button", { name: "应用" }));
    await flush();
    expect(calls("set_claude_reply_language")).toEqual([]);
    expect(alerts(section())).toEqual(["语言名称不能包含换行或控制字符。"]);
    fireEvent.change(name, { target: { value: "  Klingon  " } });
    fireEvent.click(within(section()).getByRole("button", { name: "应用" }));
    await flush();
    expect(calls("set_claude_reply_language")).toEqual([{ value: "Klingon" }]);
    expect(alerts(section())).toEqual(["/h/.claude/settings.json 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）"]);
  });

  const CONSENT = ["get_agent_changes_consent", "set_agent_changes_consent"];
  it.each([
    ["listed and changes allowed", ["apply_claude_reply_language_default", ...CONSENT], "allowed", [{ uiLanguage: "zh-CN" }]],
    ["listed but changes not answered", ["apply_claude_reply_language_default", ...CONSENT], "unasked", []],
    ["listed but changes declined", ["apply_claude_reply_language_default", ...CONSENT], "declined", []],
    ["not listed", CONSENT, "allowed", []],
  ])("the main window settles the default once at start when the command is %s", async (_case, names, state, expected) => {
    const fake = createFakeBridge("main", {
      list_commands: () => commandList(names),
      list_sessions: () => [],
      pty_list_active: () => [],
      get_agent_changes_consent: () => ({ state, changes: [] }),
      apply_claude_reply_language_default: () => null,
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <MainView createScreen={fakeScreens().create} />
      </I18nProvider>,
    );
    await flush();
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "apply_claude_reply_language_default").map((c) => c.args)).toEqual(expected);
  });
});
