import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { pick } from "./helpers/picker";
import { describe, expect, it } from "vitest";
import { AgentsView } from "../src/agents/AgentsView";
import { forgetInstalls } from "../src/agents/installStore";
import { AGENT_IDS, type ToolDetectionResult } from "../src/agents/types";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { TerminalPanel } from "../src/terminals/TerminalPanel";
import { TerminalsProvider } from "../src/terminals/TerminalsContext";
import { commandList } from "./helpers/commands";
import { callQueue } from "./helpers/deferred";
import { fakeScreens } from "./helpers/fakeScreen";

const flush = () => act(async () => {});
const never = () => new Promise<never>(() => {});

const NAMES: Record<string, string> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  grok: "Grok CLI",
  "kimi-code": "Kimi Code",
  codebuddy: "CodeBuddy",
  pi: "Pi",
  gemini: "Gemini CLI",
  antigravity: "Antigravity",
  opencode: "OpenCode",
};

function tool(id: string, version: string | null): ToolDetectionResult {
  return {
    id,
    display_name: NAMES[id]!,
    executable: id === "claude-code" ? "claude" : id,
    version,
    is_installed: version !== null,
    install_hint: "",
    default_model: "",
    project_config_filename: null,
  };
}

// Claude Code 2.1.3 and Codex without a version text installed, Kimi Code
// installed but too slow to tell its version in time; the rest missing.
const DETECTED = AGENT_IDS.map((id) =>
  id === "kimi-code"
    ? { ...tool(id, "installed"), version_timed_out: true }
    : tool(id, id === "claude-code" ? "2.1.3" : id === "codex" ? "installed" : null),
);

function setup(handlers: Record<string, FakeHandler> = {}) {
  forgetInstalls();
  const fake = createFakeBridge("main", {
    detect_all_tools_cached: () => DETECTED,
    get_path_diagnostics: () => ({
      tool_checks: AGENT_IDS.map((id) => ({ id, which_path: id === "claude-code" ? "/home/ada/.npm-global/bin/claude" : null })),
    }),
    get_tool_custom_path: ({ toolId }) => (toolId === "codex" ? "/opt/codex/bin/codex" : null),
    detect_tool: ({ providerId }) => DETECTED.find((t) => t.id === providerId),
    get_install_history: () => [],
    get_tool_installer_info: ({ toolId }) => ({
      tool_id: toolId,
      script: toolId === "grok" || toolId === "antigravity",
      setting_key: null,
      ready: true,
      message: null,
    }),
    "plugin:path|resolve_directory": () => "/home/ada",
    get_pty_env: () => ({ TERM: "xterm-256color", COLORTERM: "truecolor" }),
    get_proxy_env: () => ({}),
    pty_list_active: () => [],
    pty_spawn: () => 1,
    pty_read: never,
    pty_exit_status: never,
    pty_resize: () => null,
    ...handlers,
  });
  setFallbackBridge(fake);
  const { screens, create } = fakeScreens();
  const { unmount } = render(
    <I18nProvider>
      <TerminalsProvider createScreen={create}>
        <AgentsView />
        <TerminalPanel variant="docked" />
      </TerminalsProvider>
    </I18nProvider>,
  );
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { fake, screens, calls, unmount };
}

const card = (id: string) => within(screen.getByTestId(`agent-${id}`));
const progress = (id: string) => Number(screen.getByTestId(`agent-${id}-progress`).getAttribute("aria-valuenow"));

describe("agents view: detection", () => {
  it("shows every agent with its state, version, path and custom path", async () => {
    setup();
    await flush();
    expect(screen.getAllByRole("article").map((a) => a.getAttribute("data-testid"))).toEqual(
      AGENT_IDS.map((id) => `agent-${id}`),
    );
    expect(card("claude-code").getByTestId("agent-claude-code-state").textContent).toBe("已安装 2.1.3");
    expect(card("claude-code").getByTestId("agent-claude-code-path").textContent).toBe("/home/ada/.npm-global/bin/claude");
    expect(card("codex").getByTestId("agent-codex-state").textContent).toBe("已安装（版本未知）");
    expect((card("codex").getByTestId("agent-codex-custom") as HTMLInputElement).value).toBe("/opt/codex/bin/codex");
    // The path in use is the custom one, not a search of PATH.
    expect(card("codex").getByTestId("agent-codex-path").textContent).toBe("/opt/codex/bin/codex（自定义路径）");
    expect(card("kimi-code").getByTestId("agent-kimi-code-state").textContent).toBe("已安装（版本未能及时检测）");
    expect(card("gemini").getByTestId("agent-gemini-state").textContent).toBe("未安装");
    expect(card("gemini").getByTestId("agent-gemini-path").textContent).toBe("在 PATH 中未找到");
    // Only the npm-installed agents offer a version choice.
    expect(screen.queryByTestId("agent-grok-install-version")).toBeNull();
    expect(screen.getByTestId("agent-gemini-install-version")).toBeTruthy();
  });

  it("follows a background detection from its start event to its versions event", async () => {
    const { fake } = setup();
    await flush();
    act(() => fake.emit("tool-detection-started", ["gemini", "pi"]));
    expect(card("gemini").getByTestId("agent-gemini-state").textContent).toBe("检测中…");
    act(() => fake.emit("tool-versions-updated", { gemini: "0.9.1", pi: null, "claude-code": "2.1.4" }));
    expect(card("gemini").getByTestId("agent-gemini-state").textContent).toBe("已安装 0.9.1");
    expect(card("pi").getByTestId("agent-pi-state").textContent).toBe("未安装");
    expect(card("claude-code").getByTestId("agent-claude-code-version").textContent).toBe("2.1.4");
  });

  it("shows the back end's text when a custom path is refused, and re-detects after one is saved", async () => {
    const { calls } = setup({
      set_tool_custom_path: ({ customPath }) => {
        if (customPath === "/nope") throw "路径不存在: /nope";
        return null;
      },
    });
    await flush();
    const input = screen.getByTestId("agent-gemini-custom");
    fireEvent.change(input, { target: { value: " /nope " } });
    fireEvent.click(screen.getByTestId("agent-gemini-custom-save"));
    await flush();
    expect(screen.getByTestId("agent-gemini-custom-error").textContent).toBe("路径不存在: /nope");
    expect(calls("detect_tool")).toEqual([]);

    fireEvent.change(input, { target: { value: "/usr/local/bin/gemini" } });
    fireEvent.click(screen.getByTestId("agent-gemini-custom-save"));
    await flush();
    expect(calls("set_tool_custom_path").at(-1)).toEqual({ toolId: "gemini", customPath: "/usr/local/bin/gemini" });
    expect(calls("detect_tool")).toEqual([{ providerId: "gemini" }]);
    expect(screen.queryByTestId("agent-gemini-custom-error")).toBeNull();
  });
});

describe("agents view: what each card offers", () => {
  it.each([
    ["the dispatcher's own fault", () => {
      throw "state not managed for field `registry` on command `get_path_diagnostics`";
    }],
    ["a back-end failure", () => {
      throw "PATH 诊断失败";
    }],
  ])("a failed path lookup (%s) leaves no card waiting and shows no internal text", async (_what, failing) => {
    setup({ get_path_diagnostics: failing });
    await flush();
    // Every card that depends on the lookup says it failed; one with a custom path shows that path.
    for (const id of AGENT_IDS) {
      expect(screen.getByTestId(`agent-${id}-path`).textContent).toBe(id === "codex" ? "/opt/codex/bin/codex（自定义路径）" : "无法查询");
    }
    expect(document.body.textContent).not.toContain("state not managed");
    expect(screen.queryAllByRole("alert")).toEqual([]);
  });

  it("a missing agent offers Install as its main action and no launch", async () => {
    setup();
    await flush();
    const install = screen.getByTestId("agent-gemini-install");
    expect(install.textContent).toBe("安装");
    expect(install.className).toContain("primary");
    expect(screen.queryByTestId("agent-gemini-launch")).toBeNull();
    expect(screen.getByTestId("agent-claude-code-launch").className).toContain("primary");
  });

  it.each([
    ["the newest is installed", ["2.1.3", "2.1.2"], "已是最新：2.1.3 是最新版本。", null],
    ["a newer one is listed", ["2.2.0", "2.1.3"], "共 2 个版本，最新为 2.2.0。", "升级到 2.2.0"],
    ["nothing is listed", [], "软件源中没有此智能体的版本。", null],
  ])("an installed agent checks for updates first: %s", async (_what, listed, status, button) => {
    const { calls } = setup({ list_tool_versions: () => listed });
    await flush();
    expect(screen.queryByTestId("agent-claude-code-install")).toBeNull();
    const check = screen.getByTestId("agent-claude-code-versions");
    expect(check.textContent).toBe("检查更新");
    fireEvent.click(check);
    await flush();
    expect(calls("list_tool_versions")).toEqual([{ toolId: "claude-code" }]);
    expect(screen.getByTestId("agent-claude-code-versions-result").textContent).toBe(status);
    expect(screen.queryByTestId("agent-claude-code-install")?.textContent ?? null).toBe(button);
  });

  it("labels and values of the facts are separate elements with their own texts", async () => {
    setup();
    await flush();
    const facts = screen.getByTestId("agent-claude-code").querySelector("dl")!;
    const terms = [...facts.querySelectorAll("dt")].map((e) => e.textContent);
    const values = [...facts.querySelectorAll("dd")].map((e) => e.textContent);
    expect(terms).toEqual(["版本", "路径", "命令"]);
    expect(values).toEqual(["2.1.3", "/home/ada/.npm-global/bin/claude", "claude"]);
  });
});

describe("agents view: installation", () => {
  it("moves the bar with the progress events and shows the result", async () => {
    const install = callQueue<string>();
    const { fake, calls } = setup({ install_tool_version: install.handler });
    await flush();
    fireEvent.click(screen.getByTestId("agent-gemini-install"));
    expect(calls("install_tool_version")).toEqual([{ toolId: "gemini", version: "" }]);
    expect(progress("gemini")).toBe(0);
    // Only one install at a time: the progress events name no tool.
    expect((screen.getByTestId("agent-pi-install") as HTMLButtonElement).disabled).toBe(true);

    // The bar follows each line's stage, never its words: npm's own lines
    // (no stage) and a stage this view does not know move it a little, even
    // when their words read like one of the installer's steps.
    const events: Array<[message: string, stage: string | null, bar: number]> = [
      ["npm: /usr/bin/npm", "npm", 10],
      ["Installing into the prefix /usr", "prefix", 15],
      ["当前未检测到该工具（按全新安装处理）", "checking", 20],
      ["正在安装 @google/gemini-cli@latest ...", "installing", 30],
      ["added 312 packages in 9s", null, 35],
      ["安装完成! said a post-install script", null, 40],
      ["compiling native modules", "compiling", 45],
      ["检测到残留文件/链接冲突，正在用 --force 重试...", "retrying", 60],
      ["npm: /usr/bin/npm", "npm", 60],
    ];
    for (const [message, stage, bar] of events) {
      act(() => fake.emit("tool-install-progress", { message, stage }));
      expect([message, progress("gemini")]).toEqual([message, bar]);
    }
    expect(screen.getByTestId("agent-gemini-install-log").textContent).toContain("added 312 packages in 9s");

    await act(async () => install.resolve("安装成功: @google/gemini-cli@latest"));
    expect(progress("gemini")).toBe(100);
    expect(screen.getByTestId("agent-gemini-install-result").textContent).toBe("安装成功: @google/gemini-cli@latest");
    // The installed agent is detected again.
    expect(calls("detect_tool")).toEqual([{ providerId: "gemini" }]);
    expect((screen.getByTestId("agent-pi-install") as HTMLButtonElement).disabled).toBe(false);
  });

  it("keeps an install's progress, log and result, and the version list, when the person leaves the view and comes back", async () => {
    const install = callQueue<string>();
    const { fake, unmount } = setup({ install_tool_version: install.handler, list_tool_versions: () => ["0.9.1", "0.9.0"] });
    await flush();
    fireEvent.click(screen.getByTestId("agent-gemini-versions"));
    await flush();
    fireEvent.click(screen.getByTestId("agent-gemini-install"));
    act(() => fake.emit("tool-install-progress", { message: "正在安装 @google/gemini-cli@latest ...", stage: "installing" }));
    // Another view: the Agents view is gone while the install goes on.
    unmount();
    expect(screen.queryByTestId("agent-gemini")).toBeNull();
    act(() => fake.emit("tool-install-progress", { message: "added 312 packages in 9s", stage: null }));
    await act(async () => install.resolve("安装成功: @google/gemini-cli@latest"));
    render(
      <I18nProvider>
        <AgentsView />
      </I18nProvider>,
    );
    await flush();
    expect(screen.getByTestId("agent-gemini-install-log").textContent).toContain("added 312 packages in 9s");
    expect(screen.getByTestId("agent-gemini-install-result").textContent).toBe("安装成功: @google/gemini-cli@latest");
    expect(progress("gemini")).toBe(100);
    expect(screen.getByTestId("agent-gemini-versions-result").textContent).toContain("0.9.1");
    // What the install changed is asked again, not taken from the cache.
    expect(fake.calls.filter((c) => c.cmd === "detect_tool").map((c) => c.args)).toEqual([{ providerId: "gemini" }]);
  });

  it("shows an install failure exactly as the back end worded it", async () => {
    const failure = "安装失败: npm ERR! code E404\nnpm ERR! 404 Not Found - @google/gemini-cli@9.9.9";
    setup({
      list_tool_versions: () => ["9.9.9", "0.9.1"],
      install_tool_version: ({ version }) => {
        if (version === "9.9.9") throw failure;
        return "安装成功";
      },
    });
    await flush();
    fireEvent.click(screen.getByTestId("agent-gemini-versions"));
    await flush();
    pick(screen.getByTestId("agent-gemini-install-version"), "9.9.9");
    fireEvent.click(screen.getByTestId("agent-gemini-install"));
    await flush();
    expect(screen.getByTestId("agent-gemini-install-error").textContent).toBe(failure);
    expect(screen.queryByTestId("agent-gemini-install-result")).toBeNull();
  });

  it.each([
    ["grok", "install_grok_cli"],
    ["antigravity", "install_antigravity_cli"],
  ])("installs %s with its vendor script command", async (id, cmd) => {
    const { calls } = setup({ [cmd]: () => "安装完成" });
    await flush();
    fireEvent.click(screen.getByTestId(`agent-${id}-install`));
    await flush();
    expect(calls(cmd)).toEqual([{}]);
    expect(calls("install_tool_version")).toEqual([]);
  });

  it("shows why a script installer cannot run instead of its Install button", async () => {
    const message = "未设置 Grok Build CLI (grok) 的安装脚本地址：请在设置项 agents.grokInstallScriptUrl 中填写厂商提供的 HTTPS 安装脚本地址后再安装";
    const { calls } = setup({
      get_tool_installer_info: ({ toolId }) =>
        toolId === "grok"
          ? { tool_id: "grok", script: true, setting_key: "agents.grokInstallScriptUrl", ready: false, message }
          : { tool_id: toolId, script: toolId === "antigravity", setting_key: null, ready: true, message: null },
      install_grok_cli: () => "安装完成",
    });
    await flush();
    expect(screen.getByTestId("agent-grok-install-unavailable").textContent).toBe(message);
    expect(screen.queryByTestId("agent-grok-install")).toBeNull();
    // Other agents keep their button; the unusable installer is never called.
    expect(screen.getByTestId("agent-antigravity-install")).toBeTruthy();
    expect(screen.queryByTestId("agent-antigravity-install-unavailable")).toBeNull();
    expect(calls("get_tool_installer_info")).toContainEqual({ toolId: "grok" });
    expect(calls("install_grok_cli")).toEqual([]);
  });
});

describe("agents view: launch in a project", () => {
  it("opens a terminal tab with the command line the back end builds", async () => {
    const { calls } = setup({
      get_spawn_config: () => ({
        command: "claude",
        args: ["--model", "opus"],
        env: { CLAUDE_CONFIG_DIR: "/home/ada/.claude", TERM: "dumb-from-config" },
        cwd: "/srv/shop",
      }),
      get_proxy_env: () => ({ HTTPS_PROXY: "http://127.0.0.1:7890" }),
    });
    await flush();
    fireEvent.click(screen.getByTestId("agent-claude-code-launch"));
    await flush();
    const dir = screen.getByTestId("launch-dir") as HTMLInputElement;
    expect(dir.value).toBe("/home/ada");
    fireEvent.change(dir, { target: { value: "/srv/shop" } });
    fireEvent.click(screen.getByTestId("launch-start"));
    await flush();

    expect(calls("get_spawn_config")).toEqual([
      { providerId: "claude-code", opts: { project_path: "/srv/shop", mode: "new" } },
    ]);
    expect(calls("get_proxy_env")).toEqual([{ toolId: "claude-code" }]);
    expect(calls("pty_spawn")).toEqual([
      expect.objectContaining({
        file: "claude",
        args: ["--model", "opus"],
        cwd: "/srv/shop",
        // The agent's own variables win over the terminal defaults.
        env: {
          TERM: "dumb-from-config",
          COLORTERM: "truecolor",
          HTTPS_PROXY: "http://127.0.0.1:7890",
          CLAUDE_CONFIG_DIR: "/home/ada/.claude",
        },
      }),
    ]);
    expect(screen.queryByTestId("launch-dialog")).toBeNull();
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("Claude Code · shop");
  });

  it.each([
    ["an absolute path typed after the prefilled home replaces it", ["/home/ada/srv/shop"], "/srv/shop"],
    ["a path from ~ typed after it replaces it too", ["/home/ada~/shop"], "/home/ada/shop"],
    ["a name typed after it is appended", ["/home/ada-old"], "/home/ada-old"],
    ["once the person has typed, a later slash is theirs", ["/home/ada/srv/shop", "/srv/shop/web"], "/srv/shop/web"],
  ])("the launch folder: %s", async (_case, typed, launched) => {
    const { calls } = setup({
      list_commands: () => commandList(["get_spawn_config", "get_pty_env", "pty_spawn"]),
      get_spawn_config: ({ opts }) => ({ command: "claude", args: [], env: {}, cwd: (opts as { project_path: string }).project_path }),
    });
    await flush();
    fireEvent.click(screen.getByTestId("agent-claude-code-launch"));
    await flush();
    for (const value of typed) fireEvent.change(screen.getByTestId("launch-dir"), { target: { value } });
    fireEvent.click(screen.getByTestId("launch-start"));
    await flush();
    expect(calls("get_spawn_config")).toEqual([{ providerId: "claude-code", opts: { project_path: launched, mode: "new" } }]);
  });

  // Opens a tool's launch dialog, picks /srv/shop and presses one of its buttons.
  async function openLaunchAndPress(tool: string, button: "launch-start" | "launch-list-sessions") {
    await flush();
    fireEvent.click(screen.getByTestId(`agent-${tool}-launch`));
    await flush();
    fireEvent.change(screen.getByTestId("launch-dir"), { target: { value: "/srv/shop" } });
    fireEvent.click(screen.getByTestId(button));
    await flush();
  }

  // The command list says whether the back end has proxy settings; the launch never guesses from a failure.
  async function launchCodex(listed: string[], proxyEnv: FakeHandler) {
    const { calls } = setup({
      list_commands: () => commandList(["get_spawn_config", "get_pty_env", "pty_spawn", ...listed]),
      get_spawn_config: () => ({ command: "codex", args: [], env: {}, cwd: "/srv/shop" }),
      get_proxy_env: proxyEnv,
    });
    await openLaunchAndPress("codex", "launch-start");
    return calls;
  }

  it("launches without proxy variables when the back end's command list has no proxy settings", async () => {
    const calls = await launchCodex([], () => {
      throw "must not be asked";
    });
    expect(calls("get_proxy_env")).toEqual([]);
    expect(calls("pty_spawn")).toEqual([
      expect.objectContaining({ file: "codex", env: { TERM: "xterm-256color", COLORTERM: "truecolor" } }),
    ]);
    expect(screen.queryByTestId("launch-dialog")).toBeNull();
  });

  it("stops the launch and shows the back end's text when the listed proxy settings fail", async () => {
    const calls = await launchCodex(["get_proxy_env"], () => {
      throw "代理配置读取失败: bad json";
    });
    expect(calls("get_proxy_env")).toEqual([{ toolId: "codex" }]);
    expect(screen.getByTestId("launch-error").textContent).toBe("代理配置读取失败: bad json");
    expect(calls("pty_spawn")).toEqual([]);
  });

  it("resumes a listed session of the project", async () => {
    const { calls } = setup({
      list_provider_sessions: () => [
        {
          id: "0199-a",
          provider_id: "codex",
          project_path: "/srv/shop",
          title: "修复结账页",
          created_at: "2025-03-01 10:20:30",
          updated_at: "2025-03-02 08:00:00",
          message_count: 12,
          file_path: "/home/ada/.codex/sessions/a.jsonl",
        },
      ],
      get_spawn_config: () => ({ command: "codex", args: ["resume", "0199-a"], env: {}, cwd: "/srv/shop" }),
    });
    await openLaunchAndPress("codex", "launch-list-sessions");
    expect(calls("list_provider_sessions")).toEqual([{ providerId: "codex", projectPath: "/srv/shop" }]);
    const list = screen.getByTestId("launch-session-list");
    expect(list.textContent).toContain("修复结账页");
    fireEvent.click(within(list).getByRole("button", { name: "恢复" }));
    await flush();
    expect(calls("get_spawn_config")).toEqual([
      { providerId: "codex", opts: { project_path: "/srv/shop", mode: "resume", resume_session_id: "0199-a" } },
    ]);
    expect(calls("pty_spawn")[0]).toEqual(expect.objectContaining({ file: "codex", args: ["resume", "0199-a"] }));
  });

  it.each([
    ["codex", "12 条消息"],
    ["claude-code", "约 12 条消息（按文件大小估算）"],
  ])("names an untitled %s session and says whether its count is an estimate", async (tool, meta) => {
    setup({
      list_provider_sessions: () => [
        { id: "5f0c2d9e-1111-4111-8111-111111111111", provider_id: tool, project_path: "/srv/shop", title: null,
          created_at: "2025-03-01 10:20:30", updated_at: "2025-03-02 08:00:00", message_count: 12, file_path: "/x.jsonl" },
      ],
    });
    await openLaunchAndPress(tool, "launch-list-sessions");
    const list = screen.getByTestId("launch-session-list");
    expect(list.textContent).toContain("无标题会话 5f0c2d9e");
    expect(list.textContent).not.toContain("5f0c2d9e-1111");
    expect(list.textContent).toContain(meta);
    if (tool === "codex") expect(list.textContent).not.toContain("估算");
  });

  it("says on a listed session's row how many lines were too long to read, and nothing when none", async () => {
    const listed = (id: string, title: string, skipped: number) => ({
      id, provider_id: "claude-code", project_path: "/srv/shop", title, created_at: "2025-03-01 10:20:30",
      updated_at: "2025-03-02 08:00:00", message_count: 12, file_path: `/x/${id}.jsonl`, skipped_lines: skipped,
    });
    setup({ list_provider_sessions: () => [listed("a", "长记录", 2), listed("b", "普通", 0)] });
    await openLaunchAndPress("claude-code", "launch-list-sessions");
    const rowOf = (title: string) =>
      within(screen.getByTestId("launch-session-list")).getByText(title).closest<HTMLElement>(".launch-session")!;
    expect(within(rowOf("长记录")).getByTestId("skipped-lines").textContent).toBe("跳过了 2 行过长的记录");
    expect(within(rowOf("普通")).queryByTestId("skipped-lines")).toBeNull();
  });

  it("keeps the dialog open and shows the back end's error when no command line can be built", async () => {
    const { calls } = setup({
      get_spawn_config: () => {
        throw "未知的 Provider: codex";
      },
    });
    await flush();
    fireEvent.click(screen.getByTestId("agent-codex-launch"));
    await flush();
    fireEvent.click(screen.getByTestId("launch-start"));
    await flush();
    expect(screen.getByTestId("launch-error").textContent).toBe("未知的 Provider: codex");
    expect(calls("pty_spawn")).toEqual([]);
  });
});
