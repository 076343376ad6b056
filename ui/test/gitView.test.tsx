import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { GitStatus } from "../src/git/api";
import { GitView } from "../src/git/GitView";
import { highlight } from "../src/git/DiffViewer";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";

const flush = () => act(async () => {});
const PROJECT = "/home/dev/app";
const STATUS: GitStatus = {
  is_repo: true,
  branch: "main",
  ahead: 1,
  behind: 0,
  files: [
    { path: "src/a.ts", status: "modified", staged: true },
    { path: "b.py", status: "modified", staged: false },
    { path: "new.txt", status: "untracked", staged: false },
  ],
  staged_count: 1,
  modified_count: 1,
  untracked_count: 1,
};
const DIFF = "diff --git a/b.py b/b.py\n@@ -1 +1 @@\n-x = 1\n+x = \"two\"  # changed\n";

function renderView(extra: Record<string, FakeHandler> = {}) {
  localStorage.setItem("brinvel.git.project", PROJECT);
  const fake = createFakeBridge("main", {
    list_remote_hosts: () => [{ id: "h1", alias: "box" }, { id: "h2", alias: "off" }],
    is_remote_host_connected: (a) => a.hostId === "h1",
    get_git_status: () => STATUS,
    remote_git_status: () => ({ ...STATUS, branch: "remote-main" }),
    get_git_diff: (a) =>
      a.staged
        ? [{ path: "src/a.ts", diff: "diff --git a/src/a.ts b/src/a.ts\n+const y = 2;\n", additions: 1, deletions: 0 }]
        : [{ path: "b.py", diff: DIFF, additions: 1, deletions: 1 }],
    git_stage_files: () => null,
    git_commit: () => "abc1234",
    git_list_remotes: () => [{ name: "origin", url: "/srv/app.git" }],
    git_push_preview: () => ({
      local_branch: "main",
      remote_branch: "main",
      remote_ref_exists: true,
      commits: [{ hash: "abc1234", message: "feat: y", author: "Dev", date: "now" }],
      files: [{ path: "src/a.ts", status: "modified", staged: false }],
    }),
    git_push: () => null,
    ...extra,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage="en">
      <GitView />
    </I18nProvider>,
  );
  return fake;
}

describe("git view", () => {
  beforeEach(() => localStorage.clear());

  it("groups staged and unstaged changes, shows a highlighted diff and stages a file", async () => {
    const fake = renderView();
    await flush();
    const view = screen.getByTestId("git-view");
    expect(view.textContent).toContain("Staged (1)");
    expect(view.textContent).toContain("Changes (2)");
    fireEvent.click(screen.getByText("b.py"));
    await flush();
    const diff = screen.getByTestId("git-diff");
    expect(diff.querySelector(".git-diff-line.add")?.textContent).toBe('+x = "two"  # changed');
    expect(diff.querySelector(".tok-string")?.textContent).toBe('"two"');
    expect(diff.querySelector(".tok-comment")?.textContent).toBe("# changed");
    const row = screen.getByRole("button", { name: /b\.py/ }).closest("li")!;
    fireEvent.click(within(row).getByText("Stage"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "git_stage_files")?.args).toEqual({ projectPath: PROJECT, paths: ["b.py"] });
  });

  it("streams the agent's draft into the message box and commits it", async () => {
    let finish: (v: unknown) => void = () => {};
    const fake = renderView({
      git_generate_commit_message: () => new Promise((resolve) => (finish = resolve)),
    });
    await flush();
    fireEvent.click(screen.getByText("Write message"));
    await flush();
    const call = fake.calls.find((c) => c.cmd === "git_generate_commit_message")!;
    expect(call.args.diffText).toBe("diff --git a/src/a.ts b/src/a.ts\n+const y = 2;\n");
    act(() => fake.emit("ai-commit-chunk", "feat: dra"));
    const box = screen.getByLabelText("Commit message") as HTMLTextAreaElement;
    expect(box.value).toBe("feat: dra");
    expect(box.readOnly).toBe(true);
    await act(async () => finish({ commits: [{ files: ["src/a.ts"], message: "feat: draft done" }], raw: "", parsed: true }));
    expect(box.value).toBe("feat: draft done");
    expect(fake.listenerCount("ai-commit-chunk")).toBe(0);
    fireEvent.click(screen.getByText("Commit"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "git_commit")?.args).toEqual({ projectPath: PROJECT, message: "feat: draft done" });
    expect(screen.getByTestId("git-view").textContent).toContain("Committed abc1234");
  });

  it("a dropped draft is cancelled by its request id", async () => {
    const fake = renderView({
      git_generate_commit_message: () => new Promise(() => {}),
      git_cancel_commit_message: () => true,
    });
    await flush();
    fireEvent.click(screen.getByText("Write message"));
    await flush();
    fireEvent.click(screen.getByText("Stop"));
    const id = fake.calls.find((c) => c.cmd === "git_generate_commit_message")!.args.requestId;
    expect(fake.calls.find((c) => c.cmd === "git_cancel_commit_message")?.args).toEqual({ requestId: id });
  });

  it("leaving the view while the agent drafts drops the draft", async () => {
    const fake = renderView({
      git_generate_commit_message: () => new Promise(() => {}),
      git_cancel_commit_message: () => true,
    });
    await flush();
    fireEvent.click(screen.getByText("Write message"));
    await flush();
    cleanup();
    const id = fake.calls.find((c) => c.cmd === "git_generate_commit_message")!.args.requestId;
    expect(fake.calls.filter((c) => c.cmd === "git_cancel_commit_message").map((c) => c.args)).toEqual([{ requestId: id }]);
  });

  it("previews a push and pushes; a host's project goes through the remote rows", async () => {
    const fake = renderView();
    await flush();
    fireEvent.click(screen.getByText("Remotes"));
    await flush();
    fireEvent.click(screen.getByText("Preview push"));
    await flush();
    const preview = screen.getByTestId("git-push-preview");
    expect(preview.textContent).toContain("main → origin/main");
    expect(preview.textContent).toContain("feat: y");
    fireEvent.click(within(preview).getByText("Push"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "git_push")?.args).toEqual({ projectPath: PROJECT, remote: "origin", tags: false });

    const where = screen.getByLabelText("Where the repository lives") as HTMLSelectElement;
    expect([...where.options].map((o) => o.textContent)).toEqual(["This machine", "box"]);
    fireEvent.change(where, { target: { value: "remote:h1" } });
    await flush();
    expect(fake.calls.find((c) => c.cmd === "remote_git_status")?.args).toEqual({ hostId: "h1", projectPath: PROJECT });
    expect(screen.getByTestId("git-view").textContent).toContain("remote-main");
  });

  it("lists history as one-line rows, starts each tab with an empty pane and asks before deleting a branch", async () => {
    const fake = renderView({
      get_git_log: () => [
        { hash: "0123456789abcdef", message: "feat: add the thing\n\nwith a body", author: "Ada Lovelace", date: "2026-12-01T10:00:00Z" },
      ],
      git_commit_files: () => [{ path: "src/a.ts", status: "modified", staged: false }],
      list_git_branches: () => [
        { name: "main", is_current: true, is_remote: false, last_commit: "x", upstream: null, ahead: 0, behind: 0 },
        { name: "old", is_current: false, is_remote: false, last_commit: "y", upstream: null, ahead: 0, behind: 0 },
      ],
      git_delete_branch: () => null,
    });
    await flush();
    // A diff opened in Changes does not follow into History.
    fireEvent.click(screen.getByText("b.py"));
    await flush();
    expect(screen.getByTestId("git-diff")).toBeTruthy();
    fireEvent.click(screen.getByTestId("git-tab-history"));
    await flush();
    expect(screen.queryByTestId("git-diff")).toBeNull();
    const row = screen.getByTestId("git-commit-0123456789abcdef");
    expect(row.querySelector(".git-hash")?.textContent).toBe("0123456");
    expect(row.querySelector(".git-message")?.textContent).toBe("feat: add the thing");
    expect(row.querySelector(".git-author")?.textContent).toBe("Ada Lovelace");
    expect(row.querySelector("time")?.getAttribute("datetime")).toBe("2026-12-01T10:00:00Z");

    fireEvent.click(screen.getByTestId("git-tab-branches"));
    await flush();
    fireEvent.click(screen.getByTestId("git-delete-branch-old"));
    await flush();
    // Nothing is deleted until the question is answered; "cancel" deletes nothing.
    expect(fake.calls.filter((c) => c.cmd === "git_delete_branch")).toEqual([]);
    expect(screen.getByRole("dialog").textContent).toContain("Delete the branch “old”?");
    fireEvent.click(screen.getByTestId("confirm-cancel"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "git_delete_branch")).toEqual([]);
    fireEvent.click(screen.getByTestId("git-delete-branch-old"));
    await flush();
    fireEvent.click(screen.getByTestId("confirm-ok"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "git_delete_branch").map((c) => c.args)).toEqual([
      { projectPath: PROJECT, name: "old", force: false },
    ]);
  });

  it("a refused commit keeps git's words after the refresh and offers to set who commits", async () => {
    const GIT_SAYS = "git commit 失败: Author identity unknown\n\n*** Please tell me who you are.";
    let known = false;
    const fake = renderView({
      git_commit: () => {
        if (!known) throw GIT_SAYS;
        return "def5678";
      },
      git_identity: () => ({ name: null, email: null, usable: known }),
      git_set_identity: () => {
        known = true;
        return null;
      },
    });
    await flush();
    fireEvent.change(screen.getByLabelText("Commit message"), { target: { value: "feat: first" } });
    fireEvent.click(screen.getByText("Commit"));
    await flush();
    // The status read after the commit succeeded and did not wipe the failure.
    expect(fake.calls.filter((c) => c.cmd === "get_git_status").length).toBeGreaterThan(1);
    // Git's own words stay whole; the prefix is in the interface's language, said once.
    expect(screen.getByTestId("git-error").textContent).toBe(
      "git commit failed: Author identity unknown\n\n*** Please tell me who you are.",
    );
    const form = screen.getByTestId("git-identity");
    // Each field's problem is said under it, and nothing reaches the back end.
    fireEvent.change(within(form).getByLabelText("Email"), { target: { value: "<ann@example.invalid>" } });
    fireEvent.click(within(form).getByText("Save and commit"));
    await flush();
    expect(form.textContent).toContain("Fill this in.");
    expect(form.textContent).toContain("No line breaks or angle brackets");
    expect(fake.calls.some((c) => c.cmd === "git_set_identity")).toBe(false);

    fireEvent.change(within(form).getByLabelText("Name"), { target: { value: " Ann Lee " } });
    fireEvent.change(within(form).getByLabelText("Email"), { target: { value: "ann@example.invalid" } });
    fireEvent.click(within(form).getByLabelText(/For every repository of this account/));
    fireEvent.click(within(form).getByText("Save and commit"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "git_set_identity")?.args).toEqual({
      projectPath: PROJECT,
      name: "Ann Lee",
      email: "ann@example.invalid",
      global: false,
    });
    expect(fake.calls.filter((c) => c.cmd === "git_commit").length).toBe(2);
    expect(screen.queryByTestId("git-identity")).toBeNull();
    expect(screen.queryByTestId("git-error")).toBeNull();
    expect(screen.getByTestId("git-note").textContent).toBe("Committed def5678");
  });

  it("a commit refused for another reason offers no identity form; the next action clears the failure", async () => {
    renderView({
      git_commit: () => {
        throw "git commit 失败: nothing to commit";
      },
      git_identity: () => ({ name: "Ann", email: "a@example.invalid", usable: true }),
    });
    await flush();
    fireEvent.change(screen.getByLabelText("Commit message"), { target: { value: "x" } });
    fireEvent.click(screen.getByText("Commit"));
    await flush();
    expect(screen.getByTestId("git-error").textContent).toContain("nothing to commit");
    expect(screen.queryByTestId("git-identity")).toBeNull();
    fireEvent.click(screen.getByText("b.py"));
    await flush();
    expect(screen.queryByTestId("git-error")).toBeNull();
  });

  it("colours code tokens of a line", () => {
    expect(highlight("return 'a' // note", false).map((t) => t.kind)).toEqual(["keyword", "", "string", "", "comment"]);
  });
});
