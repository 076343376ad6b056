import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { forgetHomeDirectory } from "../src/components/typedPath";
import { FilesView } from "../src/files/FilesView";
import { GitView } from "../src/git/GitView";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeBridge } from "../src/ipc/bridge";
import { TasksView } from "../src/tasks/TasksView";
import { pick } from "./helpers/picker";

const flush = () => act(async () => {});

// Each view with a project folder: its field, its Open button, and the read
// that shows the project was opened (command and the argument holding the path).
const VIEWS: { name: string; view: () => ReactElement; field: string; open: string; read: string; arg: string }[] = [
  { name: "Git", view: () => <GitView />, field: "git-project", open: "git-open", read: "get_git_status", arg: "projectPath" },
  { name: "Files", view: () => <FilesView />, field: "files-project", open: "files-open", read: "list_directory", arg: "path" },
  { name: "Tasks", view: () => <TasksView />, field: "tasks-project", open: "tasks-open", read: "list_project_tasks", arg: "projectPath" },
];

function renderView(view: () => ReactElement): FakeBridge {
  const recent = ["/srv/recent-one"];
  const fake = createFakeBridge("main", {
    "plugin:path|resolve_directory": () => "/home/dev",
    "plugin:dialog|open": () => "/home/dev/picked",
    check_directory_exists: ({ path }) => path !== "/home/dev/gone" && path !== "/home/dev/notes.txt",
    local_path_kind: ({ path }) => (path === "/home/dev/notes.txt" ? "file" : path === "/home/dev/gone" ? "missing" : "folder"),
    list_recent_projects: () => recent.map((path) => ({ path, last_used: "", use_count: 1 })),
    add_recent_project: ({ path }) => {
      recent.unshift(path as string);
      return null;
    },
    get_git_status: () => ({ is_repo: false, branch: "", ahead: 0, behind: 0, files: [], staged_count: 0, modified_count: 0, untracked_count: 0 }),
    list_remote_hosts: () => [],
    list_workspaces: () => [],
    list_directory: () => [],
    detect_maven_project: () => ({ isMaven: false }),
    list_project_tasks: () => [],
    get_project_tasks_runtime_status: () => [],
    list_all_project_tasks: () => [],
    get_project_task_ui_state: ({ projectPath }) => ({ projectPath, isFolded: false, isPinned: false }),
  });
  setFallbackBridge(fake);
  render(<I18nProvider initialLanguage="en">{view()}</I18nProvider>);
  return fake;
}

const readsOf = (fake: FakeBridge, cmd: string, arg: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args[arg]);

describe.each(VIEWS)("the project field of $name", ({ view, field, open, read, arg }) => {
  beforeEach(() => {
    localStorage.clear();
    forgetHomeDirectory();
  });
  afterEach(cleanup);

  it("opens ~/project as the home folder's project and puts it first among the recent ones", async () => {
    const fake = renderView(view);
    await flush();
    fireEvent.change(screen.getByTestId(field), { target: { value: " ~/project " } });
    fireEvent.click(screen.getByTestId(open));
    await flush();
    await flush();
    expect(readsOf(fake, read, arg)).toContain("/home/dev/project");
    expect((screen.getByTestId(field) as HTMLInputElement).value).toBe("/home/dev/project");
    expect(fake.calls.find((c) => c.cmd === "add_recent_project")?.args).toEqual({ path: "/home/dev/project", workspaceId: "local" });
    expect(screen.queryByTestId(`${field}-problem`)).toBeNull();
  });

  it("says a file is a file, naming its folder, and reads nothing", async () => {
    const fake = renderView(view);
    await flush();
    fireEvent.change(screen.getByTestId(field), { target: { value: "~/notes.txt" } });
    fireEvent.keyDown(screen.getByTestId(field), { key: "Enter" });
    await flush();
    await flush();
    expect(screen.getByTestId(`${field}-problem`).textContent).toBe("/home/dev/notes.txt is a file, not a folder: open the folder it is in, /home/dev.");
    expect(readsOf(fake, read, arg)).not.toContain("/home/dev/notes.txt");
  });

  it("says under the field that a folder is missing and reads nothing", async () => {
    const fake = renderView(view);
    await flush();
    fireEvent.change(screen.getByTestId(field), { target: { value: "~/gone" } });
    fireEvent.keyDown(screen.getByTestId(field), { key: "Enter" });
    await flush();
    await flush();
    expect(screen.getByTestId(`${field}-problem`).textContent).toBe("There is no folder at /home/dev/gone.");
    expect(readsOf(fake, read, arg)).not.toContain("/home/dev/gone");
    expect(fake.calls.some((c) => c.cmd === "add_recent_project")).toBe(false);
  });

  it("opens a recent project, and a folder picked with Browse", async () => {
    const fake = renderView(view);
    await flush();
    pick(screen.getByTestId(`${field}-recent`), "/srv/recent-one");
    await flush();
    await flush();
    expect(readsOf(fake, read, arg)).toContain("/srv/recent-one");
    fireEvent.click(screen.getByTestId(`${field}-browse`));
    await flush();
    await flush();
    expect(fake.calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toMatchObject({ directory: true });
    expect(readsOf(fake, read, arg)).toContain("/home/dev/picked");
  });
});
