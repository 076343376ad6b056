import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FilesView } from "../src/files/FilesView";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";

const flush = () => act(async () => {});
const PROJECT = "/home/dev/app";
const entry = (name: string, is_dir = false, dir = PROJECT) => ({
  name,
  path: `${dir}/${name}`,
  is_dir,
  size: 3,
  extension: is_dir ? null : name.split(".").pop() ?? null,
  children_count: is_dir ? 1 : null,
});

function renderView(extra: Record<string, FakeHandler> = {}) {
  localStorage.setItem("brinvel.files.project", PROJECT);
  const fake = createFakeBridge("main", {
    list_directory: (a) => (a.path === PROJECT ? [entry("src", true), entry("README.md")] : [entry("main.ts", false, `${PROJECT}/src`)]),
    read_text_file_head: (a) => ({ content: `head of ${a.path}\nsecond line`, truncated: false, totalBytes: 20 }),
    read_text_file: () => "whole text",
    write_text_file: () => null,
    delete_to_trash: () => null,
    search_project_files: () => ({
      results: [{ relative_path: "src/main.ts", absolute_path: `${PROJECT}/src/main.ts`, file_name: "main.ts", size: 3, ext: "ts" }],
      stoppedAt: null,
    }),
    find_symbol_definitions: () => ({
      results: [
        { relative_path: "src/main.ts", absolute_path: `${PROJECT}/src/main.ts`, line: 2, kind: "function", snippet: "function start() {" },
      ],
      stoppedAt: null,
    }),
    detect_maven_project: () => ({
      isMaven: true, artifactId: "shop", version: "1.4.2", mvnCommand: "./mvnw", usesWrapper: true,
      mvnAvailable: true, mvnPath: null, modules: ["api", "web"], profiles: ["dev"],
    }),
    list_workspaces: () => [{ id: "local", display_name: "Local", kind: "local", remote_host_id: null, status: "local" }],
    scan_project_commands: (a) =>
      a.providerId === "gemini"
        ? [{ name: "review", description: "Review it", file_path: `${PROJECT}/.gemini/commands/review.toml`, takes_args: true }]
        : [],
    ...extra,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage="en">
      <FilesView />
    </I18nProvider>,
  );
  return fake;
}

const calls = (fake: ReturnType<typeof createFakeBridge>, cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

describe("files view", () => {
  beforeEach(() => localStorage.clear());
  afterEach(cleanup);

  it("browses the tree, previews a file, edits it and saves the whole text", async () => {
    const fake = renderView();
    await flush();
    fireEvent.click(screen.getByTestId(`files-entry-${PROJECT}/src`));
    await flush();
    expect(calls(fake, "list_directory").map((c) => c.args.path)).toEqual([PROJECT, `${PROJECT}/src`]);
    expect(screen.getByTestId("files-maven").textContent).toBe(
      "Maven project shop 1.4.2, built with ./mvnw · modules: api, web · profiles: dev",
    );
    fireEvent.click(screen.getByTestId(`files-entry-${PROJECT}/src/main.ts`));
    await flush();
    expect(screen.getByTestId("files-preview").textContent).toContain(`head of ${PROJECT}/src/main.ts`);
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    await flush();
    const editor = screen.getByLabelText("Editor") as HTMLTextAreaElement;
    expect(editor.value).toBe("whole text");
    fireEvent.change(editor, { target: { value: "new text" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await flush();
    expect(calls(fake, "write_text_file").map((c) => c.args)).toEqual([{ path: `${PROJECT}/src/main.ts`, content: "new text" }]);
    expect(screen.getByText("Saved “main.ts”.")).toBeTruthy();
  });

  it("shows a file whose name is not UTF-8 as one that cannot be acted on, and never reads it", async () => {
    const bad = { ...entry("bad\uFFFD\uFFFDname.txt"), name_not_utf8: true };
    const fake = renderView({ list_directory: () => [bad, entry("README.md")] });
    await flush();
    const row = screen.getByTestId(`files-entry-${bad.path}`);
    expect(row.getAttribute("aria-disabled")).toBe("true");
    expect(row.getAttribute("title")).toContain("The name is not UTF-8; it cannot be opened, renamed or deleted here");
    fireEvent.click(row);
    await flush();
    expect(calls(fake, "read_text_file_head")).toEqual([]);
    // The arrows pass over it to the next entry.
    fireEvent.keyDown(screen.getByTestId("files-tree"), { key: "Home" });
    await flush();
    expect(calls(fake, "read_text_file_head").map((c) => c.args.path)).toEqual([`${PROJECT}/README.md`]);
  });

  it("finds a symbol's definition and opens the file at its line", async () => {
    const fake = renderView();
    await flush();
    fireEvent.change(screen.getByLabelText("Search by"), { target: { value: "definitions" } });
    fireEvent.change(screen.getByLabelText("Search"), { target: { value: "start" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    await flush();
    expect(calls(fake, "find_symbol_definitions")[0]?.args).toMatchObject({ projectPath: PROJECT, symbol: "start" });
    const results = screen.getByRole("list", { name: "Search results" });
    fireEvent.click(within(results).getByText("src/main.ts:2"));
    await flush();
    expect(screen.getByText("line 2")).toBeTruthy();
    expect(document.querySelector(".files-line.on code")?.textContent).toBe("second line");
  });

  it("a search answered in one kind is asked again when the kind changes: no stale \"Nothing matches\"", async () => {
    const fake = renderView({
      search_project_files: () => ({ results: [], stoppedAt: null }),
      find_symbol_references: () => ({
        results: [
          { relative_path: "server.js", absolute_path: `${PROJECT}/server.js`, line: 6, column: 18, is_definition: false, snippet: "const server = createServer(app);" },
        ],
        stoppedAt: null,
      }),
    });
    await flush();
    fireEvent.change(screen.getByLabelText("Search"), { target: { value: "createServer" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    await flush();
    // No file is named so: the name search rightly finds nothing.
    expect(screen.getByText("Nothing matches.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Search by"), { target: { value: "references" } });
    await flush();
    expect(calls(fake, "find_symbol_references").map((c) => c.args)).toMatchObject([{ projectPath: PROJECT, symbol: "createServer" }]);
    expect(screen.queryByText("Nothing matches.")).toBeNull();
    expect(within(screen.getByRole("list", { name: "Search results" })).getByText("server.js:6:18")).toBeTruthy();
  });

  it.each([
    ["name", "search_project_files"],
    ["definitions", "find_symbol_definitions"],
    ["references", "find_symbol_references"],
  ])("says where a %s search stopped at its cap, so nothing found is not said of the whole tree", async (mode, row) => {
    renderView({ [row]: () => ({ results: [], stoppedAt: "vendor/big" }) });
    await flush();
    fireEvent.change(screen.getByLabelText("Search by"), { target: { value: mode } });
    fireEvent.change(screen.getByLabelText("Search"), { target: { value: "needle" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    await flush();
    expect(screen.getByRole("status").textContent).toContain("vendor/big");
    expect(screen.getByRole("status").textContent).toContain("not searched");
  });

  it("moves the chosen file to the trash after confirmation and shows a refusal in the person's words", async () => {
    const fake = renderView({
      delete_to_trash: (a) => {
        if (String(a.path).endsWith("src")) throw "拒绝删除系统关键目录: /etc";
        return null;
      },
    });
    await flush();
    fireEvent.click(screen.getByTestId(`files-entry-${PROJECT}/README.md`));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Move to trash" }));
    await flush();
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Move to trash" }));
    await flush();
    expect(calls(fake, "delete_to_trash").map((c) => c.args.path)).toEqual([`${PROJECT}/README.md`]);
    expect(screen.getByText("“README.md” was moved to the trash.")).toBeTruthy();
    expect(calls(fake, "list_directory").length).toBe(2);

    fireEvent.click(screen.getByTestId(`files-entry-${PROJECT}/src`));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Move to trash" }));
    await flush();
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Move to trash" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Refusing to delete a system folder: /etc");
  });

  it("lists an agent's commands and skills of the project", async () => {
    const fake = renderView();
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "Skills and commands" }));
    await flush();
    expect(screen.getByText("This project has no custom commands or skills for this agent.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Agent"), { target: { value: "gemini" } });
    await flush();
    expect(calls(fake, "scan_project_commands").map((c) => c.args.providerId)).toEqual(["claude-code", "gemini"]);
    expect(screen.getByText("/review")).toBeTruthy();
    expect(screen.getByText("Review it")).toBeTruthy();
  });

  it("browses, previews and saves a project on a host through the host's connection", async () => {
    const fake = renderView({
      list_workspaces: () => [
        { id: "local", display_name: "Local", kind: "local", remote_host_id: null, status: "local" },
        { id: "remote:h1", display_name: "box", kind: "remote", remote_host_id: "h1", status: "idle" },
      ],
      list_remote_directory: (a) => ({
        cwd: a.path,
        parent: "/srv",
        entries: [{ name: "app.py", path: "/srv/app/app.py", isDir: false }],
      }),
      read_remote_text_file: () => "print('hi')\n",
      write_remote_text_file: () => null,
    });
    await flush();
    fireEvent.change(screen.getByTestId("files-workspace"), { target: { value: "remote:h1" } });
    fireEvent.change(screen.getByTestId("files-project"), { target: { value: "/srv/app" } });
    fireEvent.click(screen.getByTestId("files-open"));
    await flush();
    expect(calls(fake, "list_remote_directory").map((c) => c.args)).toEqual([{ hostId: "h1", path: "/srv/app" }]);
    expect(screen.queryByRole("tab", { name: "Skills and commands" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Move to trash" })).toBeNull();
    fireEvent.click(screen.getByTestId("files-entry-/srv/app/app.py"));
    await flush();
    expect(screen.getByTestId("files-preview").textContent).toContain("print('hi')");
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    await flush();
    fireEvent.change(screen.getByLabelText("Editor"), { target: { value: "print('bye')\n" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await flush();
    expect(calls(fake, "write_remote_text_file").map((c) => c.args)).toEqual([
      { hostId: "h1", path: "/srv/app/app.py", content: "print('bye')\n" },
    ]);
    expect(localStorage.getItem("brinvel.files.workspace")).toBe("remote:h1");
  });

  it("opens a folder of 2,000 files with only the rows in view in the page, moves with the arrows and saves with Ctrl+S", async () => {
    const many = Array.from({ length: 2000 }, (_, i) => entry(`file${String(i).padStart(4, "0")}.ts`));
    const fake = renderView({ list_directory: () => many });
    await flush();
    const rows = document.querySelectorAll("[data-testid^=files-entry-]");
    expect(rows.length).toBeGreaterThan(10);
    expect(rows.length).toBeLessThan(100);
    // Each row has its kind's icon (an SVG), never a text bullet.
    expect(rows[0]!.querySelector("svg")).toBeTruthy();
    expect(rows[0]!.textContent).toBe("file0000.ts");
    // The list scrolls to the end: the last file is rendered then, the first is not.
    const list = document.querySelector(".files-tree-box .virtual-list") as HTMLElement;
    fireEvent.scroll(list, { target: { scrollTop: 2000 * 24 - 480 } });
    expect(screen.getByTestId(`files-entry-${PROJECT}/file1999.ts`)).toBeTruthy();
    expect(screen.queryByTestId(`files-entry-${PROJECT}/file0000.ts`)).toBeNull();
    fireEvent.scroll(list, { target: { scrollTop: 0 } });

    // The keyboard: Down chooses the next row and previews it.
    fireEvent.click(screen.getByTestId(`files-entry-${PROJECT}/file0000.ts`));
    await flush();
    fireEvent.keyDown(screen.getByTestId("files-tree"), { key: "ArrowDown" });
    await flush();
    expect(calls(fake, "read_text_file_head").map((c) => c.args.path)).toEqual([`${PROJECT}/file0000.ts`, `${PROJECT}/file0001.ts`]);

    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    await flush();
    const editor = screen.getByLabelText("Editor") as HTMLTextAreaElement;
    fireEvent.change(editor, { target: { value: "saved by the keyboard" } });
    const plain = fireEvent.keyDown(editor, { key: "s" });
    expect(plain).toBe(true);
    expect(calls(fake, "write_text_file")).toEqual([]);
    const handled = fireEvent.keyDown(editor, { key: "s", ctrlKey: true });
    await flush();
    // The page's own save is kept from the browser engine.
    expect(handled).toBe(false);
    expect(calls(fake, "write_text_file").map((c) => c.args)).toEqual([{ path: `${PROJECT}/file0001.ts`, content: "saved by the keyboard" }]);
    expect(screen.queryByLabelText("Editor")).toBeNull();
  });

  it("previews a file with line numbers and its language's colours, long lines kept whole", async () => {
    const long = "x".repeat(500);
    renderView({
      read_text_file_head: () => ({
        content: `/* a comment\nstill the comment */\nexport const ${long} = "text";`,
        truncated: false,
        totalBytes: 600,
      }),
    });
    await flush();
    fireEvent.click(screen.getByTestId(`files-entry-${PROJECT}/README.md`));
    await flush();
    // The highlighter arrives with the first preview.
    await vi.waitFor(() => expect(document.querySelector("[data-testid=files-preview] code span")).toBeTruthy());
    fireEvent.click(screen.getByTestId(`files-entry-${PROJECT}/src`));
    await flush();
    fireEvent.click(screen.getByTestId(`files-entry-${PROJECT}/src/main.ts`));
    await flush();
    await vi.waitFor(() => expect(document.querySelector(".hljs-keyword")?.textContent).toBe("export"));
    const lines = [...document.querySelectorAll("[data-testid=files-preview] .files-line")];
    expect(lines.map((l) => l.querySelector(".files-ln")?.textContent)).toEqual(["1", "2", "3"]);
    // A comment over two lines is coloured on both, each line whole HTML of its own.
    expect(lines[1]!.querySelector(".hljs-comment")?.textContent).toBe("still the comment */");
    expect(lines[2]!.querySelector("code")?.textContent).toBe(`export const ${long} = "text";`);
  });
});
