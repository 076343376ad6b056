import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { MemoriesView } from "../src/memories/MemoriesView";

const flush = () => act(async () => {});

afterEach(() => {
  localStorage.clear();
  setFallbackBridge(createFakeBridge());
});

describe("Memories view", () => {
  it("adds, edits and deletes a project's memories and shows the block sessions get", async () => {
    localStorage.setItem("memories-project", "/p");
    type Stored = { id: string; title: string; content: string; category: string; tags: string };
    let stored: Stored[] = [];
    const saved: unknown[] = [];
    const generated: unknown[] = [];
    const fake = createFakeBridge("main", {
      list_memories: ({ projectPath }) =>
        stored.map((m) => ({ ...m, project_path: projectPath, source_session_id: null, source_session_title: null, jsonl_path: null, is_auto: false, created_at: "2025-03-01 10:20:30", updated_at: "2025-03-01 10:20:30" })),
      save_memory: ({ input }) => {
        saved.push(input);
        const i = input as Stored;
        stored.push({ id: "m1", title: i.title, content: i.content, category: i.category ?? "general", tags: i.tags ?? "" });
        return stored[0];
      },
      update_memory: ({ id, input }) => {
        stored = stored.map((m) => (m.id === id ? { ...m, ...(input as Partial<Stored>) } : m));
        return null;
      },
      delete_memory: ({ id }) => {
        stored = stored.filter((m) => m.id !== id);
        return null;
      },
      build_memory_prompt: () => (stored.length ? "## 项目记忆" : ""),
      generate_ai_memory: (args) => {
        generated.push(args);
        return "the summary";
      },
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <MemoriesView />
      </I18nProvider>,
    );
    await flush();
    const form = screen.getByTestId("memories-add");
    fireEvent.change(within(form).getAllByRole("textbox")[0]!, { target: { value: " Build " } });
    fireEvent.change(within(form).getAllByRole("textbox")[1]!, { target: { value: "use ninja" } });
    fireEvent.submit(form);
    await flush();
    // Empty category and tags are left to the store's defaults.
    expect(saved).toEqual([{ project_path: "/p", title: "Build", content: "use ninja", category: undefined, tags: undefined }]);
    expect(screen.getByTestId("memory-m1").textContent).toContain("use ninja");

    fireEvent.click(screen.getByTestId("memory-edit-button-m1"));
    const edit = screen.getByTestId("memory-edit-m1");
    fireEvent.change(within(edit).getAllByRole("textbox")[1]!, { target: { value: "use ninja -j4" } });
    fireEvent.submit(edit);
    await flush();
    expect(screen.getByTestId("memory-m1").textContent).toContain("use ninja -j4");

    fireEvent.click(screen.getByTestId("memories-preview"));
    await flush();
    expect(screen.getByTestId("memories-preview-text").textContent).toBe("## 项目记忆");

    fireEvent.click(screen.getByTestId("memory-delete-m1"));
    await flush();
    expect(screen.queryByTestId("memory-m1")).toBeNull();

    // An agent's summary of a session fills the form; it is stored only when saved.
    fireEvent.change(screen.getByTestId("memories-session-id"), { target: { value: "c-1" } });
    fireEvent.click(screen.getByTestId("memories-generate-run"));
    await flush();
    expect(generated).toEqual([{ claudeSessionId: "c-1", projectPath: "/p", providerId: "claude-code" }]);
    expect(saved).toHaveLength(1);
    fireEvent.submit(screen.getByTestId("memories-generated"));
    await flush();
    expect(saved[1]).toMatchObject({ content: "the summary", category: "summary", source_session_id: "c-1" });
    expect(screen.getByTestId("memory-m1").textContent).toContain("the summary");
  });

  it("names every field by a visible label and by the same accessible name", async () => {
    localStorage.setItem("memories-project", "/p");
    setFallbackBridge(createFakeBridge("main", { list_memories: () => [] }));
    render(
      <I18nProvider initialLanguage="en">
        <MemoriesView />
      </I18nProvider>,
    );
    await flush();
    const form = screen.getByTestId("memories-add");
    for (const name of ["Title", "Content", "Category", "Tags"]) {
      const field = within(form).getByLabelText(name);
      expect(field.getAttribute("aria-label")).toBe(name);
      expect(form.querySelector(`label[for="${field.id}"]`)?.textContent).toBe(name);
    }
    expect(screen.getByLabelText("Project folder")).toBe(screen.getByTestId("memories-project"));
    expect(screen.getByLabelText("Session id")).toBe(screen.getByTestId("memories-session-id"));
  });
});
