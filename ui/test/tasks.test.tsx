import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { TasksView } from "../src/tasks/TasksView";

const flush = () => act(async () => {});

const task = (id: number, name: string, command: string, port: number | null) => ({
  id, project_path: "/p", name, command, cwd: null, env: null, port_hint: port, display_order: id, source: null, created_at: "", updated_at: "",
});

afterEach(() => {
  localStorage.clear();
  setFallbackBridge(createFakeBridge());
});

describe("Tasks view", () => {
  it("scans, imports the picked candidates, runs a task and frees its port", async () => {
    localStorage.setItem("tasks-project", "/p");
    let stored: ReturnType<typeof task>[] = [];
    let running = false;
    let listening = false;
    const fake = createFakeBridge("main", {
      list_project_tasks: () => stored,
      get_project_tasks_runtime_status: () =>
        stored.map((t) => ({ task_id: t.id, project_path: "/p", status: running && t.id === 1 ? "running" : "idle", pty_pid: running ? 7 : null, started_at: null, exit_code: null, exited_at: null })),
      check_port_listening: () => listening,
      scan_project_tasks: () => [
        { name: "npm dev", command: "npm run dev", port_hint: 5173, source: "package.json:scripts.dev" },
        { name: "make test", command: "make test", port_hint: null, source: "Makefile:test" },
      ],
      create_project_tasks_batch: ({ candidates }) => {
        const picked = candidates as { name: string; command: string; port_hint: number | null }[];
        stored = picked.map((c, i) => task(i + 1, c.name, c.command, c.port_hint));
        return stored;
      },
      start_project_task: () => {
        running = true;
        listening = true;
        return 7;
      },
      stop_port_process: () => {
        listening = false;
        return 1;
      },
      list_all_project_tasks: () => stored,
      get_project_task_ui_state: ({ projectPath }) => ({ projectPath, isFolded: false, isPinned: false }),
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <TasksView />
      </I18nProvider>,
    );
    await flush();
    fireEvent.click(screen.getByTestId("tasks-scan"));
    await flush();
    const found = screen.getByTestId("tasks-candidates");
    // Leave the second candidate out.
    fireEvent.click(within(found).getAllByRole("checkbox")[1]!);
    fireEvent.click(screen.getByTestId("tasks-import"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "create_project_tasks_batch")!.args).toMatchObject({
      projectPath: "/p",
      candidates: [{ command: "npm run dev" }],
    });
    expect(screen.getByTestId("task-1").dataset.status).toBe("idle");
    fireEvent.click(screen.getByTestId("task-run-1"));
    await flush();
    await flush();
    expect(fake.calls.find((c) => c.cmd === "start_project_task")!.args).toMatchObject({ taskId: 1 });
    expect(screen.getByTestId("task-1").dataset.status).toBe("running");
    expect(screen.getByTestId("task-port-1").dataset.listening).toBe("yes");
    fireEvent.click(screen.getByTestId("task-free-port-1"));
    await flush();
    await flush();
    expect(fake.calls.find((c) => c.cmd === "stop_port_process")!.args).toEqual({ port: 5173 });
    expect(screen.getByTestId("task-port-1").dataset.listening).toBe("no");
  });

  it("Scan before a project is open says so, and scans a folder typed but not yet opened", async () => {
    const fake = createFakeBridge("main", {
      list_project_tasks: () => [],
      list_all_project_tasks: () => [],
      get_project_tasks_runtime_status: () => [],
      check_port_listening: () => false,
      scan_project_tasks: () => [{ name: "make test", command: "make test", port_hint: null, source: "Makefile:test" }],
      get_project_task_ui_state: ({ projectPath }) => ({ projectPath, isFolded: false, isPinned: false }),
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider initialLanguage="en">
        <TasksView />
      </I18nProvider>,
    );
    await flush();
    fireEvent.click(screen.getByTestId("tasks-scan"));
    await flush();
    expect(screen.getByTestId("tasks-notice").textContent).toMatch(/Open a project folder first/);
    expect(fake.calls.some((c) => c.cmd === "scan_project_tasks")).toBe(false);
    fireEvent.change(screen.getByLabelText("Project folder"), { target: { value: "/q" } });
    fireEvent.click(screen.getByTestId("tasks-scan"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "scan_project_tasks")!.args).toMatchObject({ projectPath: "/q" });
    expect(screen.getByTestId("tasks-candidates").textContent).toContain("Makefile:test");
    expect(screen.queryByTestId("tasks-notice")).toBeNull();
  });

  it("a command that ended in its still-open terminal shows its exit code and says so once", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      localStorage.setItem("tasks-project", "/p");
      let state = { status: "running", exit_code: null as number | null, exited_at: null as string | null };
      setFallbackBridge(
        createFakeBridge("main", {
          list_project_tasks: () => [task(1, "npm fail", "npm run fail", null)],
          list_all_project_tasks: () => [],
          get_project_tasks_runtime_status: () => [{ task_id: 1, project_path: "/p", pty_pid: 7, started_at: "t0", ...state }],
          check_port_listening: () => false,
          get_project_task_ui_state: ({ projectPath }) => ({ projectPath, isFolded: false, isPinned: false }),
        }),
      );
      render(
        <I18nProvider initialLanguage="en">
          <TasksView />
        </I18nProvider>,
      );
      await flush();
      expect(screen.getByTestId("task-1").textContent).toContain("Running");
      state = { status: "crashed", exit_code: 3, exited_at: "t1" };
      await act(() => vi.advanceTimersByTimeAsync(2100));
      const row = screen.getByTestId("task-1");
      expect(row.dataset.status).toBe("crashed");
      expect(row.textContent).toContain("Exited with code 3");
      expect(screen.getByTestId("task-run-1")).toBeTruthy();
      expect(screen.getByTestId("tasks-ended").textContent).toBe("npm fail exited with code 3.");
      // Its terminal is still open: it can be closed.
      expect(screen.getByTestId("task-stop-1")).toBeTruthy();
      // Said once: the next poll finds it ended already.
      await act(() => vi.advanceTimersByTimeAsync(2100));
      expect(screen.getAllByText("npm fail exited with code 3.").length).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("folds and pins a project's panel, kept per project, and opens a task's output folder", async () => {
    localStorage.setItem("tasks-project", "/p");
    const states: Record<string, { isFolded: boolean; isPinned: boolean }> = { "/q": { isFolded: false, isPinned: true } };
    const fake = createFakeBridge("main", {
      list_project_tasks: ({ projectPath }) => (projectPath === "/p" ? [task(1, "mvn build", "mvn package", null)] : []),
      list_all_project_tasks: () => [task(1, "mvn build", "mvn package", null), { ...task(2, "make", "make", null), project_path: "/q" }],
      get_project_tasks_runtime_status: () => [],
      check_port_listening: () => false,
      get_project_task_ui_state: ({ projectPath }) => ({ projectPath, isFolded: false, isPinned: false, ...states[projectPath as string] }),
      set_project_task_ui_state: ({ projectPath, isFolded, isPinned }) => {
        states[projectPath as string] = { isFolded: isFolded as boolean, isPinned: isPinned as boolean };
        return null;
      },
      resolve_task_artifact_dir: () => ({ path: "/p/target", found: true }),
      open_file_in_system: () => null,
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider initialLanguage="en">
        <TasksView />
      </I18nProvider>,
    );
    await flush();
    // The pinned project is offered above the panel.
    expect(within(screen.getByTestId("tasks-pinned")).getAllByRole("button").map((b) => b.textContent)).toEqual(["q"]);
    expect(screen.getByTestId("tasks-panel-bar").textContent).toContain("1 tasks, 0 running");

    fireEvent.click(screen.getByTestId("tasks-fold"));
    await flush();
    expect(screen.getByTestId("tasks-list").hidden).toBe(true);
    fireEvent.click(screen.getByTestId("tasks-pin"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "set_project_task_ui_state").map((c) => c.args)).toEqual([
      { projectPath: "/p", isFolded: true, isPinned: false },
      { projectPath: "/p", isFolded: true, isPinned: true },
    ]);
    expect(within(screen.getByTestId("tasks-pinned")).getAllByRole("button").map((b) => b.textContent)).toEqual(["p", "q"]);

    // Another project has its own state; coming back finds this one folded.
    fireEvent.click(within(screen.getByTestId("tasks-pinned")).getByText("q"));
    await flush();
    expect(screen.queryByTestId("tasks-panel-bar")).toBeNull();
    fireEvent.click(within(screen.getByTestId("tasks-pinned")).getByText("p"));
    await flush();
    await flush();
    expect(screen.getByTestId("tasks-list").hidden).toBe(true);
    fireEvent.click(screen.getByTestId("tasks-fold"));
    await flush();
    expect(screen.getByTestId("tasks-list").hidden).toBe(false);

    fireEvent.click(screen.getByTestId("task-output-1"));
    await flush();
    await flush();
    expect(fake.calls.find((c) => c.cmd === "resolve_task_artifact_dir")!.args).toEqual({ taskId: 1 });
    expect(fake.calls.find((c) => c.cmd === "open_file_in_system")!.args).toEqual({ path: "/p/target" });
    expect(screen.getByText("Opened the output folder /p/target")).toBeTruthy();
  });
});
