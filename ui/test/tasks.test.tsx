import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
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
});
