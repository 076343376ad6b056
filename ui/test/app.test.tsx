import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { commandList } from "./helpers/commands";
import { pick } from "./helpers/picker";
import { describe, expect, it } from "vitest";
import { App } from "../src/app/App";
import { ErrorBoundary } from "../src/app/ErrorBoundary";
import { CloseDialog } from "../src/main/CloseDialog";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeBridge } from "../src/ipc/bridge";

const OK = () => null;

function renderApp(hash = "", handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}): FakeBridge {
  const fake = createFakeBridge("main", handlers);
  setFallbackBridge(fake);
  window.location.hash = hash;
  render(
    <ErrorBoundary>
      <I18nProvider>
        <App />
      </I18nProvider>
    </ErrorBoundary>,
  );
  return fake;
}

// The starting view (projects and sessions) reads the session list and the saved hosts (whose sessions
// join it), and the main window asks for the
// back end's command list, the terminals still running and the answer about the agents' files (and
// voice input's settings, to make the dictation overlay once, hidden) and tells the back end which
// sessions it has open (none yet), and stores the interface's language for the back end; the tests
// here look at the other calls.
const STARTUP_READS = [
  "list_sessions",
  "discover_external_sessions",
  "list_commands",
  "pty_list_active",
  "get_agent_changes_consent",
  "list_remote_hosts",
  "asr_get_config",
  "voice_overlay_show",
  "report_session_runtime",
];
const calls = (fake: FakeBridge) =>
  fake.calls.filter(
    (c) => !STARTUP_READS.includes(c.cmd) && !(c.cmd === "set_setting" && (c.args as { key?: string })?.key === "app.language"),
  );
const commands = (fake: FakeBridge) => calls(fake).map((c) => c.cmd);
const flush = () => act(async () => {});

describe("app shell", () => {
  it("marks the root container ready once mounted and starts on the main view", () => {
    renderApp();
    expect(screen.getByTestId("app-ready")).toBeTruthy();
    expect(screen.getByTestId("titlebar")).toBeTruthy();
    expect(screen.getByTestId("view-projects")).toBeTruthy();
    expect(screen.getByTestId("bottom-panel").textContent).toContain("还没有打开的终端");
  });

  it.each([
    ["#/workspace/%2Fsrv", "route-workspace", "工作区"],
    ["#/floating-terminal/%2Fsrv", "route-floating-terminal", "悬浮终端"],
  ])("shows an honest placeholder for %s", (hash, testId, title) => {
    renderApp(hash);
    const view = screen.getByTestId(testId);
    expect(view.textContent).toContain(title);
    expect(view.textContent).toContain("尚不可用");
    expect(screen.queryByTestId("titlebar")).toBeNull();
  });

  it("shows listening on #/voice-overlay and recognising once the shortcut is let go", async () => {
    const fake = renderApp("#/voice-overlay");
    await flush();
    expect(screen.getByTestId("voice-overlay").textContent).toBe("正在聆听…");
    act(() => fake.emit("voice:global-hotkey", "stop"));
    expect(screen.getByTestId("voice-overlay").getAttribute("data-phase")).toBe("working");
    expect(screen.queryByTestId("titlebar")).toBeNull();
  });

  it("lists the voice history on #/voice-history and deletes an entry there", async () => {
    const entry = { id: 7, raw_text: "嗯 你好", polished_text: "你好。", source: "global", skill_id: "default", polish_enabled: true, instance_id: null, created_at: "2026-01-02 03:04:05" };
    let rows = [entry];
    const fake = renderApp("#/voice-history", {
      voice_history_list: () => rows,
      voice_history_delete: ({ id }) => {
        rows = rows.filter((r) => r.id !== id);
        return true;
      },
    });
    await flush();
    expect(screen.getByTestId("voice-history-7").textContent).toContain("你好。");
    expect(screen.getByTestId("voice-history-7").textContent).toContain("嗯 你好");
    fireEvent.click(within(screen.getByTestId("voice-history-7")).getByText("删除"));
    await flush();
    expect(fake.calls.some((c) => c.cmd === "voice_history_delete" && c.args.id === 7)).toBe(true);
    expect(screen.queryByTestId("voice-history-7")).toBeNull();
    expect(screen.queryByTestId("titlebar")).toBeNull();
  });

  it("draws the pet's full-screen effect on #/pet-ultimate, without the main window's frame", async () => {
    renderApp("#/pet-ultimate", { pet_get_config: () => ({ activePackId: "spirit", scale: 1 }), pet_pack_list: () => [] });
    await flush();
    expect(screen.getByTestId("pet-ultimate")).toBeTruthy();
    expect(screen.getByTestId("pet-builtin")).toBeTruthy();
    expect(screen.queryByTestId("titlebar")).toBeNull();
  });

  it("follows hash changes", async () => {
    renderApp("#/floating-terminal/%2Fsrv");
    expect(screen.getByTestId("route-floating-terminal")).toBeTruthy();
    await act(async () => {
      window.location.hash = "#/";
      window.dispatchEvent(new HashChangeEvent("hashchange"));
    });
    expect(screen.getByTestId("titlebar")).toBeTruthy();
  });
});

describe("error boundary", () => {
  function Boom(): never {
    throw new Error("render exploded");
  }

  it("shows a plain message with the error and shows the main window", async () => {
    const fake = createFakeBridge("main", { "plugin:window|show": OK, "plugin:window|set_focus": OK });
    setFallbackBridge(fake);
    const quiet = console.error;
    console.error = () => {};
    try {
      render(
        <ErrorBoundary>
          <Boom />
        </ErrorBoundary>,
      );
    } finally {
      console.error = quiet;
    }
    await flush();
    const box = screen.getByTestId("error-boundary");
    expect(box.textContent).toContain("界面出现错误");
    expect(box.textContent).toContain("render exploded");
    expect(commands(fake)).toEqual(["plugin:window|show", "plugin:window|set_focus"]);
  });
});

describe("title bar", () => {
  it.each([
    ["titlebar-minimize", "window_native_minimize"],
    ["titlebar-maximize", "window_native_toggle_maximize"],
    ["titlebar-close", "window_native_close"],
  ])("%s invokes %s", async (testId, cmd) => {
    const fake = renderApp("", { [cmd]: OK });
    fireEvent.click(screen.getByTestId(testId));
    await flush();
    expect(commands(fake)).toEqual([cmd]);
    expect(screen.queryByTestId("error-banner")).toBeNull();
  });

  it.each([
    ["a primary press", { button: 0, detail: 1 }, ["window_native_start_drag"]],
    ["the second press of a double-click", { button: 0, detail: 2 }, ["window_native_toggle_maximize"]],
    ["a secondary press", { button: 2, detail: 1 }, []],
    ["the third press of a triple-click", { button: 0, detail: 3 }, []],
  ])("drag area: %s", async (_name, init, expected) => {
    const fake = renderApp("", { window_native_start_drag: OK, window_native_toggle_maximize: OK });
    fireEvent.mouseDown(screen.getByTestId("titlebar-drag"), init);
    await flush();
    expect(commands(fake)).toEqual(expected);
  });

  it("shows the back end's error text when a window command fails", async () => {
    renderApp("", {
      window_native_close: () => {
        throw "发送关闭确认事件失败: window gone";
      },
    });
    fireEvent.click(screen.getByTestId("titlebar-close"));
    await flush();
    expect(screen.getByTestId("error-banner").textContent).toContain("发送关闭确认事件失败: window gone");
  });
});

describe("close dialog", () => {
  async function ask(fake: FakeBridge) {
    act(() => fake.emit("show-close-dialog", { quit: false }));
    return screen.getByTestId("close-dialog");
  }

  it("opens on the event with cancel focused, and cancel closes it without a call", async () => {
    const fake = renderApp();
    const dialog = await ask(fake);
    expect(dialog.getAttribute("role")).toBe("dialog");
    expect(document.activeElement).toBe(screen.getByTestId("close-dialog-cancel"));
    fireEvent.click(screen.getByTestId("close-dialog-cancel"));
    expect(screen.queryByTestId("close-dialog")).toBeNull();
    expect(calls(fake)).toEqual([]);
  });

  it("Escape cancels", async () => {
    const fake = renderApp();
    const dialog = await ask(fake);
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByTestId("close-dialog")).toBeNull();
  });

  it.each([
    ["close-dialog-quit", "plugin:process|exit", { code: 0 }],
    ["close-dialog-hide", "plugin:window|hide", { label: "main" }],
  ])("%s invokes %s and closes", async (testId, cmd, args) => {
    const fake = renderApp("", { [cmd]: OK });
    await ask(fake);
    fireEvent.click(screen.getByTestId(testId));
    await flush();
    expect(calls(fake)).toEqual([{ cmd, args }]);
    expect(screen.queryByTestId("close-dialog")).toBeNull();
  });

  it.each([
    ["a tray icon is shown", true],
    ["no tray shows the icon", false],
  ])("offers hiding only while %s", async (_case, shown) => {
    const fake = renderApp("", {
      list_commands: () => commandList(["tray_icon_shown"]),
      tray_icon_shown: () => shown,
    });
    await flush();
    await ask(fake);
    await flush();
    expect(screen.queryByTestId("close-dialog-hide") !== null).toBe(shown);
  });

  it("asks once more before quitting ends running terminals, naming them", async () => {
    const fake = createFakeBridge("main", { "plugin:process|exit": OK });
    setFallbackBridge(fake);
    let closed = false;
    render(
      <I18nProvider>
        <CloseDialog running={["shop", "claude"]} onClose={() => (closed = true)} />
      </I18nProvider>,
    );
    fireEvent.click(screen.getByTestId("close-dialog-quit"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "plugin:process|exit")).toEqual([]);
    expect([...screen.getByTestId("close-dialog-running").querySelectorAll("li")].map((li) => li.textContent)).toEqual(["shop", "claude"]);
    // Back returns to the first question; quitting anyway ends the program.
    fireEvent.click(screen.getByTestId("close-dialog-back"));
    fireEvent.click(screen.getByTestId("close-dialog-quit"));
    fireEvent.click(screen.getByTestId("close-dialog-quit-anyway"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "plugin:process|exit")).toEqual([{ cmd: "plugin:process|exit", args: { code: 0 } }]);
    expect(closed).toBe(true);
  });

  it("a quit already chosen ends at once when no terminal runs here", async () => {
    const fake = renderApp("", { "plugin:process|exit": OK });
    act(() => fake.emit("show-close-dialog", { quit: true }));
    await flush();
    expect(calls(fake)).toEqual([{ cmd: "plugin:process|exit", args: { code: 0 } }]);
    expect(screen.queryByTestId("close-dialog")).toBeNull();
  });

  it("a quit already chosen asks only about the running terminals; Back keeps the program", async () => {
    const fake = createFakeBridge("main", { "plugin:process|exit": OK });
    setFallbackBridge(fake);
    let closed = 0;
    const view = (
      <I18nProvider>
        <CloseDialog running={["build"]} quitOnly onClose={() => (closed += 1)} />
      </I18nProvider>
    );
    const { unmount } = render(view);
    expect(screen.queryByTestId("close-dialog-hide")).toBeNull();
    expect(screen.getByTestId("close-dialog-running").textContent).toBe("build");
    fireEvent.click(screen.getByTestId("close-dialog-back"));
    expect(closed).toBe(1);
    expect(fake.calls.filter((c) => c.cmd === "plugin:process|exit")).toEqual([]);
    unmount();
    render(view);
    fireEvent.click(screen.getByTestId("close-dialog-quit-anyway"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "plugin:process|exit")).toEqual([{ cmd: "plugin:process|exit", args: { code: 0 } }]);
  });

  it("stays open and shows the error when hiding fails", async () => {
    const fake = renderApp("", {
      "plugin:window|hide": () => {
        throw "Command plugin:window|hide not allowed by ACL";
      },
    });
    await ask(fake);
    fireEvent.click(screen.getByTestId("close-dialog-hide"));
    await flush();
    const dialog = screen.getByTestId("close-dialog");
    expect(within(dialog).getByRole("alert").textContent).toBe("权限列表不允许命令 plugin:window|hide");
    expect((screen.getByTestId("close-dialog-hide") as HTMLButtonElement).disabled).toBe(false);
  });

  it("stops listening when the main view goes away", () => {
    const fake = renderApp();
    expect(fake.listenerCount("show-close-dialog")).toBe(1);
    act(() => {
      window.location.hash = "#/extmenu";
      window.dispatchEvent(new HashChangeEvent("hashchange"));
    });
    expect(fake.listenerCount("show-close-dialog")).toBe(0);
  });
});

describe("command palette", () => {
  const openPalette = () => {
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    return screen.getByTestId("palette-input") as HTMLInputElement;
  };
  const options = () =>
    within(screen.getByTestId("palette"))
      .queryAllByRole("option")
      .map((o) => o.getAttribute("data-testid"));

  it("opens on Ctrl+K with the input focused and lists every view and the new-terminal action", () => {
    renderApp();
    const input = openPalette();
    expect(document.activeElement).toBe(input);
    expect(options()).toHaveLength(29);
    expect(options()).toContain("palette-option-new-terminal");
  });

  it.each([
    ["Ctrl+K outside a terminal", "k", false, false, true],
    ["Ctrl+K inside a terminal (the shell's kill-line)", "k", false, true, false],
    ["Ctrl+Shift+P outside a terminal", "P", true, false, true],
    ["Ctrl+Shift+P inside a terminal", "P", true, true, true],
    ["Ctrl+P (the shell's previous line)", "p", false, true, false],
  ])("%s", (_what, key, shiftKey, inTerminal, opens) => {
    renderApp();
    const host = document.createElement("div");
    host.className = "terminal-host";
    const screenInput = document.createElement("textarea");
    host.appendChild(screenInput);
    document.body.appendChild(host);
    try {
      const event = new KeyboardEvent("keydown", { key, ctrlKey: true, shiftKey, bubbles: true, cancelable: true });
      act(() => {
        (inTerminal ? screenInput : document.body).dispatchEvent(event);
      });
      expect(screen.queryByTestId("palette") !== null).toBe(opens);
      // A key left to the terminal keeps its default, so the terminal sends it on.
      expect(event.defaultPrevented).toBe(opens);
      if (opens) expect(screen.getByTestId("palette-hint").textContent).toContain("Ctrl+Shift+P");
    } finally {
      host.remove();
    }
  });

  it("the new-terminal action opens the directory question", () => {
    renderApp();
    fireEvent.change(openPalette(), { target: { value: "新建终端" } });
    fireEvent.keyDown(screen.getByTestId("palette-input"), { key: "Enter" });
    expect(screen.queryByTestId("palette")).toBeNull();
    expect(screen.getByTestId("new-terminal-dialog")).toBeTruthy();
  });

  it.each([
    ["git", ["palette-option-git"]],
    ["GIT", ["palette-option-git"]],
    ["设置", ["palette-option-settings"]],
    ["终端", ["palette-option-terminals", "palette-option-new-terminal"]],
    ["zzz", []],
  ])("filters %s", (query, expected) => {
    renderApp();
    fireEvent.change(openPalette(), { target: { value: query } });
    expect(options()).toEqual(expected);
  });

  it("Enter switches to the filtered view, closes, and puts the focus on its rail item", () => {
    renderApp();
    fireEvent.change(openPalette(), { target: { value: "设置" } });
    fireEvent.keyDown(screen.getByTestId("palette-input"), { key: "Enter" });
    expect(screen.queryByTestId("palette")).toBeNull();
    expect(screen.getByTestId("view-settings")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByTestId("rail-item-settings"));
  });

  it("arrows move the choice, wrapping at both ends", () => {
    renderApp();
    const input = openPalette();
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(input.getAttribute("aria-activedescendant")).toBe("palette-option-agents");
    fireEvent.keyDown(input, { key: "ArrowUp" });
    fireEvent.keyDown(input, { key: "ArrowUp" });
    fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(input.getAttribute("aria-activedescendant")).toBe("palette-option-new-terminal");
    fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(input.getAttribute("aria-activedescendant")).toBe("palette-option-settings");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.getByTestId("view-settings")).toBeTruthy();
  });

  it("Enter with no match does nothing; Escape closes and gives the focus back", () => {
    renderApp();
    const before = screen.getByTestId("rail-item-projects");
    before.focus();
    const input = openPalette();
    fireEvent.change(input, { target: { value: "zzz" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.getByTestId("palette")).toBeTruthy();
    expect(screen.getByTestId("view-projects")).toBeTruthy();
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByTestId("palette")).toBeNull();
    expect(document.activeElement).toBe(before);
  });
});

describe("rail", () => {
  it("arrow keys, Home and End move the selection and the focus", () => {
    renderApp();
    const first = screen.getByTestId("rail-item-projects");
    first.focus();
    fireEvent.keyDown(first, { key: "ArrowDown" });
    expect(screen.getByTestId("view-terminals")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByTestId("rail-item-terminals"));
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    expect(document.activeElement).toBe(screen.getByTestId("rail-item-settings"));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: "ArrowUp" });
    expect(screen.getByTestId("view-settings")).toBeTruthy();
    // Only the selected item is in the tab order.
    expect(screen.getAllByRole("tab").filter((t) => t.tabIndex === 0)).toEqual([screen.getByTestId("rail-item-settings")]);
  });

  it("a view whose commands the back end lacks says what it will do and that it is not available yet", async () => {
    renderApp("", { list_commands: () => commandList(["tray_icon_shown"]) });
    await flush();
    fireEvent.click(screen.getByTestId("rail-item-browser"));
    const panel = screen.getByTestId("view-browser");
    expect(panel.textContent).toContain("标签页");
    expect(panel.textContent).toContain("此视图在当前版本中尚不可用。");
  });
});

describe("settings", () => {
  // The settings view's code is fetched when it is first opened.
  const openSettings = async () => {
    fireEvent.click(screen.getByTestId("rail-item-settings"));
    await screen.findByTestId("settings-theme");
  };

  it("the theme picker applies the theme and stores it", async () => {
    renderApp();
    await openSettings();
    const picker = screen.getByTestId("settings-theme");
    expect(picker.getAttribute("data-value")).toBe("deep-space");
    fireEvent.click(picker);
    expect(screen.getAllByRole("option")).toHaveLength(7);
    fireEvent.click(picker);
    pick(picker, "amber-forge");
    expect(picker.getAttribute("data-value")).toBe("amber-forge");
    expect(document.documentElement.getAttribute("data-theme")).toBe("amber-forge");
    expect(localStorage.getItem("app-theme")).toBe("amber-forge");
  });

  it("starts from the theme the page script applied", async () => {
    document.documentElement.setAttribute("data-theme", "sky-blue");
    renderApp();
    await openSettings();
    expect(screen.getByTestId("settings-theme").getAttribute("data-value")).toBe("sky-blue");
  });

  it("switching the language changes every text at once and is remembered", async () => {
    const fake = renderApp();
    await openSettings();
    expect(document.documentElement.lang).toBe("zh-CN");
    const stored = () =>
      fake.calls.filter((c) => c.cmd === "set_setting" && (c.args as { key?: string }).key === "app.language").map((c) => c.args);
    // The back end writes its documents in the language it was told, at start and after each switch.
    expect(stored()).toEqual([{ key: "app.language", value: "zh-CN" }]);
    pick(screen.getByTestId("settings-language"), "en");
    await flush();
    expect(stored()).toEqual([{ key: "app.language", value: "zh-CN" }, { key: "app.language", value: "en" }]);
    expect(screen.getByTestId("rail-item-projects").textContent).toBe("Projects and sessions");
    expect(screen.getByTestId("titlebar-close").getAttribute("aria-label")).toBe("Close");
    expect(localStorage.getItem("app-language")).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    cleanup();
    renderApp();
    expect(screen.getByTestId("rail-item-projects").textContent).toBe("Projects and sessions");
  });

  it("shows the version in About", async () => {
    renderApp();
    await openSettings();
    expect(screen.getByTestId("about-version").textContent).toBe("版本 6.0.3");
  });
});
