import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { InvokeError } from "../src/ipc/invoke";
import { MainView } from "../src/main/MainView";
import { parseSnapshot, spawnFailure } from "../src/terminals/session";
import { parseActiveList, TERMINAL_TITLES_KEY } from "../src/terminals/store";
import { TerminalPanel } from "../src/terminals/TerminalPanel";
import { TerminalsProvider } from "../src/terminals/TerminalsContext";
import { bytes, callQueue } from "./helpers/deferred";
import { FakeScreen, fakeScreens } from "./helpers/fakeScreen";

const flush = () => act(async () => {});
const never = () => new Promise<never>(() => {});

const SHELL_ENV = { TERM: "xterm-256color", COLORTERM: "truecolor", SHELL: "/bin/bash" };

function setup(handlers: Record<string, FakeHandler> = {}, view: "panel" | "main" = "panel") {
  let nextPid = 7;
  const fake = createFakeBridge("main", {
    get_default_shell: () => ["/bin/bash", ["-l", "-i"]],
    get_pty_env: () => SHELL_ENV,
    "plugin:path|resolve_directory": () => "/home/ada",
    pty_list_active: () => [],
    check_directory_exists: () => true,
    pty_spawn: () => nextPid++,
    pty_read: never,
    pty_exit_status: never,
    pty_write: () => null,
    pty_resize: () => null,
    pty_kill: () => null,
    ...handlers,
  });
  setFallbackBridge(fake);
  const { screens, create } = fakeScreens();
  const { unmount } = render(
    <I18nProvider>
      {view === "main" ? (
        <MainView createScreen={create} />
      ) : (
        <TerminalsProvider createScreen={create}>
          <TerminalPanel variant="full" />
        </TerminalsProvider>
      )}
    </I18nProvider>,
  );
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { fake, screens, calls, unmount };
}

/** Opens a shell through the new-terminal dialog, in `dir` or in the offered home directory. */
async function openShell(dir?: string) {
  fireEvent.click(screen.getByTestId("terminal-new"));
  await flush();
  if (dir !== undefined) await typeDirectory(dir);
  fireEvent.click(screen.getByTestId("new-terminal-open"));
  await flush();
}

/** Types a directory into the open dialog and lets its check answer. */
async function typeDirectory(dir: string) {
  fireEvent.change(screen.getByTestId("new-terminal-dir"), { target: { value: dir } });
  await flush();
}

describe("a new terminal", () => {
  it("takes the keyboard once its dialog has closed", async () => {
    // Whether the dialog was still there at each focus of a terminal screen.
    const dialogShownAtFocus: boolean[] = [];
    const focus = vi.spyOn(FakeScreen.prototype, "focus").mockImplementation(() => {
      dialogShownAtFocus.push(screen.queryByTestId("new-terminal-dialog") !== null);
    });
    setup();
    await openShell();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(screen.queryByTestId("new-terminal-dialog")).toBeNull();
    expect(dialogShownAtFocus.at(-1)).toBe(false);
    focus.mockRestore();
  });
});

describe("terminal read loop", () => {
  it("writes what pty_read returns, asks again after a read timeout, and stops at EOF", async () => {
    const reads = callQueue();
    const { screens, calls } = setup({ pty_read: reads.handler });
    await openShell("/srv/app");

    expect(calls("pty_spawn")).toEqual([
      expect.objectContaining({
        file: "/bin/bash",
        args: ["-l", "-i"],
        cwd: "/srv/app",
        env: SHELL_ENV,
        sessionId: expect.stringMatching(/^term-/),
      }),
    ]);
    expect(calls("pty_read")).toEqual([{ pid: 7 }]);

    await act(async () => reads.resolve(bytes("hello \x1b[1mworld\x1b[0m\r\n")));
    await act(async () => reads.reject("read timeout"));
    await act(async () => reads.resolve(bytes("$ ")));
    expect(screens[0]!.text).toBe("hello \x1b[1mworld\x1b[0m\r\n$ ");
    expect(reads.calls).toBe(4);

    await act(async () => reads.reject("EOF"));
    await flush();
    expect(reads.calls).toBe(4);
    expect(reads.waiting).toBe(0);
    // A normal end is no error.
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("closing the tab kills the terminal, drops output still on its way and reads no more", async () => {
    const reads = callQueue();
    const { screens, calls } = setup({ pty_read: reads.handler });
    await openShell();
    expect(calls("pty_spawn")[0]!.cwd).toBe("/home/ada");
    expect(reads.waiting).toBe(1);

    fireEvent.click(screen.getByTestId("terminal-close-t1"));
    await flush();
    expect(calls("pty_kill")).toEqual([{ pid: 7 }]);
    expect(screen.getByTestId("terminal-empty")).toBeTruthy();

    await act(async () => reads.resolve(bytes("late output")));
    await flush();
    expect(screens[0]!.disposed).toBe(true);
    expect(screens[0]!.text).toBe("");
    expect(reads.calls).toBe(1);
  });

  it("after the exit, reads until the back end has nothing left, then shows the exit code", async () => {
    // The pty host answers an empty read at once for a terminal whose program has ended.
    const reads = callQueue();
    const exit = callQueue<number>();
    const { screens } = setup({ pty_read: reads.handler, pty_exit_status: exit.handler });
    await openShell("/tmp");

    await act(async () => exit.resolve(3));
    expect(screen.getByTestId("terminal-notice-exit").textContent).toBe("程序已退出，退出码 3。");
    // This read was asked before the exit was known: output may still be buffered behind it.
    await act(async () => reads.resolve(new Uint8Array(0)));
    await flush();
    expect(reads.calls).toBe(2);
    await act(async () => reads.resolve(bytes("bye\r\n")));
    await act(async () => reads.resolve(new Uint8Array(0)));
    await flush();
    expect(screens[0]!.text).toBe("bye\r\n");
    expect(reads.calls).toBe(3);
    expect(reads.waiting).toBe(0);
  });

  it("backs off after an unexpected read failure, shows it, and goes on reading", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    const reads = callQueue();
    const { screens } = setup({ pty_read: reads.handler });
    await openShell("/tmp");

    await act(async () => reads.reject("pty-host 连接断开（重连中）"));
    expect(screen.getByRole("alert").textContent).toBe("pty-host 连接断开（重连中）");
    expect(reads.calls).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(300);
    });
    expect(reads.calls).toBe(2);
    await act(async () => reads.resolve(bytes("back")));
    expect(screens[0]!.text).toBe("back");
  });
});

describe("terminal input", () => {
  it("sends keys in the order typed, one write at a time", async () => {
    const writes = callQueue();
    const { screens, calls } = setup({ pty_write: writes.handler });
    await openShell("/tmp");

    act(() => screens[0]!.type("l"));
    act(() => screens[0]!.type("s"));
    act(() => screens[0]!.type("\r"));
    expect(calls("pty_write")).toEqual([{ pid: 7, data: "l" }]);
    await act(async () => writes.resolve(null));
    expect(calls("pty_write")).toEqual([
      { pid: 7, data: "l" },
      { pid: 7, data: "s\r" },
    ]);
  });
});

describe("terminal service events", () => {
  it("shows lost output in the terminal it belongs to, with the counts", async () => {
    const { fake, calls } = setup();
    await openShell("/srv/one");
    await openShell("/srv/two");
    const [first, second] = calls("pty_spawn").map((a) => a.sessionId as string);
    expect(first).not.toBe(second);

    act(() => {
      fake.emit("pty-host-gap", { session_id: first, requested_offset: 5000, actual_offset: 12000, missed_bytes: 7000 });
      fake.emit("pty-host-gap", { session_id: "rpc-1-99", requested_offset: 1, actual_offset: 2, missed_bytes: 1 });
    });
    // The second terminal is in front and lost nothing.
    expect(screen.queryByTestId("terminal-notice-gap-0")).toBeNull();
    fireEvent.click(screen.getByTestId("terminal-tab-t1"));
    expect(screen.getByTestId("terminal-notice-gap-0").textContent).toBe(
      "终端服务重连期间有输出丢失：缺少 7000 字节（从偏移 5000 跳到 12000）。",
    );
    expect(screen.getAllByTestId(/^terminal-notice-gap-/)).toHaveLength(1);
  });

  it("shows a banner when the terminal service is lost for good", () => {
    const { fake } = setup();
    expect(screen.queryByTestId("pty-host-lost")).toBeNull();
    act(() => fake.emit("pty-host-lost", "reconnect_exhausted"));
    expect(screen.getByTestId("pty-host-lost").textContent).toContain("终端服务（pty-host）已断开");
  });

  it.each([
    ["a missing directory", "spawn failed: No such file or directory (os error 2)", "“/srv/nope”不存在（或找不到“/bin/bash”）。请选择一个已存在的目录。"],
    ["a file", "spawn failed: Not a directory (os error 20)", "“/srv/nope”是文件，不是目录。请选择一个目录。"],
    ["a closed directory", "spawn failed: Permission denied (os error 13)", "没有进入“/srv/nope”的权限。请选择一个可以打开的目录。"],
    ["another failure", "spawn failed: out of pseudo-terminals (os error 24)", "启动失败: out of pseudo-terminals (os error 24)"],
  ])("the new-terminal dialog says plainly what is wrong with %s and opens no tab", async (_what, failure, shown) => {
    let fail = true;
    setup({
      pty_spawn: () => {
        if (fail) throw failure;
        return 9;
      },
    });
    await openShell("/srv/nope");
    expect(screen.getByTestId("new-terminal-problem").textContent).toBe(shown);
    expect(screen.queryByTestId("terminal-tab-t1")).toBeNull();
    // Another directory, and the dialog closes on the running shell.
    fail = false;
    await typeDirectory("/srv/app");
    expect(screen.queryByTestId("new-terminal-problem")).toBeNull();
    fireEvent.click(screen.getByTestId("new-terminal-open"));
    await flush();
    expect(screen.queryByTestId("new-terminal-dialog")).toBeNull();
    expect(screen.getByTestId("terminal-tab-t2").textContent).toContain("app");
  });

  it.each([
    ["a missing directory or a file", "/srv/gone", { path: "/srv/gone" }, "没有目录“/srv/gone”。请选择一个已存在的目录。"],
    ["a relative path", "projects/app", null, "请填写目录的完整路径，以 / 或 ~ 开头。"],
    ["a home-relative path that is not there", "~/gone", { path: "/home/ada/gone" }, "没有目录“/home/ada/gone”。请选择一个已存在的目录。"],
  ])("the dialog checks %s as it is typed, says so beside the field and keeps Open off", async (_what, typed, asked, shown) => {
    const questions: unknown[] = [];
    const { calls } = setup({
      check_directory_exists: (args) => {
        questions.push(args);
        return ["/srv/app", "/home/ada", "/home/ada/src"].includes((args as { path: string }).path);
      },
    });
    fireEvent.click(screen.getByTestId("terminal-new"));
    await flush();
    // The offered home directory is checked and fine.
    expect(questions).toEqual([{ path: "/home/ada" }]);
    expect((screen.getByTestId("new-terminal-open") as HTMLButtonElement).disabled).toBe(false);

    questions.length = 0;
    await typeDirectory(typed);
    expect(questions).toEqual(asked ? [asked] : []);
    const problem = screen.getByTestId("new-terminal-problem");
    expect(problem.textContent).toBe(shown);
    expect(problem.closest("form")).toBe(screen.getByTestId("new-terminal-dir").closest("form"));
    expect((screen.getByTestId("new-terminal-open") as HTMLButtonElement).disabled).toBe(true);
    // Enter in the field does not get round the button.
    fireEvent.submit(screen.getByTestId("new-terminal-dir").closest("form")!);
    await flush();
    expect(calls("pty_spawn")).toEqual([]);

    await typeDirectory("~/src");
    expect(screen.queryByTestId("new-terminal-problem")).toBeNull();
    fireEvent.click(screen.getByTestId("new-terminal-open"));
    await flush();
    expect(calls("pty_spawn")).toEqual([expect.objectContaining({ cwd: "/home/ada/src" })]);
    expect(screen.queryByTestId("new-terminal-dialog")).toBeNull();
  });

  it("Open waits for the check of what was typed last; a check that cannot be asked leaves it to the start", async () => {
    const answers: Array<(v: unknown) => void> = [];
    const { calls } = setup({
      check_directory_exists: () => new Promise((resolve) => answers.push(resolve)),
    });
    fireEvent.click(screen.getByTestId("terminal-new"));
    await flush();
    const open = () => screen.getByTestId("new-terminal-open") as HTMLButtonElement;
    expect(open().disabled).toBe(true);
    await typeDirectory("/srv/a");
    await typeDirectory("/srv/b");
    // The home directory's and /srv/a's answers come late and count for nothing.
    await act(async () => answers[2]!(true));
    await act(async () => answers[1]!(false));
    await act(async () => answers[0]!(false));
    expect(screen.queryByTestId("new-terminal-problem")).toBeNull();
    expect(open().disabled).toBe(false);
    fireEvent.click(open());
    await flush();
    expect(calls("pty_spawn")).toEqual([expect.objectContaining({ cwd: "/srv/b" })]);

    // A back end that cannot answer the question: the start itself tells.
    setup({ check_directory_exists: () => Promise.reject("unknown command") });
    fireEvent.click(screen.getAllByTestId("terminal-new").at(-1)!);
    await flush();
    await typeDirectory("/srv/c");
    expect((screen.getAllByTestId("new-terminal-open").at(-1) as HTMLButtonElement).disabled).toBe(false);
  });

  it("a relative directory is refused before anything starts; ~ is the home directory", async () => {
    const { calls } = setup();
    await openShell("projects/app");
    expect(screen.getByTestId("new-terminal-problem").textContent).toBe("请填写目录的完整路径，以 / 或 ~ 开头。");
    expect(calls("pty_spawn")).toEqual([]);
    await typeDirectory("~/src");
    fireEvent.click(screen.getByTestId("new-terminal-open"));
    await flush();
    expect(calls("pty_spawn")[0]).toEqual(expect.objectContaining({ cwd: "/home/ada/src" }));
  });

  it("a tab started elsewhere (an agent launch) shows a bad directory in words on the tab", () => {
    const enoent = new InvokeError("pty_spawn", "spawn failed: No such file or directory (os error 2)");
    expect(spawnFailure(enoent, { cwd: "/p", file: "codex" })).toEqual({
      key: "terminals.cwd.missing",
      vars: { path: "/p", file: "codex" },
    });
    // Without a directory of its own the number says nothing about one.
    expect(spawnFailure(enoent, { file: "codex" })).toEqual({
      text: "spawn failed: No such file or directory (os error 2)",
    });
  });
});

describe("terminal titles across window starts", () => {
  it("a restarted window names the terminals that outlived it as before; closed ones are forgotten", async () => {
    const spawned: string[] = [];
    const first = setup({
      pty_spawn: ({ sessionId }) => {
        spawned.push(String(sessionId));
        return 7 + spawned.length;
      },
    });
    await openShell("/srv/shop");
    await openShell("/srv/blog");
    fireEvent.click(screen.getByTestId("terminal-close-t2"));
    await flush();
    expect(Object.values(JSON.parse(localStorage.getItem(TERMINAL_TITLES_KEY)!))).toEqual(["shop"]);
    first.unmount();

    // The next window: the back end still runs the first terminal, and one this window never named.
    setup({ pty_list_active: () => [[8, spawned[0]], [20, "term-unknown"]], pty_snapshot: () => new Uint8Array([80, 0, 24, 0]) });
    await flush();
    const titles = screen.getAllByRole("tab").map((tab) => tab.textContent);
    expect(titles).toEqual([expect.stringContaining("shop"), expect.stringContaining("#20")]);
  });
});

describe("terminal keys in the main window", () => {
  it("Ctrl+Shift+T asks for a directory, Ctrl+PageUp/PageDown switch tabs, Ctrl+Shift+W closes", async () => {
    const { calls } = setup({}, "main");
    // The bottom panel of the first view offers the terminals.
    expect(screen.getByTestId("bottom-panel").textContent).toContain("还没有打开的终端");

    for (const dir of ["/srv/one", "/srv/two"]) {
      fireEvent.keyDown(window, { key: "T", ctrlKey: true, shiftKey: true });
      await flush();
      await typeDirectory(dir);
      fireEvent.click(screen.getByTestId("new-terminal-open"));
      await flush();
    }
    const selected = () => screen.getAllByRole("tab", { selected: true }).map((el) => el.textContent);
    expect(selected()).toContain("two");

    fireEvent.keyDown(window, { key: "PageDown", ctrlKey: true });
    expect(selected()).toContain("one");
    fireEvent.keyDown(window, { key: "PageUp", ctrlKey: true });
    expect(selected()).toContain("two");

    fireEvent.keyDown(window, { key: "W", ctrlKey: true, shiftKey: true });
    await flush();
    expect(calls("pty_kill")).toEqual([{ pid: 8 }]);
    expect(screen.queryByTestId("terminal-tab-t2")).toBeNull();
    expect(selected()).toContain("one");
  });
});

/** A `pty_snapshot` answer: columns and rows as little-endian 16-bit numbers, then the bytes that redraw the screen. */
function frame(cols: number, rows: number, text: string): Uint8Array {
  const data = bytes(text);
  const out = new Uint8Array(4 + data.length);
  out.set([cols & 0xff, cols >> 8, rows & 0xff, rows >> 8]);
  out.set(data, 4);
  return out;
}

/** One reply queue per terminal id. */
function perPid<T = unknown>() {
  const queues = new Map<number, ReturnType<typeof callQueue<T>>>();
  const of = (pid: number) => {
    let q = queues.get(pid);
    if (!q) queues.set(pid, (q = callQueue<T>()));
    return q;
  };
  return { of, handler: (args: Record<string, unknown>) => of(args.pid as number).handler() };
}

describe("terminals that outlived the previous window", () => {
  it("opens a tab per live terminal, redraws it from its snapshot, then shows only new output", async () => {
    const snapshots = perPid();
    const reads = perPid();
    const { screens, calls } = setup({
      pty_list_active: () => [
        [4, "rpc-4242-4"],
        [5, null],
      ],
      pty_snapshot: snapshots.handler,
      pty_read: reads.handler,
    });
    await flush();

    const tabs = () => screen.getAllByRole("tab").map((el) => el.textContent);
    expect(tabs()).toEqual(["rpc-4242-4 · 启动中", "#5 · 启动中"]);
    expect(calls("pty_spawn")).toEqual([]);
    expect(calls("pty_snapshot")).toHaveLength(2);
    expect(calls("pty_snapshot")).toEqual(
      expect.arrayContaining([
        { pid: 4, includeHistory: true },
        { pid: 5, includeHistory: true },
      ]),
    );
    // The tab in front is brought to this screen's size first, so its redraw fits.
    expect(calls("pty_resize")).toEqual([{ pid: 4, cols: 100, rows: 30 }]);
    // Reading starts only once the screen is redrawn, so nothing lands before the old screen.
    expect(calls("pty_read")).toEqual([]);

    await act(async () => snapshots.of(4).resolve(frame(80, 24, "old line\r\n$ ")));
    await act(async () => snapshots.of(5).resolve(frame(120, 40, "\x1b[2J\x1b[Htop")));
    expect(screens.map((s) => s.text)).toEqual(["old line\r\n$ ", "\x1b[2J\x1b[Htop"]);
    expect(calls("pty_read")).toEqual([{ pid: 4 }, { pid: 5 }]);
    expect(tabs()).toEqual(["rpc-4242-4", "#5"]);

    await act(async () => reads.of(4).resolve(bytes("ls\r\n")));
    await act(async () => reads.of(5).resolve(bytes(" - 10:00")));
    expect(screens.map((s) => s.text)).toEqual(["old line\r\n$ ls\r\n", "\x1b[2J\x1b[Htop - 10:00"]);
    expect(calls("pty_exit_status")).toEqual([{ pid: 4 }, { pid: 5 }]);
    expect(screen.queryByRole("alert")).toBeNull();

    // The other one was drawn at its old size; shown, it takes this screen's.
    fireEvent.click(screen.getByTestId("terminal-tab-t2"));
    await flush();
    expect(calls("pty_resize")).toEqual([
      { pid: 4, cols: 100, rows: 30 },
      { pid: 5, cols: 100, rows: 30 },
    ]);

    // A restored terminal takes keys like any other.
    screens[0]!.type("pwd\r");
    await flush();
    expect(calls("pty_write")).toEqual([{ pid: 4, data: "pwd\r" }]);
  });

  it.each([
    ["by terminal id once the spawn has answered", true],
    ["by session id while the spawn is still under way", false],
  ])("does not open a second tab for a terminal this window opened itself (%s)", async (_, spawned) => {
    const list = callQueue();
    const spawn = callQueue<number>();
    const { calls } = setup({
      pty_list_active: list.handler,
      pty_spawn: spawn.handler,
      pty_snapshot: () => frame(80, 24, ""),
    });
    await openShell("/srv/app");
    if (spawned) await act(async () => spawn.resolve(7));
    const own = calls("pty_spawn")[0]!.sessionId as string;

    await act(async () => list.resolve([[7, own], [9, "rpc-4242-9"]]));
    await flush();
    expect(screen.getAllByRole("tab").map((el) => el.textContent)).toEqual([
      spawned ? "app" : "app · 启动中",
      "rpc-4242-9",
    ]);
    expect(calls("pty_snapshot")).toEqual([{ pid: 9, includeHistory: true }]);
    // The tab the user opened stays in front.
    expect(screen.getByRole("tab", { selected: true }).textContent).toContain("app");
  });

  it.each([
    // A back end without its own screen cannot redraw; the output from now on still shows.
    ["snapshot not supported by this backend", { alert: null, reads: true, status: "" }],
    ["snapshot failed: session busy", { alert: "读取终端快照失败: session busy", reads: true, status: "" }],
    // Gone between the list and the snapshot.
    ["pty id 4 not found", { alert: null, reads: false, status: "已退出" }],
  ])("when the snapshot fails with %j", async (failure, expected) => {
    const { screens, calls } = setup({
      pty_list_active: () => [[4, "rpc-4242-4"]],
      pty_snapshot: () => {
        throw failure;
      },
    });
    await flush();
    expect(screens[0]!.text).toBe("");
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(expected.alert);
    expect(calls("pty_read").length > 0).toBe(expected.reads);
    expect(screen.getByTestId("terminal-tab-t1").textContent).toBe(
      expected.status ? `rpc-4242-4 · ${expected.status}` : "rpc-4242-4",
    );
  });

  it("shows a failed list as the back end worded it and opens nothing", async () => {
    setup({
      pty_list_active: () => {
        throw "pty-host 连接断开（重连中）";
      },
    });
    await flush();
    expect(screen.getByTestId("terminal-error").textContent).toContain("pty-host 连接断开（重连中）");
    expect(screen.getByTestId("terminal-empty")).toBeTruthy();
  });

  it("decodes the snapshot frame and the list of live terminals", () => {
    const parsed = parseSnapshot(frame(80, 24, "ab"));
    expect(parsed?.size).toEqual({ cols: 80, rows: 24 });
    expect(new TextDecoder().decode(parsed?.data)).toBe("ab");
    expect([...frame(80, 24, "").subarray(0, 4)]).toEqual([0x50, 0x00, 0x18, 0x00]);
    expect(parseSnapshot(frame(300, 1000, ""))?.size).toEqual({ cols: 300, rows: 1000 });
    expect(parseSnapshot(new Uint8Array([0x50, 0, 0x18]))).toBeNull();

    const cases: Array<[unknown, ReturnType<typeof parseActiveList>]> = [
      [[], []],
      [[[3, "a"], [4, null]], [{ pid: 3, sessionId: "a" }, { pid: 4, sessionId: null }]],
      [{ 3: "a" }, null],
      [[[-1, "a"]], null],
      [[["3", "a"]], null],
      [[[3, 5]], null],
    ];
    for (const [reply, expected] of cases) expect(parseActiveList(reply)).toEqual(expected);
  });
});

describe("terminals on a connected SSH host", () => {
  const HOST = { id: "h1", alias: "build box", use_tmux: true };
  function hostSetup(extra: Record<string, FakeHandler> = {}) {
    let tmux = ["orvane-old1"];
    const reads = callQueue();
    const env = setup({
      list_remote_hosts: () => [HOST, { id: "h2", alias: "offline", use_tmux: false }],
      is_remote_host_connected: (args) => args.hostId === "h1",
      list_remote_tmux_sessions: () => tmux,
      kill_remote_tmux_session: (args) => {
        tmux = tmux.filter((n) => n !== args.sessionName);
        return null;
      },
      remote_pty_spawn: () => 1000000,
      remote_pty_read: reads.handler,
      remote_pty_write: () => null,
      remote_pty_resize: () => null,
      remote_pty_kill: () => null,
      ...extra,
    });
    return { ...env, reads };
  }
  async function chooseHost() {
    fireEvent.click(screen.getByTestId("terminal-new"));
    await flush();
    await flush();
    fireEvent.change(screen.getByTestId("new-terminal-where"), { target: { value: "h1" } });
    await flush();
  }

  it("offers only connected hosts, opens the login shell inside tmux and reads it until the host says EOF", async () => {
    const { calls, reads, screens } = hostSetup();
    await chooseHost();
    const where = screen.getByTestId("new-terminal-where") as HTMLSelectElement;
    expect([...where.options].map((o) => o.textContent)).toEqual(["本机", "build box"]);
    expect((screen.getByTestId("new-terminal-tmux") as HTMLInputElement).checked).toBe(true);
    fireEvent.change(screen.getByTestId("new-terminal-remote-dir"), { target: { value: "/srv/app" } });
    fireEvent.change(screen.getByTestId("new-terminal-tmux-name"), { target: { value: "orvane-work" } });
    fireEvent.click(screen.getByTestId("new-terminal-open"));
    await flush();

    expect(calls("remote_pty_spawn")).toEqual([
      expect.objectContaining({ hostId: "h1", command: "@LOGIN_SHELL@", cwd: "/srv/app", tmuxSession: "orvane-work" }),
    ]);
    expect(calls("pty_spawn")).toEqual([]);
    expect(screen.queryByTestId("new-terminal-dialog")).toBeNull();
    await act(async () => reads.resolve(bytes("remote $ ")));
    await act(async () => reads.reject("read timeout"));
    expect(screens[0]!.text).toBe("remote $ ");
    screens[0]!.type("ls\r");
    await flush();
    expect(calls("remote_pty_write")).toEqual([{ pid: 1000000, data: "ls\r" }]);
    // The connection dropped: the tab ends without an error, and reads no more.
    await act(async () => reads.reject("EOF"));
    await flush();
    expect(reads.waiting).toBe(0);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("lists the host's tmux sessions, attaches to one and closes another", async () => {
    const { calls } = hostSetup();
    await chooseHost();
    expect(screen.getAllByTestId("tmux-session").map((li) => li.querySelector("span")!.textContent)).toEqual(["orvane-old1"]);
    fireEvent.click(screen.getByText("关闭"));
    await flush();
    expect(calls("kill_remote_tmux_session")).toEqual([{ hostId: "h1", sessionName: "orvane-old1" }]);
    expect(screen.getByTestId("tmux-sessions-empty")).toBeTruthy();
  });

  it("attaching opens a tab on the existing tmux session", async () => {
    const { calls } = hostSetup();
    await chooseHost();
    fireEvent.click(screen.getByText("连接"));
    await flush();
    expect(calls("remote_pty_spawn")).toEqual([expect.objectContaining({ hostId: "h1", tmuxSession: "orvane-old1" })]);
  });

  it("a start the host refuses is said in the dialog and leaves no tab", async () => {
    hostSetup({
      remote_pty_spawn: () => {
        throw "Remote host h1 未连接";
      },
    });
    await chooseHost();
    fireEvent.click(screen.getByTestId("new-terminal-open"));
    await flush();
    await flush();
    expect(screen.getByTestId("new-terminal-problem").textContent).toBe("Remote host h1 未连接");
    expect(document.querySelectorAll(".terminal-tab")).toHaveLength(0);
  });
});

describe("find and rename", () => {
  it("finds text in the active terminal's output from the find bar, says when nothing matches and closes with Escape", async () => {
    const { screens } = setup();
    await openShell("/srv/app");
    // What the program printed earlier, as the screen holds it.
    screens[0]!.text = "make: *** [all] Error 2\r\n";
    // Ctrl+Shift+F in the terminal's panel opens the bar with the keyboard in its field.
    fireEvent.keyDown(screen.getByRole("tabpanel"), { key: "F", ctrlKey: true, shiftKey: true });
    const field = screen.getByTestId("terminal-find-input");
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: "error 2" } });
    expect(screens[0]!.marked).toBe(true);
    expect(screen.queryByTestId("terminal-find-none")).toBeNull();
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.keyDown(field, { key: "Enter", shiftKey: true });
    expect(screens[0]!.finds.map((f) => f.direction)).toEqual(["previous", "next", "previous"]);
    fireEvent.change(field, { target: { value: "segfault" } });
    expect(screen.getByTestId("terminal-find-none").textContent).toBe("没有找到");
    fireEvent.keyDown(field, { key: "Escape" });
    await flush();
    expect(screen.queryByTestId("terminal-find")).toBeNull();
    expect(screens[0]!.marked).toBe(false);
    // The bar's button opens it too.
    fireEvent.click(screen.getByTestId("terminal-find-open-full"));
    expect(screen.getByTestId("terminal-find")).toBeTruthy();
  });

  it("keeps New terminal in its place when the Find button comes with the first tab", async () => {
    setup();
    const lastButton = () => [...screen.getByTestId("terminal-panel").querySelectorAll(".terminal-bar > button")].at(-1);
    expect(screen.queryByTestId("terminal-find-open-full")).toBeNull();
    expect(lastButton()).toBe(screen.getByTestId("terminal-new"));
    await openShell("/srv/app");
    expect(screen.getByTestId("terminal-find-open-full")).toBeTruthy();
    expect(lastButton()).toBe(screen.getByTestId("terminal-new"));
  });

  it("renames a tab with F2 or a double click, keeps the name for the next window, and ignores a blank name", async () => {
    setup();
    await openShell("/srv/app");
    const tab = screen.getByRole("tab");
    expect(tab.textContent).toBe("app");
    fireEvent.keyDown(tab, { key: "F2" });
    const field = screen.getByTestId("terminal-tab-rename") as HTMLInputElement;
    expect(field.value).toBe("app");
    fireEvent.change(field, { target: { value: "  build server " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(screen.getByRole("tab").textContent).toBe("build server");
    expect(Object.values(JSON.parse(localStorage.getItem(TERMINAL_TITLES_KEY) ?? "{}"))).toContain("build server");

    fireEvent.doubleClick(screen.getByRole("tab"));
    fireEvent.change(screen.getByTestId("terminal-tab-rename"), { target: { value: "   " } });
    fireEvent.keyDown(screen.getByTestId("terminal-tab-rename"), { key: "Enter" });
    expect(screen.getByRole("tab").textContent).toBe("build server");

    fireEvent.doubleClick(screen.getByRole("tab"));
    fireEvent.change(screen.getByTestId("terminal-tab-rename"), { target: { value: "other" } });
    fireEvent.keyDown(screen.getByTestId("terminal-tab-rename"), { key: "Escape" });
    expect(screen.getByRole("tab").textContent).toBe("build server");
  });
});
